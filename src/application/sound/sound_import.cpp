/*
 * Turns a sound file into a peak-normalised WAV named by the hash of the source, and measures
 * files without keeping their samples. An import reads and hashes the source, frees those bytes,
 * decodes the file into floats, scales them and writes them to a temporary file that is renamed
 * over the destination. The stages share an optional ImportProgress, which maps each stage's
 * fraction onto one rising percentage. Failures travel back as text in a Result, and an unfinished
 * temporary file is unlinked on the way out.
 */
#include "application/sound/sound_import.hpp"

#include "application/sound/sound_decoder.hpp"
#include "application/sound/wav.hpp"
#include "infrastructure/log/log.hpp"
#include "records/computations.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <openssl/evp.h>
#include <random>
#include <system_error>
#include <unistd.h>

namespace tsn::sound {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::sounds";
// About 3 dB below full scale, as 20 * log10(0.708) is -3.0.
constexpr float kTargetPeak = 0.708f;

// A new file beside `destination`, hidden and with a name of its own.
Result<int> create_temp_beside(const std::filesystem::path& destination, std::filesystem::path& temp) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = destination.parent_path() /
               fmt::format(".{}.{:08x}{:04x}.tmp", destination.filename().native(), random(), counter++ & 0xFFFF);
        // O_EXCL makes creation fail when the name exists, so another import's file is never
        // opened; that case alone draws a new name, up to 16 times. The file lies in the
        // destination's own directory so that the later rename stays on one filesystem.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return Result<int>::failure(system_error_text(errno));
    }
    return Result<int>::failure(system_error_text(EEXIST));
}

// Removes the file unless dismissed.
struct RemoveOnFailure {
    std::filesystem::path path;
    bool armed = true;
    ~RemoveOnFailure() {
        if (armed && !path.empty()) ::unlink(path.c_str());
    }
};

std::string length_text(double seconds) {
    const auto minutes = static_cast<long long>(seconds / 60);
    if (minutes < 1) return fmt::format("{} s", static_cast<long long>(seconds));
    if (minutes < 60) return fmt::format("{} min", minutes);
    return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

std::string channels_text(std::uint16_t channels) {
    if (channels == 1) return "mono";
    if (channels == 2) return "stereo";
    return fmt::format("{}-channel", channels);
}

}  // namespace

void ImportProgress::at(Stage stage, double fraction) {
    // Shares of the whole: reading and hashing, decoding, writing.
    static constexpr double kStart[] = {0.0, 0.15, 0.55};
    static constexpr double kShare[] = {0.15, 0.40, 0.45};
    const auto i = static_cast<std::size_t>(stage);
    // NaN or infinity counts as nothing done; clamp would pass NaN through, and the cast to int
    // below would be undefined.
    const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    // Decode at 0.5 gives 0.15 + 0.40 * 0.5 = 0.35, so 35. The tiny addend keeps a product that
    // lands a hair below a whole number from being floored to the percent before.
    const int now = static_cast<int>(std::floor((kStart[i] + kShare[i] * f) * 100.0 + 1e-9));
    // A repeated or lower percentage is dropped, so callers may report as often as they like;
    // last_ starts at 0, so 0 itself is not sent.
    if (now <= last_) return;
    last_ = now;
    if (sink_) sink_(now);
}

std::optional<bool> stored_as_pcm16(std::uint64_t samples) {
    // The count covers all channels together. At 4 bytes a sample the float form ends near 268
    // million samples, at 2 bytes the 16-bit form near 537 million.
    if (kWavHeaderBytes + samples * WavWriter::sample_bytes(false) <= kMaxSoundFileBytes) return false;
    if (kWavHeaderBytes + samples * WavWriter::sample_bytes(true) <= kMaxSoundFileBytes) return true;
    return std::nullopt;
}

