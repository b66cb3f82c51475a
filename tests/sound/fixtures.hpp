#pragma once
// Sound fixtures made at test time with sox, ffmpeg and espeak-ng, in a private folder.

#include "infrastructure/log/log.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tsn::sound::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temp folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs a shell command; fails the current test when it does not exit with 0.
void run(const std::string& command);
// Runs a shell command and answers what it wrote to stdout and stderr.
std::string run_capture(const std::string& command);
std::string quoted(const fs::path& path);

std::vector<std::uint8_t> read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const fs::path& path, const std::string& text);

// A 32-bit float WAV file of the given interleaved samples.
void write_float_wav(const fs::path& path, std::uint16_t channels, std::uint32_t rate, const std::vector<float>& samples);

// Interleaved samples of a sine on every channel.
std::vector<float> sine(double frequency, double amplitude, std::uint32_t rate, std::size_t frames,
                        std::uint16_t channels = 2);

// The messages logged so far under `target` at `level`, from a capturing logger that the first
// call installs for the rest of the process.
std::vector<std::string> logged(const std::string& target, log::Level level);

// Files shared by the decode, import and probe tests, made once per process.
struct SoundFixtures {
    fs::path speech_wav;  // espeak-ng: mono 16-bit
    double speech_seconds = 0;
    fs::path mp3, m4a, ogg, opus, flac;
    fs::path stereo_44k;       // sox: 2 s stereo 44100 Hz, 16-bit
    fs::path mono_44k;         // sox: 1 s mono 44100 Hz
    fs::path surround_51;      // sox: 1 s, 6 channels 48000 Hz
    fs::path silence;          // sox: 1 s of digital silence, stereo 48000 Hz
    fs::path truncated_mp3;    // the first half of `mp3`
    fs::path header_only_wav;  // a WAV header announcing no samples
    fs::path cut_header_wav;   // the first 20 bytes of a WAV
    fs::path empty;            // 0 bytes
    fs::path text_as_mp3;      // plain text named .mp3
    fs::path dir;

    static const SoundFixtures& get();
};

}  // namespace tsn::sound::testing
