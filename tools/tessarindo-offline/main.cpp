// Runs the mixing session's callbacks over files, without a sound server, for measurement:
//
//   tessarindo-offline --mic in.wav [--sound pad.wav] [--mic-rate 44100] [--out-rate 48000]
//                      [--mon-rate 44100] [--skew-ppm 100] [--seconds 20] [--noise standard]
//                      [--out out.wav]
//
// The microphone file loops at the mic rate; the pad's sound fires after 0.5 s. Prints the ring
// figures and the latency estimates; writes what the output device got. Advanced and Maximum run
// their model inline (not on the live mode's worker thread), so the output is the model's for
// every frame and two runs of one file give the same samples.
#include "tools/tessarindo-offline/offline.hpp"

#include "application/sound/sound_convert.hpp"
#include "application/sound/wav.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// Samples are interleaved and counted singly, not as frames: one second of stereo at 48000 Hz is
// 96000 entries.
struct Wav {
    std::vector<float> samples;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
};

// Loads the whole data section as floats. On failure it returns nullopt and leaves the reason in
// `error`, and the file is closed on each path that opened it.
std::optional<Wav> read_wav(const std::string& path, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = fmt::format("Failed to open file: {}", std::strerror(errno));
        return std::nullopt;
    }
    auto header = tsn::sound::read_wav_header(f);
    if (!header.ok()) {
        error = header.error();
        std::fclose(f);
        return std::nullopt;
    }
    // Just these two layouts pass, because the reads below copy the file's bytes straight into
    // float or int16 arrays and nothing later looks at the format again.
    const bool f32 = header->sample_format == tsn::sound::WavSampleFormat::Float && header->bits_per_sample == 32;
    const bool i16 = header->sample_format == tsn::sound::WavSampleFormat::Int && header->bits_per_sample == 16;
    if (!f32 && !i16) {
        error = "only 16-bit integer and 32-bit float WAV files are read";
        std::fclose(f);
        return std::nullopt;
    }
    Wav w;
    // A header that gives zero channels is taken as mono, so later code never works with a channel
    // count of zero.
    w.channels = std::max<std::uint16_t>(header->channels, 1);
    w.rate = header->sample_rate;
    std::fseek(f, static_cast<long>(header->data_offset), SEEK_SET);
    w.samples.resize(header->data_samples);
    std::size_t got = 0;
    if (f32) {
        got = std::fread(w.samples.data(), 4, w.samples.size(), f);
    } else {
        std::vector<std::int16_t> raw(w.samples.size());
        got = std::fread(raw.data(), 2, raw.size(), f);
        // Full scale maps to the range from -1.0 up to just under 1.0: -32768 becomes -1.0 and
        // 16384 becomes 0.5.
        for (std::size_t i = 0; i < got; ++i) w.samples[i] = raw[i] / 32768.0f;
    }
    // A file cut short holds fewer samples than its header promises. Trimming to what was read
    // keeps the unread zeros from being looped as silence.
    w.samples.resize(got);
    std::fclose(f);
    return w;
}

// Names match exactly and in lower case, so "Strong" is refused; main turns nullopt into a usage
// error.
std::optional<tsn::records::NoiseSuppression> noise_mode(const std::string& name) {
    static const std::map<std::string, tsn::records::NoiseSuppression> modes = {
        {"off", tsn::records::NoiseSuppression::Off},
        {"standard", tsn::records::NoiseSuppression::Standard},
        {"strong", tsn::records::NoiseSuppression::Strong},
        {"advanced", tsn::records::NoiseSuppression::Advanced},
        {"maximum", tsn::records::NoiseSuppression::Maximum}};
    auto it = modes.find(name);
    if (it == modes.end()) return std::nullopt;
    return it->second;
}

constexpr const char* kUsage =
    "usage: tessarindo-offline --mic in.wav [--sound pad.wav] [--mic-rate HZ] [--out-rate HZ] [--mon-rate HZ]\n"
    "                          [--skew-ppm PPM] [--seconds S] [--noise off|standard|strong|advanced|maximum]\n"
    "                          [--out out.wav]\n"
    "Runs the mixing session's callbacks over the files on a virtual clock. The advanced and maximum\n"
    "modes run their model inline, not on the live mode's worker thread: every frame is the model's\n"
    "output and two runs of one file give the same samples.\n";

// Prints the reason before the option list and returns 2, which sets a bad command line apart from
// the 1 used when a file or the run fails.
int usage(const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
    return 2;
}

