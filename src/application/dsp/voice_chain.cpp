/*
 * Turns a settings pair into a ready set of filters and runs microphone samples through it,
 * crossfading between two sets when the settings move. Each sample first feeds the guard's level
 * measurement, then passes through the current set and, during a fade, the pending one too; the
 * guard's gain scales the result last. Each set keeps its own filter memories and envelopes, so
 * the two can run side by side. Nothing here locks, so calls that change one chain must not
 * overlap.
 */
#include "application/dsp/voice_chain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tsn::dsp {

namespace {

// De-esser time constants, shared by every state.
constexpr float kEnvelopeAttack = 0.04081052541732788f;   // 0.5 ms
// These steps are 1 − exp(−1 / n) for a time constant of n samples at 48000 Hz: 1 ms is 48
// samples, which gives 0.0206.
constexpr float kReductionAttack = 0.02061784267425537f;  // 1 ms
constexpr float kDeesserRelease = 0.000347137451171875f;  // 60 ms

constexpr Biquad kLowCut = Biquad::make(0.9926225543022156f, -1.9852451086044312f, 0.9926225543022156f,
                                        -1.9851906299591064f, 0.9852994680404663f);  // high-pass 80 Hz
constexpr Biquad kSibilanceBand = Biquad::make(0.27321353554725647f, 0.0f, -0.27321353554725647f,
                                               -0.9584071636199951f, 0.45357295870780945f);  // 6.5 kHz
constexpr float kSplitCoefficient = 0.4451450705528259f;  // one-pole low-pass at 4.5 kHz

// Rows of kPresets fill these fields by position, so reordering the floats would silently swap
// their values.
struct Preset {
    float threshold_db, ratio, makeup_db, attack, release, deesser_max_db, boost_factor;
    std::array<Biquad, 4> equaliser;
    std::size_t equaliser_count;
};

constexpr float kNaturalAttack = 0.002081155776977539f;     // 10 ms
constexpr float kNaturalRelease = 0.0001735687255859375f;   // 120 ms
constexpr float kBroadcastAttack = 0.00415802001953125f;    // 5 ms
constexpr float kBroadcastRelease = 0.00026035308837890625f;  // 80 ms
// Linear form of the makeup gain, 10^(2/20) = 1.2589; a row's boost_factor has to match its
// makeup_db, or the guard takes back the wrong amount.
constexpr float kPlus2Db = 1.258925437927246f;
constexpr float kPlus4Db = 1.5848932266235352f;

constexpr std::array<Preset, 4> kPresets = {{
    // natural
    {-24.0f, 2.0f, 2.0f, kNaturalAttack, kNaturalRelease, 6.0f, kPlus2Db, {}, 0},
    // warm: low shelf +3 dB at 180 Hz, high shelf −2 dB at 7 kHz
    {-24.0f, 2.0f, 2.0f, kNaturalAttack, kNaturalRelease, 6.0f, kPlus2Db,
     {Biquad::make(1.00288475f, -1.96934211f, 0.967107356f, -1.96943712f, 0.969897091f),
      Biquad::make(0.852132857f, -0.616040409f, 0.22626178f, -0.835406542f, 0.297760963f)},
     2},
    // presence: peak −2 dB at 300 Hz, peak +3 dB at 3.5 kHz, high shelf +1.5 dB at 9 kHz
    {-24.0f, 2.0f, 2.0f, kNaturalAttack, kNaturalRelease, 6.0f, kPlus2Db,
     {Biquad::make(0.995567679f, -1.95539033f, 0.961331427f, -1.95539033f, 0.956899107f),
      Biquad::make(1.07067752f, -1.48643398f, 0.586674511f, -1.48643398f, 0.65735209f),
      Biquad::make(1.11218786f, -0.567466378f, 0.242427751f, -0.415040672f, 0.202189952f)},
     3},
    // broadcast: low shelf +2.5 dB at 120 Hz, peak −2.5 dB at 350 Hz, peak +2.5 dB at 3 kHz,
    // high shelf +2 dB at 10 kHz
    {-26.0f, 4.0f, 4.0f, kBroadcastAttack, kBroadcastRelease, 8.0f, kPlus4Db,
     {Biquad::make(1.0016011f, -1.97929347f, 0.977974355f, -1.97932887f, 0.97954011f),
      Biquad::make(0.993556678f, -1.94643021f, 0.954918206f, -1.94643021f, 0.948474824f),
      Biquad::make(1.04740775f, -1.58511353f, 0.668306828f, -1.58511353f, 0.715714514f),
      Biquad::make(1.14205241f, -0.425815195f, 0.224134266f, -0.241533071f, 0.181904584f)},
     4},
}};

// Folding unknown numbers into 0 keeps the index preset − 1 inside kPresets, and lets a move from
// 0 to 7 count as no change.
std::uint8_t normalise_preset(std::uint8_t preset) { return preset <= 4 ? preset : 0; }

// Largest equaliser magnitude over 160 log-spaced frequencies from 20 Hz to 20 kHz, at least 1.
double equaliser_peak(const VoiceChainState& s) {
    double peak = 1.0;
    for (int i = 0; i < 160; ++i) {
        // i = 0 gives 20 Hz, i = 53 gives 200 Hz and i = 159 gives 20 kHz.
        const double f = 20.0 * std::pow(1000.0, i / 159.0);
        const double omega = 2.0 * std::numbers::pi * f / kMixRate;
        double m = 1.0;
        // The biquads run in series, so their magnitudes multiply.
        for (std::size_t k = 0; k < s.equaliser_count; ++k) m *= s.equaliser[k].magnitude(omega);
        peak = std::max(peak, m);
    }
    return peak;
}

// The lower bound of 1e-9 (−180 dB) keeps digital silence from reaching log10(0).
float db_of(float v) { return 20.0f * std::log10(std::max(v, 1e-9f)); }

}  // namespace

