/*
 * Keeps decoded sounds in memory under a sample budget and finds them by path, length and
 * modification time. A lookup takes the file's current key, returns a hit, or decodes and stores
 * the result, evicting the least recently used entries. Public methods take the mutex and the
 * _locked helpers rely on it being held. The running sample total must change together with the
 * entries, because the room checks trust it.
 */
#include "application/sound/sound_cache.hpp"

#include "application/sound/sound_decode.hpp"
#include "application/sound/sound_decoder.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace tsn::sound {

Result<SoundKey> SoundKey::of(const std::filesystem::path& path) {
    struct stat st {};
    // Costs one system call and reads no content, so a rewrite that keeps both length and
    // timestamp looks unchanged.
    if (::stat(path.c_str(), &st) != 0) return Result<SoundKey>::failure(system_error_text(errno));
    return SoundKey{path, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

bool SoundKey::operator==(const SoundKey& other) const {
    if (len != other.len || modified.has_value() != other.modified.has_value()) return false;
    if (modified && (modified->tv_sec != other.modified->tv_sec || modified->tv_nsec != other.modified->tv_nsec))
        return false;
    return path == other.path;
}

// Leaves out the modification time. Equal keys still hash alike, and versions differing just in
// time are told apart by operator==.
std::size_t SoundKeyHash::operator()(const SoundKey& key) const noexcept {
    std::size_t h = std::filesystem::hash_value(key.path);
    h ^= std::hash<std::uint64_t>{}(key.len) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

std::uint64_t estimate_decoded_samples(const std::filesystem::path& path) {
    auto file = open_sound_file(path);
    if (!file) return 0;
    auto decoder = AudioDecoder::open(std::move(*file));
    if (!decoder) return 0;
    const auto seconds = (*decoder)->total_duration();
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return 0;
    const double frames = std::ceil(*seconds * kPlaybackRate);
    // Checked before the cast, which would overflow. The maximum returned is too large for the
    // cache's quarter limit. Normally 1.5 s gives 72000 frames, so 144000 samples.
    if (frames >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2))
        return std::numeric_limits<std::uint64_t>::max();
    return 2 * static_cast<std::uint64_t>(frames);
}

SoundDecoding default_sound_decoding() {
    return SoundDecoding{[](const std::filesystem::path& p) { return decode_sound(p); }, estimate_decoded_samples};
}

SoundCache::SoundCache(std::uint64_t capacity_samples, SoundDecoding decoding)
    : capacity_(capacity_samples), decoding_(std::move(decoding)) {}

Result<SharedSamples> SoundCache::get_or_decode(const std::filesystem::path& path) {
    using R = Result<SharedSamples>;
    // Taken before decoding: if the file changes meanwhile, the result is stored under the old key
    // and the next lookup misses it.
    auto key = SoundKey::of(path);
    if (!key) {
        // A file that can no longer be examined also loses its cached samples.
        remove_path(path);
        return R::failure("Failed to open file: " + key.error());
    }
    {
        std::lock_guard lock(mutex_);
        ++tick_;
        if (auto it = entries_.find(*key); it != entries_.end()) {
            it->second.last_used = tick_;
            return R(it->second.samples);
        }
    }
    // Runs unlocked, so two threads may decode the same file at once; the later insert replaces
    // the earlier one.
    auto decoded = decoding_.decode(path);
    if (!decoded) return R::failure(decoded.error());
    SharedSamples samples = std::make_shared<const std::vector<float>>(std::move(*decoded));
    insert_evicting(std::move(*key), samples);
    return R(std::move(samples));
}

void SoundCache::insert_evicting(SoundKey key, SharedSamples samples) {
    const std::uint64_t n = samples->size();
    std::lock_guard lock(mutex_);
    // Comes before the size check, so an outdated version goes even when the new one is too large
    // to keep.
    remove_path_locked(key.path);
    if (n > capacity_ / 4) return;
    // With capacity 100, total 90 and n = 20, entries go until the total is 80 or less. The
    // quarter limit above ensures this can succeed.
    while (total_samples_ + n > capacity_ && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.last_used < oldest->second.last_used) oldest = it;
        total_samples_ -= oldest->second.samples->size();
        entries_.erase(oldest);
    }
    store_locked(std::move(key), std::move(samples));
}

bool SoundCache::insert_if_room(SoundKey key, SharedSamples samples) {
    const std::uint64_t n = samples->size();
    std::lock_guard lock(mutex_);
    // An older version of the same file still counts against the room here, and a refusal leaves
    // it in place.
    if (n > capacity_ / 4 || total_samples_ + n > capacity_) return false;
    remove_path_locked(key.path);
    store_locked(std::move(key), std::move(samples));
    return true;
}

void SoundCache::remove_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    remove_path_locked(path);
}

SharedSamples SoundCache::peek(const SoundKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.samples;
}

bool SoundCache::has_room_for(std::uint64_t samples) const {
    std::lock_guard lock(mutex_);
    return samples <= capacity_ / 4 && total_samples_ + samples <= capacity_;
}

std::uint64_t SoundCache::total_samples() const {
    std::lock_guard lock(mutex_);
    return total_samples_;
}

std::size_t SoundCache::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Scans the entries, because the hash also covers the length and a path alone cannot be looked up.
void SoundCache::remove_path_locked(const std::filesystem::path& path) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->first.path == path) {
            total_samples_ -= it->second.samples->size();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

// Callers remove the path first; overwriting an entry here would count its samples twice in the
// total.
void SoundCache::store_locked(SoundKey key, SharedSamples samples) {
    ++tick_;
    total_samples_ += samples->size();
    entries_[std::move(key)] = Entry{std::move(samples), tick_};
}

}  // namespace tsn::sound