// Counts after the grace period are the total less the count noted at its end: 7 underruns with 5
// at grace prints 2. The counters are unsigned, so the min stops the subtraction from wrapping if
// the total were the smaller number.
std::string ring_line(const char* name, const tsn::offline::ReaderReport& r) {
    const auto& f = r.figures;
    return fmt::format("{} ring: underruns {} ({} after the grace period), correction {} ppm (at most {}), "
                       "frames cut {} ({} after the grace period), fill {}..{}, margin {}",
                       name, f.underruns, f.underruns - std::min(f.underruns, r.underruns_at_grace), f.correction_ppm,
                       r.strongest_correction_ppm, f.frames_cut, f.frames_cut - std::min(f.frames_cut, r.cut_at_grace),
                       f.minimum_fill, f.maximum_fill, f.margin);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // Options come in pairs, and the argument after a key is taken as its value whatever it looks
    // like. A repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--help") return std::fputs(kUsage, stdout) < 0 ? 1 : 0;
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) return usage("bad argument: " + key);
        args[key.substr(2)] = argv[++i];
    }
    static const std::vector<std::string> known = {"mic", "sound", "mic-rate", "out-rate", "mon-rate",
                                                   "skew-ppm", "seconds", "noise", "out"};
    // The loop above accepts any key that starts with two dashes, so a misspelt option is caught
    // here instead of being silently ignored.
    for (const auto& [k, v] : args)
        if (std::find(known.begin(), known.end(), k) == known.end()) return usage("unknown option: --" + k);
    if (!args.count("mic")) return usage("--mic is required");

    tsn::offline::OfflineOptions o;
    std::string error;
    auto mic = read_wav(args["mic"], error);
    // The comma expression prints the message and then yields 1 as the exit code; the error
    // returns below use the same form.
    if (!mic) return std::fprintf(stderr, "%s: %s\n", args["mic"].c_str(), error.c_str()), 1;
    try {
        // Without --mic-rate the file's own rate is used, so the microphone samples need no
        // conversion, while the other two devices default to 48000.
        o.mic_rate = args.count("mic-rate") ? static_cast<std::uint32_t>(std::stoul(args["mic-rate"])) : mic->rate;
        o.out_rate = args.count("out-rate") ? static_cast<std::uint32_t>(std::stoul(args["out-rate"])) : 48000;
        o.mon_rate = args.count("mon-rate") ? static_cast<std::uint32_t>(std::stoul(args["mon-rate"])) : 48000;
        o.skew_ppm = args.count("skew-ppm") ? std::stod(args["skew-ppm"]) : 0.0;
        o.seconds = args.count("seconds") ? std::stod(args["seconds"]) : 20.0;
    } catch (const std::exception&) {
        return usage("a number is not a number");
    }
    // The rates are divisors when run_offline works out buffer periods. Writing the test as
    // !(seconds > 0) also refuses NaN, which stod accepts as input and which a plain <= 0 would
    // let through.
    if (o.mic_rate == 0 || o.out_rate == 0 || o.mon_rate == 0 || !(o.seconds > 0)) return usage("rates and seconds must be above 0");
    o.mic_channels = mic->channels;
    o.mic = std::move(mic->samples);
    // Only the samples were moved out of `mic`, so its rate can still be read here.
    if (mic->rate != o.mic_rate) {
        auto converted = tsn::sound::convert_rate_and_channels(o.mic, mic->rate, o.mic_rate, o.mic_channels);
        if (!converted.ok()) return std::fprintf(stderr, "%s\n", converted.error().c_str()), 1;
        o.mic = std::move(*converted);
    }
    if (args.count("sound")) {
        auto sound = read_wav(args["sound"], error);
        if (!sound) return std::fprintf(stderr, "%s: %s\n", args["sound"].c_str(), error.c_str()), 1;
        // Channels are converted before the rate because the second call is told the data has 2
        // channels. run_offline relies on the same layout when it takes half the sample count as
        // the number of frames.
        auto stereo = tsn::sound::convert_channels(sound->samples, sound->channels);
        auto at48 = tsn::sound::convert_rate_and_channels(stereo, sound->rate, 48000, 2);
        if (!at48.ok()) return std::fprintf(stderr, "%s\n", at48.error().c_str()), 1;
        o.sound = std::move(*at48);
    }
    // This is the mode used when --noise is absent; it replaces whatever the session configuration
    // starts with.
    o.session.noise_suppression = tsn::records::NoiseSuppression::Standard;
    if (args.count("noise")) {
        auto mode = noise_mode(args["noise"]);
        if (!mode) return usage("unknown noise mode: " + args["noise"]);
        o.session.noise_suppression = *mode;
    }

    const auto report = tsn::offline::run_offline(o);
    if (!report.error.empty()) return std::fprintf(stderr, "%s\n", report.error.c_str()), 1;
    // Latencies are held in microseconds and shown in milliseconds, so 23456 prints as 23.5.
    std::printf("%s\n%s\nmic to output %.1f ms, mic to monitoring %.1f ms\n",
                ring_line("output", report.output_reader).c_str(),
                ring_line("monitoring", report.monitoring_reader).c_str(), report.mic_to_output.count() / 1000.0,
                report.mic_to_monitoring.count() / 1000.0);

    // The file is opened only after a successful run, so a failed one leaves an earlier result
    // untouched. The figures are already printed by then, even if writing fails.
    if (args.count("out")) {
        const int fd = ::open(args["out"].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return std::fprintf(stderr, "Failed to open file: %s\n", std::strerror(errno)), 1;
        auto writer = tsn::sound::WavWriter::start(fd, o.out_channels, o.out_rate);
        if (!writer.ok()) return std::fprintf(stderr, "%s\n", writer.error().c_str()), 1;
        for (float x : report.output)
            if (auto e = writer->write_sample(x)) return std::fprintf(stderr, "%s\n", e->c_str()), 1;
        // Finishing can fail as well, so 0 is returned only once it has succeeded.
        if (auto e = writer->finish()) return std::fprintf(stderr, "%s\n", e->c_str()), 1;
    }
    return 0;
}
