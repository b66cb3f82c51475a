/*
 * Turns a sound file into 1024 peak bytes and cuts those into the number of buckets a caller
 * wants. build_waveform drives it: it looks in memory, then takes the file's job lock and looks
 * again, then tries the disk, and at last computes the peaks from cached or freshly decoded
 * samples. Results flow back the same way, to disk first and then into memory, and the bucketing
 * is done anew for each request. Two kinds of lock are involved: the cache mutex guards the maps
 * for short moments, while a job's mutex is held for a whole computation of one file.
 */
#include "application/sound/waveform.hpp"

#include "application/sound/sound_convert.hpp"
#include "application/sound/sound_decoder.hpp"
#include "application/sound/sound_import.hpp"
#include "infrastructure/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace tsn::sound {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::waveform";
constexpr std::size_t kDecodeFrames = 4096;

// The process-wide decode slots.
class DecodeSlots {
public:
    // Blocks until fewer than kWaveformDecodeSlots decodes run; the predicate is checked again
    // after each wake-up, so a spurious one takes no slot.
    void acquire() {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return running_ < kWaveformDecodeSlots; });
        ++running_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // Notified after the lock is dropped, so the woken thread need not wait for it. One slot
        // came free, so waking one waiter is enough.
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::size_t running_ = 0;
};

DecodeSlots& decode_slots() {
    static DecodeSlots slots;
    return slots;
}

// Ties a slot to a scope, so that an error return or an exception in the decode also gives it
// back. Not copyable, since a copy would release the same slot twice.
struct SlotHeld {
    SlotHeld() { decode_slots().acquire(); }
    ~SlotHeld() { decode_slots().release(); }
    SlotHeld(const SlotHeld&) = delete;
    SlotHeld& operator=(const SlotHeld&) = delete;
};

// Appends the N low bytes of v, lowest first, whatever the machine's byte order: put_le<8> of 258
// gives 2, 1 and six zeros.
template <std::size_t N>
void put_le(std::vector<std::uint8_t>& out, unsigned __int128 v) {
    for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A file that cannot be read or is not exactly kWaveformBytes long counts as a miss, so
// build_waveform computes the waveform again and writes over it.
std::optional<WaveformBytes> read_disk(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    WaveformBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() != kWaveformBytes) return std::nullopt;
    return bytes;
}

MaybeError write_disk(const fs::path& folder, const fs::path& file, const WaveformBytes& bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.message();
    fs::path tmp = file;
    // "abc.bin" becomes "abc.123.tmp" for process 123, so two processes writing the same waveform
    // do not share a temporary file.
    tmp.replace_extension(std::to_string(::getpid()) + ".tmp");
    MaybeError failure;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closed by hand because the flush may be what fails; the stream's state is tested only
        // after it.
        if (out) out.close();
        if (!out) failure = system_error_text(errno ? errno : EIO);
    }
    if (!failure) {
        // The rename puts the finished file in place in one step, so a reader does not meet a
        // half-written one under the final name.
        fs::rename(tmp, file, ec);
        if (ec) failure = ec.message();
    }
    // The failure text is already kept, so ec can be reused here and a failed removal is ignored.
    if (failure) fs::remove(tmp, ec);
    return failure;
}

// Steps that need the file's samples: the decoded-sound cache, else a decode in a slot.
Result<WaveformBytes> compute(SoundCache& sounds, const WaveformDecode& decode, const SoundKey& key) {
    PeakAccumulator peaks;
    // Samples already in memory need no decode, so this path takes no slot and does not wait
    // behind running decodes.
    if (auto cached = sounds.peek(key)) {
        peaks.push_frames(*cached);
        return peaks.finish();
    }
    SlotHeld slot;
    if (auto err = decode(key.path, [&](std::span<const float> stereo) { peaks.push_frames(stereo); }))
        return Result<WaveformBytes>::failure(*err);
    return peaks.finish();
}

}  // namespace

// ---- peaks ----

void PeakAccumulator::push_frames(std::span<const float> stereo) {
    // Takes whole left and right pairs; a single value left over at the end is dropped.
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
        float v = std::fmax(std::fabs(stereo[i]), std::fabs(stereo[i + 1]));  // NaN is never the larger
        // With one NaN the other channel counts; two NaNs or an infinity make the frame 0.
        v = std::isfinite(v) ? std::min(v, 1.0f) : 0.0f;
        current_ = std::max(current_, v);
        if (++count_ < frames_per_peak_) continue;
        peaks_.push_back(current_);
        current_ = 0.0f;
        count_ = 0;
        // A full list of 2048 peaks shrinks to 1024, each now covering twice the frames: one frame
        // per peak up to frame 2048, then two up to frame 4096, then four. count_ is 0 at this
        // point, so no half-filled peak mixes two resolutions.
        if (peaks_.size() == kMaxPeaks) {
            peaks_ = chunk_peaks(peaks_, 2);
            // chunk_peaks returns a new vector with room for its 1024 results only, so the full
            // capacity is reserved again.
            peaks_.reserve(kMaxPeaks);
            frames_per_peak_ *= 2;
        }
    }
}

