#pragma once
// Imported sounds are stored once, as peak-normalised 32-bit float WAV files (16-bit integer
// when a float copy would pass the read cap) named by the
// SHA-256 of the imported file ("sounds/{sha256}.wav"); plus the probe that measures a file
// without keeping its samples, and the records the sound commands answer.

#include "application/sound/sound_files.hpp"
#include "records/sound_files.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tsn::sound {

using records::ImportedSound;
using records::SoundFileInfo;

struct SoundProbe {
    double duration = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

struct NormalizedWav {
    double duration = 0;
    float peak = 0;  // before normalising
    float gain = 1;
    std::optional<double> stated_duration;  // what the container says, when it says
};

// The container's duration when the decode came out far shorter than it (a cut or damaged
// file): at least half a second and a fifth of it missing.
std::optional<double> far_shorter_than_stated(double decoded, std::optional<double> stated);

// Whether a stored copy of `samples` samples is kept in 16 bits (a float one would pass the read
// cap); none when even that would, and the sound is refused.
std::optional<bool> stored_as_pcm16(std::uint64_t samples);

// The refusal of a sound too long to store: "Too long to import: a stereo sound at 48000 Hz can
// be up to 1 h 33 min, this one is 2 h 0 min".
std::string too_long_refusal(std::uint16_t channels, std::uint32_t rate, double seconds);

// How far an import has come, in whole percent: reading and hashing the file, decoding it, then
// writing the stored copy, each a fixed share. The sink hears each percent once, rising, from 1
// to 100, and nothing when none is given.
class ImportProgress {
public:
    enum class Stage { Read, Decode, Write };

    explicit ImportProgress(std::function<void(int)> sink = {}) : sink_(std::move(sink)) {}

    // `fraction` (0..1) of `stage` done.
    void at(Stage stage, double fraction);
    int percent() const { return last_; }

private:
    std::function<void(int)> sink_;
    int last_ = 0;
};

// Lower-case hexadecimal SHA-256 digest, 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Decodes `source` and stores it as a WAV at `destination` (see stored_as_pcm16) with its peak at 0.708
// (silence unchanged). The file is written beside the destination and moved into place, so
// a failure leaves any earlier file of that name as it was.
Result<NormalizedWav> normalize_to_wav(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       ImportProgress* progress = nullptr);

// Hashes `source` and normalises it into `sounds_dir`/"{hash}.wav".
Result<ImportedSound> import_normalized_sound(const std::filesystem::path& source,
                                              const std::filesystem::path& sounds_dir,
                                              ImportProgress* progress = nullptr);

// Duration, rate and channel count, counting the samples without keeping them.
Result<SoundProbe> probe_sound_file(const std::filesystem::path& path);

// Compact JSON, keys in their record order.
std::string imported_sound_to_json(const ImportedSound& sound);
std::string sound_file_info_to_json(const SoundFileInfo& info);

}  // namespace tsn::sound
