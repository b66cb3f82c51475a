#pragma once
// Looks for noise the program itself adds or lets through, over the engine's last 2 s of level
// frames (10 frames a second): a mic device giving what is not sound, a stage much louder than
// the one before it, or a loud steady noise while no sound plays.
//
//   if (auto finding = noise::NoiseWatch::observe(history))
//       log(noise::noise_watch_report(*finding));
//
// Keeps no state; runs on the engine thread.

#include "application/engine/audio_engine.hpp"
#include "application/engine/feedback_guard.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tsn::noise {

// One stage over the frames of a history in which it is present.
struct StageSummary {
    std::uint64_t present = 0;  // 1 when at least one frame had the stage
    std::uint64_t not_finite = 0;
    std::uint64_t over_full_scale = 0;
    std::uint64_t frames = 0;
    float mean_db = 0.0f;  // 10·log10 of the mean of the mean squares
    float lowest_db = 0.0f;
    float highest_db = 0.0f;
    float brightness = 0.0f;  // mean difference ratio
    float peak = 0.0f;
};
using StageSummaries = std::array<StageSummary, dsp::kStageCount>;

enum class FindingKind : std::uint32_t { SteadyNoise = 0, StageRise = 1, NotSound = 2 };

struct NoiseFinding {
    StageSummaries stages{};
    FindingKind kind = FindingKind::NotSound;
    float value = 0.0f;             // a stage rise's mean rise in dB
    std::uint8_t stage = 0;         // where it shows
    std::uint8_t source_stage = 0;  // a steady noise's first stage
};

using LevelHistory = std::deque<engine::LevelFrame>;

StageSummaries summarize_stages(const LevelHistory& frames, std::size_t first = 0);

// The stage's level in dB in each frame from `first` on; none when a frame lacks it.
std::optional<std::vector<float>> band_powers_db(dsp::Stage stage, const LevelHistory& frames, std::size_t first);

struct NoiseWatch {
    static std::optional<NoiseFinding> observe(const LevelHistory& history);
};

// "{headline}. Stages: {stage}; {stage}; ..."
std::string noise_watch_report(const NoiseFinding& finding);

// The engine's watch: a finding becomes the stage whose stream is rebuilt (the source of a
// steady noise) and the report.
engine::NoiseWatch engine_noise_watch();

}  // namespace tsn::noise
