#pragma once
// The noise and voice-processing commands: "get_noise_suppression", "set_noise_suppression",
// "get_voice_gate", "set_voice_gate", "get_voice_processing", "set_voice_processing" and
// "get_noise_benchmarks". The noise mode, the gate and echo cancellation are only stored (a
// mixing session reads them when it starts); low cut, the preset and ducking reach the running
// engine at once.

#include "records/benchmarks.hpp"
#include "records/modes.hpp"

#include <optional>
#include <string>

namespace tsn::lib {
class AppHandle;
class Registry;
}

namespace tsn::noise {

// Why a mode is refused: "too_heavy: this computer took {:.1} ms per 10 ms on average, and {:.1} ms
// for the slowest 1%" for a measured mode; for the failed record (its model did not load)
// "not_available: {mode} is not available in this build", with no times.
std::string refusal_message(records::NoiseSuppression mode, const records::Benchmark& benchmark);

// The stored benchmark when this machine cannot afford the mode, else none. Advanced and Maximum
// are measured on the blocking pool the first time they are asked for; the other modes need no
// measurement.
std::optional<records::Benchmark> too_heavy_benchmark(const lib::AppHandle& app, records::NoiseSuppression mode);

// 0 when not finite, else clamped to 0..30 dB.
float clamp_ducking_db(float db);

void register_noise_commands(lib::Registry& registry);

}  // namespace tsn::noise
