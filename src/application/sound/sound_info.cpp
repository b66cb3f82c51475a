/*
 * Describes a sound file where it lies: its name, path and probed duration, with a fresh random id
 * or a hash of its contents. Both loading functions run the probe through run_sound_blocking_job,
 * which starts a task and waits for it, so that exceptions come back as error text.
 */
#include "application/sound/sound_info.hpp"

#include "infrastructure/log/log.hpp"

#include <exception>
#include <fmt/format.h>
#include <future>
#include <openssl/rand.h>
#include <random>
#include <sys/stat.h>

namespace tsn::sound {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::sounds";

}  // namespace

std::string new_sound_id() {
    // The first 8 hexadecimal digits of a version 4 UUID are its first 4 random bytes.
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Used when RAND_bytes fails. The lowest byte comes first, so 0x12345678 gives
        // sound_78563412.
        std::random_device random;
        const unsigned v = random();
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    return fmt::format("sound_{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

Result<SoundProbe> run_sound_blocking_job(const std::string& path) {
    try {
        // launch::async demands a thread of its own; get waits for it and rethrows what it threw,
        // and a thread that cannot start throws here too.
        return std::async(std::launch::async, [copy = path] { return probe_sound_file(copy); }).get();
    } catch (const std::exception& e) {
        return Result<SoundProbe>::failure(fmt::format("Decoding task failed: {}", e.what()));
    }
}

Result<SoundFileInfo> load_sound_file_internal(const std::string& path) {
    using R = Result<SoundFileInfo>;
    TSN_INFO(kTarget, "[load_sound_file_internal] Loading: {}", path);
    struct stat st {};
    // Asked first so that a missing path gets this text and not the probe's open error.
    if (::stat(path.c_str(), &st) != 0) return R::failure("File not found: " + path);
    std::string name = file_stem(path).value_or("Unknown");
    auto probe = run_sound_blocking_job(path);
    if (!probe) return R::failure(probe.error());
    return SoundFileInfo{new_sound_id(), std::move(name), path, probe->duration, probe->sample_rate, probe->channels};
}

Result<ImportedSound> import_sound_with_hash_internal(const std::string& path) {
    using R = Result<ImportedSound>;
    auto bytes = read_file_bytes(path);
    if (!bytes) return R::failure("Failed to read file: " + bytes.error());
    std::string hash = sha256_hex(*bytes);
    auto probe = run_sound_blocking_job(path);
    if (!probe) return R::failure(probe.error());
    // SoundProbe does not carry the container's stated duration, so that last field stays empty.
    return ImportedSound{std::move(hash), file_stem(path).value_or("unknown"), path, probe->duration, std::nullopt};
}

}  // namespace tsn::sound