VoiceChainState VoiceChain::apply_settings(bool low_cut, std::uint8_t preset_number) {
    const std::uint8_t preset = normalise_preset(preset_number);
    VoiceChainState s;
    s.low_cut_on = low_cut ? 1 : 0;
    s.low_cut = kLowCut;
    s.deesser_threshold_db = -38.0f;
    s.deesser_detector = kSibilanceBand;
    s.split_coefficient = kSplitCoefficient;
    s.knee_db = 6.0f;
    s.low_cut_setting = low_cut ? 1 : 0;
    s.preset_setting = preset;
    // With preset 0 the compressor, de-esser and equaliser stay off and peak_boost stays 1, so the
    // guard has nothing to take back.
    if (preset == 0) return s;

    const Preset& p = kPresets[preset - 1];
    s.compressor_on = 1;
    s.threshold_db = p.threshold_db;
    s.ratio = p.ratio;
    s.makeup_db = p.makeup_db;
    s.attack = p.attack;
    s.release = p.release;
    s.deesser_on = 1;
    s.deesser_max_reduction_db = p.deesser_max_db;
    s.equaliser = p.equaliser;
    s.equaliser_count = p.equaliser_count;
    // Reads the equaliser copied into s just above, so it has to come after that. Preset 1 has no
    // equaliser and skips the scan.
    const double eq_peak = preset >= 2 ? equaliser_peak(s) : 1.0;
    s.peak_boost = static_cast<float>(std::max(1.0, eq_peak * p.boost_factor));
    return s;
}

float VoiceChainState::process(float x) {
    if (low_cut_on) x = low_cut.process(x);

    if (compressor_on) {
        const float d = db_of(std::fabs(x)) - threshold_db;
        // Decibels removed per decibel over the threshold: ratio 2 gives 0.5, ratio 4 gives 0.75.
        // At −14 dB, natural is 10 dB over, so it settles at 5 dB of reduction and, with 2 dB of
        // makeup, a gain of −3 dB.
        const float slope = 1.0f - 1.0f / ratio;
        float r;
        if (2.0f * d < -knee_db) {
            r = 0.0f;
        } else if (2.0f * d > knee_db) {
            r = slope * d;
        } else {
            // Quadratic knee from 3 dB below the threshold to 3 dB above. It meets both neighbours
            // without a step: 0 at d = −3, and slope × 36 / 12 = 3 × slope at d = 3.
            const float k = d + knee_db / 2.0f;
            r = slope * k * k / (2.0f * knee_db);
        }
        // The reduction is smoothed in decibels, quickly while it grows and slowly while it
        // shrinks.
        reduction_envelope_db += (r - reduction_envelope_db) * (r > reduction_envelope_db ? attack : release);
        x *= std::pow(10.0f, (makeup_db - reduction_envelope_db) / 20.0f);
    }

    if (deesser_on) {
        // The detector hears the compressed sample, so makeup gain and reduction both move the
        // level compared with the threshold.
        const float v = std::fabs(deesser_detector.process(x));
        detector_envelope += (v - detector_envelope) * (v > detector_envelope ? kEnvelopeAttack : kDeesserRelease);
        // Half the excess over the threshold, capped by the preset: an envelope at −30 dB is 8 dB
        // over −38 and asks for 4 dB.
        const float want = std::min(deesser_max_reduction_db,
                                    std::max(0.0f, (db_of(detector_envelope) - deesser_threshold_db) * 0.5f));
        deesser_reduction_db +=
            (want - deesser_reduction_db) * (want > deesser_reduction_db ? kReductionAttack : kDeesserRelease);
        split_low += (x - split_low) * split_coefficient;
        if (std::fabs(detector_envelope) < 1e-20f) detector_envelope = 0.0f;
        if (std::fabs(split_low) < 1e-20f) split_low = 0.0f;
        // Only the part above the split is turned down. Because it is formed by subtraction, both
        // parts add up to the input again when the reduction is 0.
        x = std::pow(10.0f, -deesser_reduction_db / 20.0f) * (x - split_low) + split_low;
    }

    for (std::size_t k = 0; k < equaliser_count; ++k) x = equaliser[k].process(x);
    return x;
}

