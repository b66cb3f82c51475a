/*
 * Supplies the sound tests with temporary folders, shell commands, raw file and WAV writing,
 * generated sines, captured log lines and a set of real audio files. SoundFixtures::get() makes
 * those files with espeak-ng, ffmpeg and sox while holding a file lock, and writes a stamp last,
 * so a stamp means the set is complete. Later processes find the stamp, fill in the paths and only
 * measure the speech again.
 */
#include "fixtures.hpp"

#include "infrastructure/log/logger.hpp"
#include "logging/capture_sink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace tsn::sound::testing {

// Returns the messages captured so far for one target and level. Capturing starts with the first
// call, so call it once before the code whose lines are wanted; the list is never cleared here.
std::vector<std::string> logged(const std::string& target, log::Level level) {
    // Static because the installed sink goes on writing to the list, under this mutex, after the
    // call has returned.
    static std::mutex mu;
    static std::vector<log::testing::Captured> seen;
    static const bool installed = [] {
        std::vector<std::unique_ptr<log::Sink>> sinks;
        sinks.push_back(std::make_unique<log::testing::CaptureSink>(seen, mu));
        return log::install(std::make_unique<log::Logger>(log::Filter::defaults(), std::move(sinks)));
    }();
    EXPECT_TRUE(installed);
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : seen)
        if (c.target == target && c.level == level) out.push_back(c.message);
    return out;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "tsn-sound-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw, as a destructor must not.
    fs::remove_all(path_, ec);
}

// Quotes a path for the shell. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A failed ASSERT leaves only this function; the caller carries on and has to check for the
// failure itself, as get() does before it writes the stamp.
void run(const std::string& command) {
    const int rc = std::system(command.c_str());
    ASSERT_EQ(rc, 0) << command;
}

// Error output is mixed into the result and the exit status is dropped. If the pipe cannot be
// opened the answer is empty.
std::string run_capture(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // Truncation lets a test write the same path twice without leftovers from a longer file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

namespace {
// Low byte first, as WAV requires: 0x1234 is stored as 34 12.
void le16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
}  // namespace

// A plain (non-extensible) float WAV, written independently of the product's writer.
void write_float_wav(const fs::path& path, std::uint16_t channels, std::uint32_t rate, const std::vector<float>& samples) {
    std::vector<std::uint8_t> b;
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 4);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The 36 bytes are those after this field and before the samples: 4 for WAVE, 24 for the
    // format chunk and 8 for the data chunk's header.
    le32(b, 36 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le32(b, 16);
    // Format code 3 is IEEE float; 1 would be integer PCM.
    le16(b, 3);
    le16(b, channels);
    le32(b, rate);
    le32(b, rate * channels * 4);
    le16(b, channels * 4);
    le16(b, 32);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    le32(b, data);
    const std::size_t at = b.size();
    b.resize(at + data);
    // Copies the floats in the machine's own byte order, which matches WAV on a little-endian
    // host.
    std::memcpy(b.data() + at, samples.data(), data);
    write_bytes(path, b);
}

std::vector<float> sine(double frequency, double amplitude, std::uint32_t rate, std::size_t frames,
                        std::uint16_t channels) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(f) / rate));
        // Every channel gets the same value, so the sound has no side energy.
        for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

namespace {

// Bump when the fixtures below change, so that old ones are made again.
constexpr const char* kFixtureStamp = ".made-1";

// Holds an exclusive lock on a file while alive; test processes run in parallel.
class FileLock {
public:
    // Close-on-exec keeps the tools started by run() from inheriting the descriptor; a child that
    // outlived this object would otherwise keep the lock.
    explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        // Blocks until any other process has let go.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        // Closing the descriptor releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

}  // namespace

// Made once per build folder and shared by the test processes.
const SoundFixtures& SoundFixtures::get() {
    static const SoundFixtures fixtures = [] {
        SoundFixtures f;
        f.dir = TSN_SOUND_FIXTURE_DIR;
        fs::create_directories(f.dir);
        auto p = [&](const char* name) { return f.dir / name; };
        f.speech_wav = p("speech.wav");
        f.mp3 = p("speech.mp3");
        f.m4a = p("speech.m4a");
        f.ogg = p("speech.ogg");
        f.opus = p("speech.opus");
        f.flac = p("speech.flac");
        f.stereo_44k = p("stereo-44k.wav");
        f.mono_44k = p("mono-44k.wav");
        f.surround_51 = p("surround.wav");
        f.silence = p("silence.wav");
        f.truncated_mp3 = p("truncated.mp3");
        f.header_only_wav = p("header-only.wav");
        f.cut_header_wav = p("cut-header.wav");
        f.empty = p("empty.mp3");
        f.text_as_mp3 = p("notes.mp3");

        // Taken before the stamp is looked at, so a process that had to wait finds the finished
        // set and does not make it again. It is held until the lambda returns.
        FileLock lock(f.dir / ".lock");
        if (!fs::exists(f.dir / kFixtureStamp)) {
            run("espeak-ng -w " + quoted(f.speech_wav) +
                " 'Sound check. The quick brown fox jumps over the lazy dog, twice.'");
            // The encoded files all come from the same speech, so one measured length serves for
            // each of them.
            const std::string ff = "ffmpeg -nostdin -v error -y -i " + quoted(f.speech_wav) + " ";
            run(ff + "-c:a libmp3lame -b:a 128k " + quoted(f.mp3));
            run(ff + "-c:a aac -b:a 96k " + quoted(f.m4a));
            run(ff + "-c:a libvorbis " + quoted(f.ogg));
            run(ff + "-c:a libopus " + quoted(f.opus));
            run(ff + "-c:a flac " + quoted(f.flac));
            run("sox -n -r 44100 -c 2 -b 16 " + quoted(f.stereo_44k) + " synth 2 sine 440 sine 660 gain -12");
            run("sox -n -r 44100 -c 1 -b 16 " + quoted(f.mono_44k) + " synth 1 sine 500 gain -10");
            run("sox -n -r 48000 -c 6 -b 16 " + quoted(f.surround_51) + " synth 1 sine 300 gain -10");
            // The -D option turns dithering off; with dither the samples would not be exact zeros
            // and the silence test would find a peak.
            run("sox -n -D -r 48000 -c 2 -b 16 " + quoted(f.silence) + " trim 0 1");
            run("sox -n -r 48000 -c 2 -b 16 " + quoted(f.header_only_wav) + " trim 0 0");

            const auto mp3 = read_bytes(f.mp3);
            write_bytes(f.truncated_mp3, std::vector<std::uint8_t>(mp3.begin(), mp3.begin() + mp3.size() / 2));
            const auto wav = read_bytes(f.stereo_44k);
            // 20 bytes are the 12-byte RIFF header and the 8-byte chunk header, so the file ends
            // before the format fields.
            write_bytes(f.cut_header_wav, std::vector<std::uint8_t>(wav.begin(), wav.begin() + 20));
            write_bytes(f.empty, {});
            std::string text;
            for (int i = 0; i < 200; ++i) text += "This is a shopping list, not a sound. Milk, eggs, bread.\n";
            write_text(f.text_as_mp3, text);
            // After a failure no stamp is written, so the next process makes the whole set again.
            if (!::testing::Test::HasFailure()) write_text(f.dir / kFixtureStamp, "");
        }
        // The stamp does not store the length, so each process measures it. Output that does not
        // start with a number makes stod throw.
        f.speech_seconds = std::stod(run_capture("soxi -D " + quoted(f.speech_wav)));
        return f;
    }();
    return fixtures;
}

}  // namespace tsn::sound::testing
