/*
 * Examines the newest level frames for three kinds of noise and reports the first it finds: a
 * microphone signal that is not sound, a stage far louder than the one before it, then a steady
 * noise traced back to its source. NoiseWatch::observe() runs the tests in that order and attaches
 * a summary of the stages to the finding. The history runs from oldest to newest, and the tests
 * count back from its end, so each needs its minimum length checked first. engine_noise_watch()
 * wraps this for the engine, turning a finding into one stage and a line of text.
 */
#include "application/noise/noise_watch.hpp"

#include "application/engine/audio_streams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tsn::noise {

namespace {

// Windows are counted in frames, so both constants depend on the engine's rate of ten level frames
// a second.
constexpr std::size_t kSecond = 10;
constexpr std::size_t kTwoSeconds = 20;

bool present(const engine::LevelFrame& f, std::size_t stage) { return (f.stages[stage].valid & 1) != 0; }

// A mean square is a power, hence the factor 10: 0.001 gives -30 dB. Zero gives minus infinity,
// which the callers have to allow for.
float level_db(const engine::LevelFrame& f, std::size_t stage) { return 10.0f * std::log10(f.stages[stage].mean_square); }

std::size_t index(dsp::Stage s) { return static_cast<std::size_t>(s); }

// Needs at least kSecond frames, which observe() checks; with fewer, the start index would wrap
// round.
bool not_sound(const LevelHistory& h) {
    const std::size_t n = h.size();
    const std::size_t mic = index(dsp::Stage::MicDevice);
    std::uint64_t bad = 0, samples = 0;
    for (std::size_t i = n - kSecond; i < n; ++i) {
        // One frame without the microphone in the last second ends both tests, the two-second one
        // included.
        if (!present(h[i], mic)) return false;
        bad += static_cast<std::uint64_t>(h[i].stages[mic].not_finite) + h[i].stages[mic].over_full_scale;
        samples += h[i].stages[mic].count;
    }
    // The share must exceed one percent: of 48000 samples, 480 bad ones pass and 481 do not.
    const bool bad_share = samples > 0 && static_cast<double>(bad) > static_cast<double>(samples) * 0.01;
    bool white = n >= kTwoSeconds;
    // White noise needs the full 20 frames, each with a high difference ratio and a level above
    // -30 dB; one frame that fails clears it. The min() keeps the start index from wrapping on a
    // shorter history.
    for (std::size_t i = n - std::min(n, kTwoSeconds); white && i < n; ++i)
        white = present(h[i], mic) && h[i].stages[mic].difference_ratio > 1.5f && level_db(h[i], mic) > -30.0f;
    return bad_share || white;
}

struct RisePair {
    dsp::Stage later, earlier;
    float threshold_db;
    bool mic_gain;  // the threshold adds the microphone gain
};

// The order matters because observe() stops at the first pair that matches. The microphone pairs
// follow the signal path, so a rise is reported at the earliest pair that shows it.
constexpr std::array<RisePair, 6> kRisePairs = {{
    {dsp::Stage::AfterDenoiser, dsp::Stage::MicDevice, 6.0f, false},
    {dsp::Stage::AfterGate, dsp::Stage::AfterDenoiser, 3.0f, false},
    {dsp::Stage::MicSent, dsp::Stage::AfterGate, 12.0f, true},
    {dsp::Stage::MicReadByMixer, dsp::Stage::MicSent, 6.0f, false},
    {dsp::Stage::OutputDevice, dsp::Stage::OutputBus, 6.0f, false},
    {dsp::Stage::MonitoringDevice, dsp::Stage::MonitoringBus, 6.0f, false},
}};

// Every one of the last ten frames must exceed the threshold, and the answer is their mean rise. A
// single frame below it, or one lacking either stage, gives none.
std::optional<float> rise(const LevelHistory& h, const RisePair& pair) {
    const std::size_t n = h.size();
    const std::size_t later = index(pair.later), earlier = index(pair.earlier);
    float threshold = pair.threshold_db;
    // Gain is an amplitude, hence the factor 20: a gain of 2 lifts a 12 dB threshold to about 18
    // dB. The floor keeps a zero gain from giving minus infinity. The newest frame's gain serves
    // for the whole window.
    if (pair.mic_gain) threshold += 20.0f * std::log10(std::max(h.back().mic_gain, 1e-6f));
    float sum = 0.0f;
    for (std::size_t i = n - kSecond; i < n; ++i) {
        if (!present(h[i], later) || !present(h[i], earlier)) return std::nullopt;
        const float l = level_db(h[i], later);
        const float r = l - level_db(h[i], earlier);
        // Written as negated comparisons so that NaN also fails, as when both stages are silent
        // and the difference is infinity minus infinity.
        if (!(l > -50.0f) || !(r > threshold)) return std::nullopt;
        // A silent earlier stage makes the rise infinite; the cap keeps the mean finite. Nine
        // rises of 10 dB and one capped at 200 average 29 dB.
        sum += std::min(r, 200.0f);
    }
    return sum / static_cast<float>(kSecond);
}

// Stages walked back from a stage toward the microphone.
std::span<const dsp::Stage> chain_of(dsp::Stage stage) {
    using S = dsp::Stage;
    // Static because the returned span points into these arrays. Each begins with the stage asked
    // about, so the walk in steady_noise() starts at index 1.
    static constexpr std::array<S, 4> mic = {S::MicSent, S::AfterGate, S::AfterDenoiser, S::MicDevice};
    static constexpr std::array<S, 7> output = {S::OutputDevice, S::OutputBus, S::MicReadByMixer, S::MicSent,
                                                S::AfterGate,    S::AfterDenoiser, S::MicDevice};
    static constexpr std::array<S, 7> monitoring = {S::MonitoringDevice, S::MonitoringBus, S::MicReadByMixer,
                                                    S::MicSent,          S::AfterGate,     S::AfterDenoiser,
                                                    S::MicDevice};
    switch (stage) {
        case S::OutputDevice: return output;
        case S::MonitoringDevice: return monitoring;
        default: return mic;
    }
}

std::optional<NoiseFinding> steady_noise(const LevelHistory& h, const StageSummaries& summaries) {
    const std::size_t n = h.size();
    if (n < kTwoSeconds) return std::nullopt;
    for (std::size_t i = n - kTwoSeconds; i < n; ++i)
        if (h[i].sounds_playing) return std::nullopt;
    // The first stage that qualifies is reported, so noise already in the sent microphone signal
    // is named there before the outputs are looked at.
    for (dsp::Stage stage : {dsp::Stage::MicSent, dsp::Stage::OutputDevice, dsp::Stage::MonitoringDevice}) {
        auto levels = band_powers_db(stage, h, n - kTwoSeconds);
        if (!levels) continue;
        const auto [lo, hi] = std::minmax_element(levels->begin(), levels->end());
        // Steady means loud and flat: levels from -32 to -27 dB pass, while -38 to -31 dB spread
        // over 7 dB and fail.
        if (!(*lo > -40.0f && *hi - *lo < 6.0f)) continue;

        // A stage may be the source if its mean is less than 10 dB below this one's: for a mean of
        // -30 dB it must exceed -40 dB. The summaries cover the whole history given to observe(),
        // which may be longer than the two seconds tested.
        const float t = summaries[index(stage)].mean_db - 10.0f;
        auto loud = [&](dsp::Stage s) {
            const StageSummary& sum = summaries[index(s)];
            return sum.present != 0 && sum.mean_db > t;
        };
        dsp::Stage source = stage;
        if (stage != dsp::Stage::MicSent && loud(dsp::Stage::Sounds)) {
            source = dsp::Stage::Sounds;
        } else {
            const auto chain = chain_of(stage);
            // The walk stops at the first stage that is not loud. If the output bus is loud but
            // the microphone read by the mixer is not, the bus is the source, even with a loud
            // microphone further back.
            for (std::size_t k = 1; k < chain.size() && loud(chain[k]); ++k) source = chain[k];
        }
        NoiseFinding f;
        f.kind = FindingKind::SteadyNoise;
        f.stage = static_cast<std::uint8_t>(stage);
        f.source_stage = static_cast<std::uint8_t>(source);
        return f;
    }
    return std::nullopt;
}

std::string stage_text(std::size_t stage, const StageSummary& s) {
    const auto name = dsp::kStageNames[stage];
    if (!s.present) return fmt::format("{} not running", name);
    return fmt::format("{} {} dBFS ({}..{}, brightness {:.2f}, peak {:.3f}, {} not numbers, {} over full scale)", name,
                       engine::format_level_db(s.mean_db), engine::format_level_db(s.lowest_db), engine::format_level_db(s.highest_db),
                       s.brightness, s.peak, s.not_finite, s.over_full_scale);
}

}  // namespace