SteadyLevelGuard::SteadyLevelGuard() { levels_db.fill(-std::numeric_limits<float>::infinity()); }

void SteadyLevelGuard::update() {
    const float level = 10.0f * std::log10(std::max(block_sum / static_cast<float>(kBlockSamples), 1e-20f));
    block_sum = 0.0f;
    block_count = 0;
    levels_db[write_index] = level;
    write_index = (write_index + 1) % kLevels;
    stored = std::min(stored + 1, kLevels);
    // A block more than 6 dB over the loudest level of the last steady window ends the hold early,
    // so a louder onset gets the full boost back.
    if (active && level > trigger_db + 6.0f) {
        active = false;
        hold = 0;
    }
    if (stored == kLevels) {
        const auto [lo, hi] = std::minmax_element(levels_db.begin(), levels_db.end());
        // Steady means that all 30 blocks (1.5 s) lie above −40 dB and within 6 dB of each other.
        // Levels from −25 to −20 dB set the trigger to −20, and a later block above −14 releases
        // it. Each further steady block restarts the hold of 144000 samples, 3 s.
        if (*lo > -40.0f && *hi - *lo < 6.0f) {
            active = true;
            trigger_db = *hi;
            hold = kHoldSamples;
        }
    }
}

bool VoiceChain::change_settings(bool low_cut, std::uint8_t preset_number) {
    const std::uint8_t preset = normalise_preset(preset_number);
    // Compares with the pending settings when there are some, so repeating the same call before
    // each buffer does not restart a running fade. The reference may point into pending_ and must
    // not be used after the reset below.
    const VoiceChainState& newest = pending_ ? *pending_ : current_;
    if (newest.low_cut_setting == (low_cut ? 1 : 0) && newest.preset_setting == preset) return false;
    if (pending_) {
        current_ = *pending_;
        pending_.reset();
    }
    pending_ = apply_settings(low_cut, preset);
    fade_counter_ = kFadeSamples;
    return true;
}

float VoiceChain::process_sample(float x) {
    float boost = current_.peak_boost;
    // During a fade the larger boost counts, so the guard's reduction covers both sets.
    if (pending_) boost = std::max(boost, pending_->peak_boost);

    // Measures the input before any processing, so the guard's own gain cannot feed back into its
    // decision.
    guard_.block_sum += x * x;
    if (++guard_.block_count >= SteadyLevelGuard::kBlockSamples) guard_.update();

    float target = 1.0f, k = guard_.recovery;
    if (guard_.active) {
        if (guard_.hold > 1) {
            --guard_.hold;
            target = 1.0f / boost;
            k = guard_.attenuation;
        } else {
            guard_.hold = 0;
            guard_.active = false;
        }
    }
    // In single precision the step can round to nothing before the gain is within 1e-6 of the
    // target; it then snaps too, so the guard never leaves a residual gain behind.
    const float moved = guard_.gain + (target - guard_.gain) * k;
    guard_.gain = std::fabs(target - moved) < 1e-6f || moved == guard_.gain ? target : moved;

    float y = current_.process(x);
    if (pending_) {
        const float y_new = pending_->process(x);
        const std::uint32_t n = fade_counter_;
        // The weight runs from 0 at n = 960 to 959/960 at n = 1; the next sample then comes from
        // the new set alone.
        const float w = 1.0f - static_cast<float>(n) / static_cast<float>(kFadeSamples);
        if (fade_counter_ > 0) --fade_counter_;
        if (n <= 1) {
            // Copies the filter memories and envelopes too, so the new set carries on without a
            // jump.
            current_ = *pending_;
            pending_.reset();
        }
        y += (y_new - y) * w;
    }
    return guard_.gain * y;
}

// The de-esser's split and envelope are flushed in process for each sample; only biquad memories
// are left to do here.
void VoiceChain::flush_denormals() {
    auto flush = [](Biquad& b) {
        if (std::fabs(b.s1) < 1e-20f) b.s1 = 0.0f;
        if (std::fabs(b.s2) < 1e-20f) b.s2 = 0.0f;
    };
    if (current_.low_cut_on) flush(current_.low_cut);
    if (current_.deesser_on) flush(current_.deesser_detector);
    for (std::size_t i = 0; i < current_.equaliser_count && i < VoiceChainState::kMaxEqualiser; ++i)
        flush(current_.equaliser[i]);
}

}  // namespace tsn::dsp