WaveformBytes PeakAccumulator::finish() {
    // The last peak may cover fewer frames than the others; without this step the end of the sound
    // would be lost.
    if (count_ > 0) {
        peaks_.push_back(current_);
        current_ = 0.0f;
        count_ = 0;
    }
    std::vector<float> bins(kWaveformBytes, 0.0f);
    const std::size_t n = peaks_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Spreads n peaks over 1024 bins. With 1536 peaks, peaks 0 and 1 share bin 0 and peak 2
        // goes to bin 1; with 512, peak i goes to bin 2i and the odd bins stay 0.
        float& bin = bins[i * kWaveformBytes / n];
        bin = std::max(bin, peaks_[i]);
    }
    const float m = *std::max_element(bins.begin(), bins.end());
    WaveformBytes out(kWaveformBytes, 0);
    // Silence or no frames at all ends here, before the division by m.
    if (!(m > 0.0f)) return out;
    // Scales to the loudest bin, not to full volume: with m = 0.5 a bin of 0.25 gives 127.5,
    // rounded to 128.
    for (std::size_t k = 0; k < kWaveformBytes; ++k)
        out[k] = static_cast<std::uint8_t>(std::clamp(std::round(bins[k] / m * 255.0f), 0.0f, 255.0f));
    return out;
}

std::vector<float> chunk_peaks(std::span<const float> values, std::size_t chunk) {
    // A chunk of 0 would never advance the loop below, so it counts as 1.
    chunk = std::max<std::size_t>(chunk, 1);
    std::vector<float> out;
    out.reserve((values.size() + chunk - 1) / chunk);
    for (std::size_t at = 0; at < values.size(); at += chunk) {
        float m = 0.0f;
        for (std::size_t i = at; i < std::min(values.size(), at + chunk); ++i)
            if (!std::isnan(values[i])) m = std::max(m, values[i]);
        out.push_back(m);
    }
    return out;
}

