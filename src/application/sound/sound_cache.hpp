#pragma once
// The process-wide cache of decoded sounds, shared by playback, the preloader and the waveform
// builder. One mutex guards it; it is never held while a file is decoded.

#include "application/sound/sound_files.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tsn::sound {

// Decoded samples, interleaved stereo at 48000 Hz, shared read-only.
using SharedSamples = std::shared_ptr<const std::vector<float>>;

// One version of one file: the path as given, its length and last-modified time.
struct SoundKey {
    std::filesystem::path path;
    std::uint64_t len = 0;
    std::optional<std::timespec> modified;

    // The key of the file as it is now, or the system's error text.
    static Result<SoundKey> of(const std::filesystem::path& path);

    bool operator==(const SoundKey& other) const;
};

struct SoundKeyHash {
    std::size_t operator()(const SoundKey& key) const noexcept;
};

// How the cache turns files into samples; replaceable for tests.
struct SoundDecoding {
    std::function<Result<std::vector<float>>(const std::filesystem::path&)> decode;
    // Expected sample count of the decoded sound, 0 when unknown.
    std::function<std::uint64_t(const std::filesystem::path&)> estimate;
};

// decode_sound, and 2 * ceil(duration * 48000) from the container's stated duration.
SoundDecoding default_sound_decoding();
std::uint64_t estimate_decoded_samples(const std::filesystem::path& path);

class SoundCache {
public:
    static constexpr std::uint64_t kDefaultCapacitySamples = 33554432;  // 128 MiB of 32-bit floats

    explicit SoundCache(std::uint64_t capacity_samples = kDefaultCapacitySamples,
                        SoundDecoding decoding = default_sound_decoding());

    // From the cache, or decoded and kept (when it fits). Blocking.
    Result<SharedSamples> get_or_decode(const std::filesystem::path& path);

    // Stores, evicting the entries used longest ago; a sound above a quarter of the budget
    // is not kept.
    void insert_evicting(SoundKey key, SharedSamples samples);
    // Stores only if it fits without evicting anything.
    bool insert_if_room(SoundKey key, SharedSamples samples);
    // Drops every version of the file.
    void remove_path(const std::filesystem::path& path);

    // A share of the samples, without counting it as a use.
    SharedSamples peek(const SoundKey& key) const;
    // Whether `samples` more would fit without evicting; what the preloader asks before decoding.
    bool has_room_for(std::uint64_t samples) const;

    std::uint64_t capacity_samples() const { return capacity_; }
    std::uint64_t total_samples() const;
    std::size_t entry_count() const;
    const SoundDecoding& decoding() const { return decoding_; }

private:
    struct Entry {
        SharedSamples samples;
        std::uint64_t last_used = 0;
    };

    void remove_path_locked(const std::filesystem::path& path);
    void store_locked(SoundKey key, SharedSamples samples);

    const std::uint64_t capacity_;
    const SoundDecoding decoding_;
    mutable std::mutex mutex_;
    std::unordered_map<SoundKey, Entry, SoundKeyHash> entries_;
    std::uint64_t total_samples_ = 0;
    std::uint64_t tick_ = 0;
};

}  // namespace tsn::sound
