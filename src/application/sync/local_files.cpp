/*
 * Handles local files for sync by streaming them through SHA-256, and reports failures as values
 * that carry a message. A download takes its name from temporary_download_path, is compared with
 * the expected size and digest by verify_download, and is moved into place by
 * install_downloaded_file, which does not look at the content, so verification has to come first.
 * FileHashCache wraps the same hashing with a map shared between threads under its mutex.
 */
#include "application/sync/local_files.hpp"

#include "application/sync/profiles.hpp"
#include "application/sound/wav.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace tsn::sync {

namespace fs = std::filesystem;
using records::Result;

records::Result<std::string> hash_local_file(const fs::path& path) {
    const auto fail = [&](int err) {
        return Result<std::string>::failure("Failed to read " + path.string() + ": " + std::strerror(err));
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return fail(errno);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
        // A short read means end of file or an error, and ferror tells which. A file that is an
        // exact multiple of the buffer size takes one more read, which returns 0.
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return fail(errno ? errno : EIO);
            break;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xa7 becomes "a7". The array is sized for the largest
    // digest, so only the first `len` bytes count.
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

records::Result<FileHash> FileHashCache::hash(const fs::path& path) {
    // Returns the error text, so no value means that `out` was filled.
    const auto stamp_of = [&](Stamp& out) -> std::optional<std::string> {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return "Failed to read " + path.string() + ": " + std::strerror(errno);
        if (!S_ISREG(st.st_mode)) return "Failed to read " + path.string() + ": not a regular file";
        const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
        out = Stamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), ns(st.st_mtim),
                    ns(st.st_ctim)};
        return std::nullopt;
    };
    Stamp stamp;
    if (auto err = stamp_of(stamp)) return Result<FileHash>::failure(*err);
    {
        // The lock covers the lookup alone, so two threads may hash the same path at once and the
        // later one to finish decides the entry.
        std::lock_guard lock(mu_);
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second.stamp == stamp) return FileHash{it->second.sha256, stamp.size};
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Taken before the read starts; taken afterwards, a long read would make a freshly written
    // file look settled. It is wall-clock time because file times are.
    const std::int64_t hashed_at = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    auto digest = hash_local_file(path);
    if (!digest) return Result<FileHash>::failure(digest.error());
    // Kept only for a file that settled well before it was read: one written in the same tick as
    // a later rewrite could not be told from it.
    constexpr std::int64_t kSettled = 1'000'000'000;
    Stamp after;
    // The second stat catches a change made during the read. With a file changed at 10.0 s,
    // hashing at 10.5 s is not remembered and hashing at 11.2 s is. A file time in the future
    // gives a negative age and is not remembered either.
    const bool settled = !stamp_of(after) && after == stamp &&
                         hashed_at - std::max(stamp.modified_ns, stamp.changed_ns) > kSettled;
    std::lock_guard lock(mu_);
    // An unsettled file loses its older entry too, but the caller still gets the digest just
    // computed.
    if (settled)
        entries_[path] = Entry{stamp, *digest};
    else
        entries_.erase(path);
    return FileHash{*digest, stamp.size};
}

std::optional<std::string> verify_download(const fs::path& path, std::uint64_t size, const std::string& sha256) {
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    if (ec) return ec.message();
    // The size is compared first because it spares reading the whole file.
    if (length != size) return "expected " + std::to_string(size) + " bytes, got " + std::to_string(length);
    auto digest = hash_local_file(path);
    if (!digest) return digest.error();
    // A plain text comparison, so `sha256` must be in lower-case hexadecimal.
    if (*digest != sha256) return "checksum is " + *digest;
    return std::nullopt;
}

std::optional<std::string> install_downloaded_file(const fs::path& temp, const fs::path& destination) {
    const int fd = ::open(temp.c_str(), O_WRONLY);
    if (fd < 0) return "Failed to open " + temp.string() + ": " + std::strerror(errno);
    // Flushed before the rename, so that the final name does not reach the disk ahead of the
    // content.
    const bool synced = ::fsync(fd) == 0;
    // Saved at once because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!synced) return "Failed to flush " + temp.string() + ": " + std::strerror(err);
    std::error_code ec;
    // A bare file name has no parent, and there is no folder to create.
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return "Failed to create " + destination.parent_path().string() + ": " + ec.message();
    }
    // Replaces an existing file in one step, but works only within one file system, so `temp` must
    // be on the same one as `destination`.
    fs::rename(temp, destination, ec);
    if (ec) return "Failed to move the file to " + destination.string() + ": " + ec.message();
    return std::nullopt;
}

records::Result<fs::path> temporary_download_path(const fs::path& temp_dir, const std::string& kind) {
    std::error_code ec;
    fs::create_directories(temp_dir, ec);
    if (ec) return Result<fs::path>::failure("Failed to create the temporary directory: " + ec.message());
    // A random version 4 UUID in its hyphenated form.
    std::string uuid = new_profile_id();
    // The positions count the hyphens already inserted, which gives groups of 8, 4, 4, 4 and 12
    // digits.
    for (std::size_t at : {8, 13, 18, 23}) uuid.insert(at, 1, '-');
    return temp_dir / (kind + "-" + uuid + ".part");
}

records::Result<double> read_wav_duration(const fs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return Result<double>::failure("Failed to open " + path.string() + ": " + std::strerror(errno));
    auto header = sound::read_wav_header(file.get());
    if (!header) return Result<double>::failure(path.string() + ": " + header.error());
    // Values per second over all channels: 2 channels at 48000 Hz give 96000, so 192000 samples
    // last 2 seconds.
    const double rate = double(header->channels) * header->sample_rate;
    if (rate == 0) return 0.0;
    // Whole bytes per sample: 12 bits take 2 and 24 take 3. It is at least 1, which keeps the
    // division below valid.
    const std::uint64_t width = header->bits_per_sample <= 8 ? 1 : (header->bits_per_sample + 7) / 8;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::uint64_t samples = header->data_samples;
    // Limits a header that announces more than is there: with data at offset 44, a size of 1044
    // and width 2, at most 500 samples count. When the size cannot be read, the header's number
    // stands.
    if (!ec && size >= header->data_offset) samples = std::min<std::uint64_t>(samples, (size - header->data_offset) / width);
    return double(samples) / rate;
}

}  // namespace tsn::sync
