// Times decode and levelling of a 3-minute MP3 against ffmpeg decoding the same file to 48 kHz
// stereo floats, in the same run, and a cache hit. Usage: sound_decode_bench [runs]
#include "application/sound/sound_cache.hpp"
#include "application/sound/sound_decode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with an
// even count the upper middle value is taken: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// True only for exit status 0. For a pipeline the shell reports the status of the last command.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that isn't a number, and max raises that to one run, so the medians
    // below have at least one value.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string pattern = (fs::temp_directory_path() / "tsn-sound-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;
    const fs::path mp3 = dir / "three-minutes.mp3";
    // Quoted for the shell, so a space in the temporary path doesn't split the argument.
    const std::string q = "'" + mp3.string() + "'";

    // Music-like material: two tones with tremolo over pink noise, stereo 44.1 kHz.
    if (!sh("sox -n -r 44100 -c 2 -t wav - synth 180 pinknoise synth 180 sine mix 220-880 tremolo 3 40 gain -12 "
            "| ffmpeg -nostdin -v error -y -i - -c:a libmp3lame -b:a 192k " + q)) {
        std::fprintf(stderr, "could not make the MP3 (sox and ffmpeg needed)\n");
        fs::remove_all(dir);
        return 1;
    }

    std::vector<double> ours, theirs;
    std::size_t samples = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto decoded = tsn::sound::decode_sound(mp3);
        ours.push_back(seconds_since(start));
        if (!decoded) {
            std::fprintf(stderr, "decode failed: %s\n", decoded.error().c_str());
            fs::remove_all(dir);
            return 1;
        }
        samples = decoded->size();

        start = Clock::now();
        // Output goes to /dev/null to keep disk writes out of the time; starting the shell and the
        // ffmpeg process is included.
        if (!sh("ffmpeg -nostdin -v error -i " + q + " -f f32le -ar 48000 -ac 2 - > /dev/null")) return 1;
        theirs.push_back(seconds_since(start));
    }

    // Three minutes are above the largest kept sound of the default budget; allow them here.
    tsn::sound::SoundCache cache(4 * samples);
    // This first call decodes and fills the cache before the clock starts, so the loop below times
    // hits only.
    if (!cache.get_or_decode(mp3)) return 1;
    constexpr int kHits = 10000;
    const auto start = Clock::now();
    for (int i = 0; i < kHits; ++i) (void)cache.get_or_decode(mp3);
    // Average per lookup in microseconds: 0.02 s for 10000 hits gives 2.
    const double hit_us = seconds_since(start) / kHits * 1e6;

    // A ratio a / b below 1 means decode_sound was faster than ffmpeg.
    const double a = median(ours), b = median(theirs);
    std::printf("3-minute MP3, %zu samples out, median of %d runs\n", samples, runs);
    std::printf("  decode_sound (decode, loudness, 48 kHz, gain, fade): %8.1f ms\n", a * 1e3);
    std::printf("  ffmpeg -f f32le -ar 48000 -ac 2:                      %8.1f ms\n", b * 1e3);
    std::printf("  ratio decode_sound / ffmpeg:                          %8.2f\n", a / b);
    std::printf("  cache hit (metadata + lookup):                        %8.2f us\n", hit_us);
    fs::remove_all(dir);
    return 0;
}