// Gives one overall level per frame, not one per frequency band. A start past the end gives an
// empty list, not none.
std::optional<std::vector<float>> band_powers_db(dsp::Stage stage, const LevelHistory& frames, std::size_t first) {
    std::vector<float> out;
    out.reserve(frames.size() - std::min(first, frames.size()));
    for (std::size_t i = first; i < frames.size(); ++i) {
        if (!present(frames[i], index(stage))) return std::nullopt;
        out.push_back(level_db(frames[i], index(stage)));
    }
    return out;
}

StageSummaries summarize_stages(const LevelHistory& frames, std::size_t first) {
    StageSummaries out{};
    for (std::size_t stage = 0; stage < dsp::kStageCount; ++stage) {
        StageSummary& s = out[stage];
        double mean_squares = 0.0, ratios = 0.0;
        float lowest = std::numeric_limits<float>::infinity();
        float highest = -std::numeric_limits<float>::infinity();
        float peak = 0.0f;
        for (std::size_t i = first; i < frames.size(); ++i) {
            if (!present(frames[i], stage)) continue;
            const engine::StageSnapshot& st = frames[i].stages[stage];
            ++s.frames;
            s.not_finite += st.not_finite;
            s.over_full_scale += st.over_full_scale;
            // Averages powers, not decibels: mean squares of 0.1 and 0.001 average 0.0505, or
            // about -13 dB, where averaging the levels would give -20 dB.
            mean_squares += st.mean_square;
            ratios += st.difference_ratio;
            const float db = level_db(frames[i], stage);
            // NaN is left out of the extremes and the peak, but it still enters the sum above and
            // makes mean_db NaN, which then fails the loudness comparison in steady_noise().
            if (!std::isnan(db)) {
                lowest = std::min(lowest, db);
                highest = std::max(highest, db);
            }
            if (!std::isnan(st.peak)) peak = std::max(peak, st.peak);
        }
        // A stage absent from the whole range keeps its zeros, so the infinite starting extremes
        // do not reach the summary.
        if (s.frames == 0) continue;
        s.present = 1;
        s.mean_db = static_cast<float>(10.0 * std::log10(mean_squares / static_cast<double>(s.frames)));
        s.lowest_db = lowest;
        s.highest_db = highest;
        s.brightness = static_cast<float>(ratios / static_cast<double>(s.frames));
        s.peak = peak;
    }
    return out;
}