std::string too_long_refusal(std::uint16_t channels, std::uint32_t rate, double seconds) {
    // Assumes the 2-byte form, the smaller of the two. Stereo at 48000 Hz: about 2^30 / 4 = 268
    // million frames, or 5592 s. Taking at least one channel avoids dividing by zero.
    const std::uint64_t frames = (kMaxSoundFileBytes - kWavHeaderBytes) / (std::max<std::uint16_t>(channels, 1) * 2ull);
    const double longest = rate == 0 ? 0.0 : static_cast<double>(frames) / rate;
    return fmt::format("Too long to import: a {} sound at {} Hz can be up to {}, this one is {}", channels_text(channels),
                       rate, length_text(longest), length_text(seconds));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return records::hex_text(std::span<const std::uint8_t>(digest, size));
}

Result<NormalizedWav> normalize_to_wav(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       ImportProgress* progress) {
    using R = Result<NormalizedWav>;
    using Stage = ImportProgress::Stage;
    std::function<void(double)> decoded;
    if (progress) decoded = [progress](double f) { progress->at(Stage::Decode, f); };
    auto file = read_whole_sound(source, "Failed to decode audio: ", decoded);
    if (!file) return R::failure(file.error());
    const std::optional<double> stated = file->stated_duration;
    const std::uint32_t rate = file->sample_rate;
    const std::uint16_t channels = file->channels;
    const std::vector<float> samples = std::move(file->samples);

    float peak = 0;
    // The largest magnitude over all channels, so one gain serves them all and their balance is
    // kept.
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    // A peak of 0.25 gives 0.708 / 0.25 = 2.832; silence keeps a gain of 1 instead of dividing by
    // zero.
    const float gain = peak > 0 ? kTargetPeak / peak : 1.0f;

    // Float keeps the most; a sound whose float copy would pass the read cap is kept in 16 bits.
    const std::optional<bool> pcm16 = stored_as_pcm16(samples.size());
    const double per_second = static_cast<double>(channels) * rate;
    const double seconds = per_second == 0 ? 0.0 : static_cast<double>(samples.size()) / per_second;
    if (!pcm16) return R::failure(too_long_refusal(channels, rate, seconds));

    // Declared before the writer, so on an early return the writer's destructor closes the
    // descriptor first and the unlink follows.
    RemoveOnFailure temp;
    auto fd = create_temp_beside(destination, temp.path);
    if (!fd) return R::failure("Failed to create WAV file: " + fd.error());
    auto writer = WavWriter::start(*fd, channels, rate, *pcm16);
    if (!writer) return R::failure("Failed to create WAV file: " + writer.error());
    if (progress) progress->at(Stage::Decode, 1.0);
    constexpr std::size_t kStep = std::size_t{1} << 16;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (auto err = writer->write_sample(std::clamp(samples[i] * gain, -1.0f, 1.0f)))
            return R::failure("Failed to write sample: " + *err);
        if (progress && (i + 1) % kStep == 0)
            progress->at(Stage::Write, static_cast<double>(i + 1) / static_cast<double>(samples.size()));
    }
    // The order matters from here: finish writes out the buffer and the header's sizes, fsync puts
    // them on disk, and then rename gives the file its final name. Renaming sooner could leave a
    // cut file under that name after a crash.
    if (auto err = writer->finish()) return R::failure("Failed to finalize WAV: " + *err);
    if (::fsync(writer->fd()) != 0) return R::failure("Failed to finalize WAV: " + system_error_text(errno));
    if (::rename(temp.path.c_str(), destination.c_str()) != 0)
        return R::failure("Failed to finalize WAV: " + system_error_text(errno));
    temp.armed = false;
    if (progress) progress->at(Stage::Write, 1.0);
    return NormalizedWav{seconds, peak, gain, stated};
}

std::optional<double> far_shorter_than_stated(double decoded, std::optional<double> stated) {
    if (!stated || !std::isfinite(*stated) || !std::isfinite(decoded)) return std::nullopt;
    const double missing = *stated - decoded;
    // Both limits must be reached. Stated 10 s and decoded 8.5 s: 1.5 missing is under 2.0, so
    // none; decoded 7.9 s returns 10. Stated 1 s and decoded 0.6 s: 0.4 missing is under 0.5, so
    // none.
    if (missing < 0.5 || missing < *stated * 0.2) return std::nullopt;
    return *stated;
}

