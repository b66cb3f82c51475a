#pragma once
// Shapes the cleaned microphone at 48000 Hz, sample by sample: an optional 80 Hz low cut and one
// of five presets (0 off, 1 natural, 2 warm, 3 presence, 4 broadcast; other numbers count as off),
// each a compressor, a de-esser and an equaliser of up to four biquads. A settings change fades
// from the old filters to the new ones over 960 samples. A steady-level guard takes the chain's
// boost back while the input stays loud and steady.
//
//   VoiceChain chain(low_cut, preset);
//   chain.change_settings(low_cut, preset);        // before a buffer, when the settings moved
//   if (!chain.bypassed()) for (auto& x : buf) x = chain.process_sample(x);
//
// Coefficients are computed only on a settings change; processing never allocates, locks or waits.

#include "application/dsp/filters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tsn::dsp {

// The filters of one settings value.
struct VoiceChainState {
    static constexpr std::size_t kMaxEqualiser = 4;

    std::uint32_t low_cut_on = 0;
    Biquad low_cut;

    std::uint32_t compressor_on = 0;
    float threshold_db = 0.0f;
    float ratio = 1.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;
    float attack = 0.0f;
    float release = 0.0f;
    float reduction_envelope_db = 0.0f;

    std::uint32_t deesser_on = 0;
    float deesser_threshold_db = -38.0f;
    float deesser_max_reduction_db = 0.0f;
    Biquad deesser_detector;
    float split_coefficient = 0.0f;
    float split_low = 0.0f;
    float detector_envelope = 0.0f;
    float deesser_reduction_db = 0.0f;

    std::array<Biquad, kMaxEqualiser> equaliser{};
    std::uint64_t equaliser_count = 0;

    float peak_boost = 1.0f;  // largest boost of the preset, at least 1

    std::uint8_t low_cut_setting = 0;
    std::uint8_t preset_setting = 0;

    // One sample through low cut, compressor, de-esser and equaliser.
    float process(float x);
};

// The steady-level guard's state.
struct SteadyLevelGuard {
    static constexpr std::size_t kLevels = 30;
    static constexpr std::uint32_t kBlockSamples = 2400;
    static constexpr std::uint32_t kHoldSamples = 144000;

    std::array<float, kLevels> levels_db;
    std::size_t write_index = 0;
    std::size_t stored = 0;
    float block_sum = 0.0f;
    std::uint32_t block_count = 0;
    float trigger_db = 0.0f;
    std::uint32_t hold = 0;
    float gain = 1.0f;
    float attenuation = 0.00020831823348999023f;  // 100 ms
    float recovery = 0.001041114330291748f;       // 20 ms
    bool active = false;

    SteadyLevelGuard();
    // Closes a 50 ms block.
    void update();
};

class VoiceChain {
public:
    static constexpr std::uint32_t kFadeSamples = 960;

    VoiceChain(bool low_cut, std::uint8_t preset) : current_(apply_settings(low_cut, preset)) {}

    // The filters for a settings value, every state and envelope at 0.
    static VoiceChainState apply_settings(bool low_cut, std::uint8_t preset);

    // When (low_cut, preset) differs from the newest state's settings: a pending state becomes
    // current at once, and the new one starts fading in over 960 samples. Answers whether it did.
    bool change_settings(bool low_cut, std::uint8_t preset);

    float process_sample(float x);

    // Zeroes the current filters' memories below 1e-20 (once per buffer).
    void flush_denormals();

    // Low cut off, preset off and nothing fading in: the capture path skips the chain.
    bool bypassed() const {
        return !pending_ && current_.low_cut_setting == 0 && current_.preset_setting == 0;
    }

    const VoiceChainState& current() const { return current_; }
    const std::optional<VoiceChainState>& pending() const { return pending_; }
    const SteadyLevelGuard& guard() const { return guard_; }
    std::uint32_t fade_counter() const { return fade_counter_; }

private:
    VoiceChainState current_;
    std::optional<VoiceChainState> pending_;
    SteadyLevelGuard guard_;
    std::uint32_t fade_counter_ = 0;
};

}  // namespace tsn::dsp
