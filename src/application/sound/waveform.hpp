#pragma once
// Waveforms of sound files: every file version is summarised once into 1024 peak bytes (the
// loudest 255), kept in memory (512 most recently used), on disk in the "waveforms" folder, and
// computed from the decoded-sound cache when it holds the samples, else by decoding the file,
// at most three decodes at once. Requests for one file wait for one computation.
//
//   auto bytes = build_waveform(*state.sound_cache, *state.waveforms, data / "waveforms", path, 100);

#include "application/sound/sound_cache.hpp"
#include "application/sound/sound_files.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tsn::sound {

inline constexpr std::size_t kWaveformBytes = 1024;
inline constexpr std::size_t kWaveformDecodeSlots = 3;

using WaveformBytes = std::vector<std::uint8_t>;

// Peaks of a stream of stereo frames in bounded memory: at most 2048 peaks, halved (and the
// frames per peak doubled) whenever the list fills.
class PeakAccumulator {
public:
    static constexpr std::size_t kMaxPeaks = 2048;

    PeakAccumulator() { peaks_.reserve(kMaxPeaks); }
    // Interleaved stereo; a value that is not finite counts as 0, others are capped at 1.
    void push_frames(std::span<const float> stereo);
    // The 1024 bytes of the waveform; all 0 for silence.
    WaveformBytes finish();

    const std::vector<float>& peaks() const { return peaks_; }
    std::uint64_t frames_per_peak() const { return frames_per_peak_; }

private:
    std::vector<float> peaks_;
    std::uint64_t frames_per_peak_ = 1;
    std::uint64_t count_ = 0;
    float current_ = 0.0f;
};

// The maximum of each run of `chunk` values (the last run may be shorter), from 0, skipping NaN.
std::vector<float> chunk_peaks(std::span<const float> values, std::size_t chunk);
// The largest byte of each of `buckets` stretches of a 1024-byte waveform.
WaveformBytes bucket_peaks(std::span<const std::uint8_t> waveform, std::uint32_t buckets);
// "get_waveform"'s bucket count: 8..1024.
std::uint32_t clamp_buckets(std::uint32_t buckets);

// SHA-256 (lower-case hex) of the canonical path, a zero byte, the length (8 bytes LE) and the
// modification time in nanoseconds since 1970 (16 bytes LE, 0 when absent or earlier).
std::string waveform_key(const SoundKey& key);
// folder / (waveform_key + ".bin")
std::filesystem::path waveform_cache_file(const std::filesystem::path& folder, const SoundKey& key);

// How a file is turned into stereo blocks for the summary; answers an error text on failure.
using WaveformDecode = std::function<MaybeError(const std::filesystem::path&,
                                                const std::function<void(std::span<const float>)>& stereo_block)>;
// Decodes the file at its own rate, 4096 frames at a time, each sample sanitised to -1..1 and
// converted to stereo. "Failed to open file: {}" / "Failed to decode audio file: {}".
WaveformDecode default_waveform_decode();

// The in-memory waveforms and the per-file jobs, under one mutex.
class WaveformCache {
public:
    static constexpr std::size_t kCapacity = 512;

    explicit WaveformCache(WaveformDecode decode = default_waveform_decode());

    std::size_t size() const;
    const WaveformDecode& decode() const { return decode_; }

    using Shared = std::shared_ptr<const WaveformBytes>;

    // The steps of build_waveform that touch the cache.
    Shared find(const SoundKey& key);                        // stamped as used
    std::shared_ptr<std::mutex> join_job(const SoundKey& key);
    void leave_job(const SoundKey& key);
    Shared store(const SoundKey& key, WaveformBytes waveform);  // evicts the least recently used

private:
    struct Entry {
        Shared waveform;
        std::uint64_t last_used = 0;
    };
    struct Job {
        std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
        std::uint64_t users = 0;
    };

    WaveformDecode decode_;
    mutable std::mutex mutex_;
    std::unordered_map<SoundKey, Entry, SoundKeyHash> results_;
    std::unordered_map<SoundKey, Job, SoundKeyHash> jobs_;
    std::uint64_t tick_ = 0;
};

// The waveform of `path` cut into `buckets` bytes (taken as given; clamp first). Blocking.
// `folder` is the disk cache ("waveforms" in the application data folder), none for no disk
// cache. A failed disk write is logged at debug level and does not fail the call.
Result<WaveformBytes> build_waveform(SoundCache& sounds, WaveformCache& waveforms,
                                     const std::optional<std::filesystem::path>& folder,
                                     const std::filesystem::path& path, std::uint32_t buckets);

}  // namespace tsn::sound