Result<ImportedSound> import_normalized_sound(const std::filesystem::path& source,
                                              const std::filesystem::path& sounds_dir, ImportProgress* progress) {
    using R = Result<ImportedSound>;
    auto bytes = read_file_bytes(source);
    if (!bytes) {
        // A file past the read cap: its header says how long it is, which is what the user can change.
        std::error_code size_ec;
        // On failure file_size returns the largest uintmax_t, which would pass the comparison,
        // hence the test of size_ec as well.
        if (std::filesystem::file_size(source, size_ec) > kMaxSoundFileBytes && !size_ec) {
            // Opened again without a cap, as just the stated duration is wanted. If any step here
            // yields nothing, the read error below is returned instead.
            if (auto fd = open_regular_file(source, std::numeric_limits<std::uint64_t>::max())) {
                auto decoder = AudioDecoder::open(SoundFile(*fd));
                if (decoder && (*decoder)->total_duration())
                    return R::failure(too_long_refusal((*decoder)->channels(), (*decoder)->sample_rate(),
                                                       *(*decoder)->total_duration()));
            }
        }
        return R::failure("Failed to read file: " + bytes.error());
    }
    if (progress) progress->at(ImportProgress::Stage::Read, 0.5);
    // Taken from the source bytes, not the stored copy, so importing the same file again leads to
    // the same destination and replaces it.
    std::string hash = sha256_hex(*bytes);
    // Swapping with an empty vector releases the memory, which clear would keep; up to 1 GiB would
    // otherwise stay held during the decode.
    std::vector<std::uint8_t>().swap(*bytes);
    if (progress) progress->at(ImportProgress::Stage::Read, 1.0);

    std::error_code ec;
    std::filesystem::create_directories(sounds_dir, ec);
    if (ec) return R::failure("Failed to create sounds directory: " + ec.message());
    const std::filesystem::path destination = sounds_dir / (hash + ".wav");

    auto normalized = normalize_to_wav(source, destination, progress);
    if (!normalized) return R::failure(normalized.error());

    std::string name = file_stem(source).value_or("unknown");
    TSN_INFO(kTarget, "Normalized sound: {} (peak {:.3f} -> {:.3f}, gain {:.2f}x)", name, normalized->peak, kTargetPeak,
             normalized->gain);
    // A short decode is logged and recorded in the result, but the import still succeeds.
    const auto stated = far_shorter_than_stated(normalized->duration, normalized->stated_duration);
    if (stated)
        TSN_WARN(kTarget, "Sound {} decoded to {:.2f} s of the {:.2f} s its file states: it may be cut or damaged", name,
                 normalized->duration, *stated);
    return ImportedSound{std::move(hash), std::move(name), path_text(destination), normalized->duration, stated};
}

Result<SoundProbe> probe_sound_file(const std::filesystem::path& path) {
    using R = Result<SoundProbe>;
    auto file = open_sound_file(path);
    if (!file) return R::failure("Failed to open file: " + file.error());
    auto decoder = AudioDecoder::open(std::move(*file));
    if (!decoder) return R::failure("Failed to decode audio file: " + decoder.error());
    AudioDecoder& d = **decoder;
    std::uint64_t count = 0;
    // An empty block ends the loop. The count covers all channels, hence the division by channels
    // times rate: 192000 stereo samples at 48000 Hz last 2 s.
    for (auto block = d.next_block(); !block.empty(); block = d.next_block()) count += block.size();
    const double per_second = static_cast<double>(d.channels()) * d.sample_rate();
    return SoundProbe{per_second == 0 ? 0.0 : static_cast<double>(count) / per_second, d.sample_rate(), d.channels()};
}

std::string imported_sound_to_json(const ImportedSound& sound) { return records::to_text(sound); }
std::string sound_file_info_to_json(const SoundFileInfo& info) { return records::to_text(info); }

}  // namespace tsn::sound