std::optional<NoiseFinding> NoiseWatch::observe(const LevelHistory& h) {
    if (h.size() < kSecond) return std::nullopt;
    std::optional<NoiseFinding> found;
    if (not_sound(h)) {
        found.emplace();
        found->kind = FindingKind::NotSound;
        found->stage = 0;
    }
    for (std::size_t p = 0; !found && p < kRisePairs.size(); ++p) {
        if (auto value = rise(h, kRisePairs[p])) {
            found.emplace();
            found->kind = FindingKind::StageRise;
            found->stage = static_cast<std::uint8_t>(kRisePairs[p].later);
            found->value = *value;
        }
    }
    // Computed even when a finding exists, since the report lists the stages for every kind.
    const StageSummaries summaries = summarize_stages(h);
    if (!found) found = steady_noise(h, summaries);
    if (found) found->stages = summaries;
    return found;
}

std::string noise_watch_report(const NoiseFinding& f) {
    // The index is held to at most 9, so a larger number names stage 9 instead of reading further
    // into the table.
    const auto name = [](std::uint8_t stage) { return dsp::kStageNames[std::min<std::size_t>(stage, 9)]; };
    std::string headline;
    switch (f.kind) {
        case FindingKind::SteadyNoise:
            headline = fmt::format(
                "a loud steady noise for 2 s while no sound played, heard at the {}, which starts at the {}",
                name(f.stage), name(f.source_stage));
            break;
        case FindingKind::StageRise:
            headline = fmt::format("the {} is {:.0f} dB above the stage before it for 1 s", name(f.stage), f.value);
            break;
        case FindingKind::NotSound:
            headline =
                "the mic device gives what is not sound: samples that are not numbers or over full scale, or loud "
                "white noise";
            break;
    }
    std::string stages;
    for (std::size_t i = 0; i < dsp::kStageCount; ++i) {
        if (i) stages += "; ";
        stages += stage_text(i, f.stages[i]);
    }
    return fmt::format("{}. Stages: {}", headline, stages);
}

engine::NoiseWatch engine_noise_watch() {
    return [](const std::deque<engine::LevelFrame>& history) -> std::optional<engine::NoiseFinding> {
        auto found = NoiseWatch::observe(history);
        if (!found) return std::nullopt;
        // A steady noise points the engine at the stage where it starts; the other kinds point at
        // the stage where they show.
        const std::uint8_t stage = found->kind == FindingKind::SteadyNoise ? found->source_stage : found->stage;
        return engine::NoiseFinding{static_cast<dsp::Stage>(std::min<std::uint8_t>(stage, 9)), noise_watch_report(*found)};
    };
}

}  // namespace tsn::noise
