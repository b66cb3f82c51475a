#pragma once
// Runs a mixing session's three callbacks on three threads over sample buffers instead of
// devices: the microphone, the output and the monitoring device each at their own rate and clock
// skew, paced by one virtual clock so that a run is repeatable and takes no real time. A model
// noise mode runs its model inline on the microphone's thread, so every frame is the model's.
//
//   OfflineOptions o;  o.mic = samples;  o.skew_ppm = 100;
//   OfflineReport r = run_offline(o);   // r.output: what the output device got

#include "application/engine/audio_streams.hpp"

#include <cstdint>
#include <vector>

namespace tsn::offline {

struct OfflineOptions {
    std::vector<float> mic;            // interleaved at mic_rate; played in a loop
    std::uint16_t mic_channels = 1;
    std::vector<float> sound;          // interleaved stereo at 48000 Hz, fired once at sound_at
    double sound_at = 0.5;             // seconds
    std::uint32_t mic_rate = 48000, out_rate = 48000, mon_rate = 48000;
    std::uint16_t out_channels = 2, mon_channels = 2;
    double skew_ppm = 0.0;             // the output clock runs this much fast against the mic and monitoring clock
    double seconds = 20.0;
    double buffer_ms = 10.0;           // device buffer length
    double grace = 6.0;                // seconds after which underruns count as late
    engine::SessionConfig session;        // noise mode, gate, echo cancellation
};

struct ReaderReport {
    dsp::ReaderFigures figures;
    std::uint32_t underruns_at_grace = 0;
    std::uint64_t cut_at_grace = 0;
    std::int32_t strongest_correction_ppm = 0;  // the largest correction seen during the run
};

struct OfflineReport {
    std::vector<float> output;  // interleaved at out_rate with out_channels
    ReaderReport output_reader, monitoring_reader;
    std::chrono::microseconds mic_to_output{0}, mic_to_monitoring{0};
    std::string error;  // a callback that could not be built
};

OfflineReport run_offline(const OfflineOptions& options);

}  // namespace tsn::offline