WaveformBytes bucket_peaks(std::span<const std::uint8_t> waveform, std::uint32_t buckets) {
    const std::size_t n = std::min(waveform.size(), kWaveformBytes);
    WaveformBytes out(buckets, 0);
    if (n == 0) return out;
    for (std::size_t k = 0; k < buckets; ++k) {
        // Bucket k covers bytes k*n/buckets up to the start of the next: for 1024 bytes in 100
        // buckets, 0 to 9, then 10 to 19, and last 1013 to 1023. The limits keep each stretch at
        // least one byte long, so with more buckets than bytes neighbours repeat a byte.
        const std::size_t start = std::min(n - 1, k * n / buckets);
        const std::size_t end = std::min(std::max((k + 1) * n / buckets, start + 1), n);
        out[k] = *std::max_element(waveform.begin() + static_cast<std::ptrdiff_t>(start),
                                   waveform.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::uint32_t clamp_buckets(std::uint32_t buckets) { return std::clamp<std::uint32_t>(buckets, 8, kWaveformBytes); }

// ---- disk names ----

std::string waveform_key(const SoundKey& key) {
    std::error_code ec;
    // Links and relative spellings of one file lead to the same name; if the path cannot be
    // resolved it is used as given.
    const fs::path canonical = fs::canonical(key.path, ec);
    const std::string text = path_text(ec ? key.path : canonical);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    // Length and modification time are part of the hash, so a changed file gets a new name and
    // read_disk needs no check for stale content.
    put_le<8>(bytes, key.len);
    unsigned __int128 nanos = 0;
    if (key.modified && key.modified->tv_sec >= 0)
        nanos = static_cast<unsigned __int128>(key.modified->tv_sec) * 1000000000u +
                static_cast<unsigned __int128>(key.modified->tv_nsec);
    put_le<16>(bytes, nanos);
    return sha256_hex(bytes);
}

fs::path waveform_cache_file(const fs::path& folder, const SoundKey& key) {
    return folder / (waveform_key(key) + ".bin");
}

WaveformDecode default_waveform_decode() {
    return [](const fs::path& path, const std::function<void(std::span<const float>)>& stereo_block) -> MaybeError {
        auto file = open_sound_file(path);
        if (!file) return "Failed to open file: " + file.error();
        auto decoder = AudioDecoder::open(std::move(*file));
        if (!decoder) return "Failed to decode audio file: " + decoder.error();
        const std::uint16_t channels = (*decoder)->channels();
        // A multiple of the channel count, so a full block ends on a whole frame.
        const std::size_t block_samples = kDecodeFrames * channels;
        std::vector<float> block;
        block.reserve(block_samples);
        // Cleans the samples before they are mixed to stereo, so that one NaN does not spread to
        // both channels. Clearing keeps the block's memory for the next round.
        auto hand_on = [&] {
            for (float& v : block) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
            stereo_block(convert_channels(block, channels));
            block.clear();
        };
        for (auto got = (*decoder)->next_block(); !got.empty(); got = (*decoder)->next_block()) {
            // Decoder blocks come in other sizes than ours: 10000 stereo samples fill one block of
            // 8192, and the remaining 1808 begin the next.
            while (!got.empty()) {
                const std::size_t n = std::min(got.size(), block_samples - block.size());
                block.insert(block.end(), got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n));
                got = got.subspan(n);
                if (block.size() == block_samples) hand_on();
            }
        }
        if (!block.empty()) hand_on();
        return std::nullopt;
    };
}

// ---- the cache ----

WaveformCache::WaveformCache(WaveformDecode decode) : decode_(std::move(decode)) { results_.reserve(kCapacity); }

std::size_t WaveformCache::size() const {
    std::lock_guard lock(mutex_);
    return results_.size();
}

// The shared pointer keeps the waveform alive for the caller even if store evicts the entry
// meanwhile. A miss also advances tick_, which does no harm as only the order of stamps counts.
WaveformCache::Shared WaveformCache::find(const SoundKey& key) {
    std::lock_guard lock(mutex_);
    ++tick_;
    auto it = results_.find(key);
    if (it == results_.end()) return nullptr;
    it->second.last_used = tick_;
    return it->second.waveform;
}

// The first caller for a key creates the job, later ones get the same mutex. Each call must be
// matched by one leave_job, or the job stays in the map.
std::shared_ptr<std::mutex> WaveformCache::join_job(const SoundKey& key) {
    std::lock_guard lock(mutex_);
    Job& job = jobs_[key];
    ++job.users;
    return job.lock;
}

void WaveformCache::leave_job(const SoundKey& key) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    // The last user removes the job, so jobs_ holds only files being worked on.
    if (it != jobs_.end() && --it->second.users == 0) jobs_.erase(it);
}

WaveformCache::Shared WaveformCache::store(const SoundKey& key, WaveformBytes waveform) {
    auto shared = std::make_shared<const WaveformBytes>(std::move(waveform));
    std::lock_guard lock(mutex_);
    // Replacing a key that is already there does not grow the map, so nothing is evicted for it.
    // The search for the oldest stamp goes through all entries, at most 512.
    if (!results_.contains(key) && results_.size() >= kCapacity) {
        auto oldest = std::min_element(results_.begin(), results_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        results_.erase(oldest);
    }
    ++tick_;
    results_[key] = Entry{shared, tick_};
    return shared;
}

Result<WaveformBytes> build_waveform(SoundCache& sounds, WaveformCache& waveforms,
                                     const std::optional<fs::path>& folder, const fs::path& path,
                                     std::uint32_t buckets) {
    using R = Result<WaveformBytes>;
    auto key = SoundKey::of(path);
    if (!key) return R::failure("Failed to open file: " + key.error());
    if (auto hit = waveforms.find(*key)) return bucket_peaks(*hit, buckets);

    auto job = waveforms.join_job(*key);
    // Leaves the job on every way out. It is declared outside the block that locks the job, so the
    // mutex is released before the job is given up, and after key, which it refers to.
    struct Leave {
        WaveformCache& cache;
        const SoundKey& key;
        ~Leave() { cache.leave_job(key); }
    } leave{waveforms, *key};
    R answer = R::failure("");
    {
        std::lock_guard computing(*job);
        // Another request may have stored the waveform while this one waited for the job. If that
        // request failed, nothing is stored and this one tries for itself.
        if (auto done = waveforms.find(*key)) {
            answer = bucket_peaks(*done, buckets);
        } else {
            std::optional<fs::path> file;
            if (folder) file = waveform_cache_file(*folder, *key);
            std::optional<WaveformBytes> waveform;
            if (file) waveform = read_disk(*file);
            if (!waveform) {
                auto computed = compute(sounds, waveforms.decode(), *key);
                if (computed) {
                    waveform = std::move(*computed);
                    if (file)
                        if (auto err = write_disk(*folder, *file, *waveform))
                            TSN_DEBUG(kTarget, "Could not keep the waveform on disk: {}", *err);
                } else {
                    answer = R::failure(computed.error());
                }
            }
            // Waveforms from disk and computed ones both enter memory here; a failed computation
            // stores nothing, so the next request tries again.
            if (waveform) answer = bucket_peaks(*waveforms.store(*key, std::move(*waveform)), buckets);
        }
    }
    return answer;
}

}  // namespace tsn::sound
