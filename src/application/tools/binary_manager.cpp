/*
 * Keeps the yt-dlp, ffmpeg and deno programs in one folder, reports which are present and installs
 * them. An install runs three concurrent branches: yt-dlp goes to its own installer, while ffmpeg
 * and deno fetch a checksum list, stream the archive to a part file while hashing it, compare the
 * hash, unpack the one program under a temporary name and rename it into place. The manifest flag
 * is set last. The branches share the manifest file, so their changes go through one mutex. The
 * status check looks at the folder entries and not at the manifest.
 */
#include "application/tools/binary_manager.hpp"

#include "application/tools/http.hpp"
#include "application/tools/ytdlp_install.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/dispatcher.hpp"
#include "platform/store/durable_file.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <utility>

namespace fs = std::filesystem;

namespace tsn::tools {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::binary_manager";

// Follows symbolic links, so a link to a regular file counts; an unreadable or missing path gives
// false and does not throw.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// Any entry whose metadata can be read counts.
bool entry_exists(const fs::path& p) {
    // Looks at the entry itself without following it: a folder or a dangling link counts as
    // present, and a missing path sets the error code.
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

// Manifest read-change-write steps of concurrent branches never interleave.
std::mutex g_manifest_mu;

// Runs `change` on the current manifest and writes the result back, all under the mutex. The mutex
// is not recursive, so `change` must not call this again. If the manifest cannot be read, `change`
// is not run and nothing is written back.
template <class F>
Result<bool> update_manifest(F change) {
    std::lock_guard lock(g_manifest_mu);
    auto m = read_binary_manifest();
    if (!m) return Result<bool>::failure(m.error());
    change(*m);
    return write_binary_manifest(*m);
}

}  // namespace

// Decodes each sequence to its code point and then checks the range. Bytes C3 A9 give n = 2 and cp
// = 3, then (3 << 6) | 0x29 = 0xE9, which passes. An empty text is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The leading bits give the sequence length; 0 marks a byte that cannot start one, such as
        // a continuation byte.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, values above 0x10FFFF and surrogates. Bytes C0 80, for example,
        // decode to 0, which is below 0x80 and so must not take two bytes.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}


YtdlpInstallGate TOOL_INSTALL_LOCK;

// Takes a number and waits until it is served, which gives arrival order. The first caller gets
// ticket 0 while serving_ is 0 and passes at once. The mutex is released on return; what holds the
// gate is that serving_ stays put until the Guard is destroyed.
YtdlpInstallGate::Guard YtdlpInstallGate::lock() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
    return Guard(*this);
}

void YtdlpInstallGate::unlock() {
    {
        std::lock_guard lock(mu_);
        ++serving_;
    }
    // Wakes all waiters because just one of them has the ticket now served; waking a single thread
    // could pick another, which would go back to sleep and leave the gate idle.
    cv_.notify_all();
}

Result<fs::path> binaries_dir() {
    using R = Result<fs::path>;
    auto data = paths::app_data_dir();
    if (!data) return R::failure("Failed to get app data dir: neither XDG_DATA_HOME nor HOME is set");
    const fs::path dir = *data / "binaries";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return R::failure("Failed to create binaries dir: " + ec.message());
    return dir;
}

fs::path ytdlp_executable_path(const fs::path& dir, const YtdlpAssets& assets) {
    const fs::path onedir = dir / kYtdlpOnedir / assets.executable_name;
    // The onedir build wins when both builds are present. With neither, the onedir path is
    // returned, so callers get the place where the program is expected and must check that it
    // exists.
    if (is_file(onedir)) return onedir;
    const fs::path single = dir / assets.single_file_name;
    if (is_file(single)) return single;
    return onedir;
}

bool installed_ytdlp_layout(const fs::path& dir, const YtdlpAssets& assets) {
    if (!is_file(dir / assets.single_file_name)) return false;
    return !is_file(dir / kYtdlpOnedir / assets.executable_name);
}

// Creates the tools folder as a side effect, but does not check that the program is in it.
Result<fs::path> ffmpeg_path() {
    auto dir = binaries_dir();
    if (!dir) return dir;
    return ffmpeg_path(*dir);
}

std::string manifest_text(const BinaryManifest& m) {
    std::string version = "null";
    if (m.ytdlp_version) {
        // The version is quoted and escaped by the JSON helper, while an absent one stays the bare
        // word null.
        version.clear();
        json::append_string(version, *m.ytdlp_version);
    }
    return "{\n  \"ytdlp_version\": " + version + ",\n  \"ffmpeg_installed\": " + (m.ffmpeg_installed ? "true" : "false") +
           ",\n  \"deno_installed\": " + (m.deno_installed ? "true" : "false") + "\n}";
}

Result<BinaryManifest> parse_manifest(std::string_view text) { return records::from_text<BinaryManifest>(text); }

// A missing manifest reads as the defaults and is not created. A damaged one is copied aside and
// replaced with the defaults, so a read can also write. It takes no lock itself, which lets
// update_manifest call it with the mutex held.
Result<BinaryManifest> read_binary_manifest() {
    using R = Result<BinaryManifest>;
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    const fs::path path = *dir / "manifest.json";
    if (!entry_exists(path)) return BinaryManifest{};
    auto read = platform::read_file(path);
    if (!read.bytes) return R::failure("Failed to read manifest: " + read.error);
    const std::string text = std::move(*read.bytes);
    // Text that is not UTF-8 goes the same way as text that does not parse: both count as damage.
    // A failed file read returned earlier and leaves the manifest alone.
    auto parsed = is_valid_utf8(text) ? parse_manifest(text) : R::failure("stream did not contain valid UTF-8");
    if (parsed) return parsed;
    // A damaged manifest is kept aside and the tools start afresh: nothing counts as installed.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before 1970 gives a negative count, which is clamped to 0 before the
    // unsigned conversion.
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    // Returning here keeps the damaged file from being overwritten when no copy of it could be
    // made.
    if (auto kept = platform::keep_damaged_copy(path, text, ms))
        return R::failure("Failed to parse manifest: " + parsed.error() + " (it could not be kept aside: " + *kept + ")");
    TSN_WARN(kTarget, "The tools manifest was damaged ({}) and is kept aside; starting afresh", parsed.error());
    BinaryManifest fresh;
    if (auto written = write_binary_manifest(fresh); !written) return R::failure(written.error());
    return fresh;
}

Result<bool> write_binary_manifest(const BinaryManifest& manifest) {
    using R = Result<bool>;
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    if (auto error = platform::write_file_durably(*dir / "manifest.json", manifest_text(manifest)))
        return R::failure("Failed to write manifest: " + *error);
    return true;
}

// Presence is decided by the folder entries alone, so a program can count as installed while its
// manifest flag is false. Each call to binaries_dir creates the folder if needed, so a status
// check can create it too.
Result<BinariesStatus> check_binaries_status() {
    using R = Result<BinariesStatus>;
    BinariesStatus s;
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    s.ytdlp_installed = entry_exists(ytdlp_executable_path(*dir));
    dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    s.ffmpeg_installed = entry_exists(ffmpeg_path(*dir));
    dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    s.deno_installed = entry_exists(deno_path(*dir));
    s.all_installed = s.ytdlp_installed && s.ffmpeg_installed && s.deno_installed;
    return s;
}

namespace {

// The body piece by piece to `sink`, whose text stops the transfer with that failure.
Result<bool> download_pieces(lib::Emitter& emitter, const std::string& url, const std::string& label,
                             std::optional<std::uint64_t> limit,
                             const std::function<std::optional<std::string>(std::string_view)>& sink) {
    using R = Result<bool>;
    BinaryDownloadProgress progress{label, 0, std::nullopt, false};
    const std::string too_large = "The " + label + " download is too large";
    http::Hooks hooks;
    // Refuses a bad status or an oversized declared length before any of the body reaches the
    // sink. The length may be absent, so on_piece counts the bytes as well.
    hooks.on_headers = [&](int status, std::optional<std::uint64_t> length) -> std::optional<std::string> {
        if (status < 200 || status > 299) return "Download " + label + " failed with status: " + http::status_text(status);
        progress.total = length;
        if (limit && length && *length > *limit) return too_large;
        return std::nullopt;
    };
    hooks.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        progress.downloaded += piece.size();
        // Counted before the sink runs, so the piece that crosses the limit is not stored. With a
        // limit of 100, pieces of 60 and 40 pass, while 60 and 41 stop at the second.
        if (limit && progress.downloaded > *limit) return too_large;
        if (auto stop = sink(piece)) return stop;
        lib::emit_value(emitter, "binary-download-progress", progress);
        return std::nullopt;
    };
    const http::Outcome got = http::get(url, std::nullopt, hooks);
    // A text from one of the hooks is the more exact reason, so it is taken before the transfer's
    // own error.
    if (got.stopped) return R::failure(*got.stopped);
    if (got.error) {
        if (!got.sent) return R::failure("Failed to download " + label + ": " + *got.error);
        return R::failure("Stream error for " + label + ": " + *got.error);
    }
    // Reached on success only; a failed download sends no event with `done` set.
    progress.done = true;
    lib::emit_value(emitter, "binary-download-progress", progress);
    return true;
}

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7". install_program compares
// this text directly with the published checksum.
std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// Reads errno when called, so build the message before any clean-up call that could change it.
std::string os_error() { return std::strerror(errno); }

// Writes all of `bytes` to `fd`; false with errno set on failure.
bool write_all(int fd, const char* bytes, std::size_t n) {
    // A write may take fewer bytes than asked: if 6 of 10 are taken, the next round writes the
    // other 4. An interrupted call is repeated.
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Owns the descriptor; a negative one means there is nothing to close. Do not copy it, since both
// copies would close the same number.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Holds the whole body in memory; on failure the part received so far is dropped and only the
// error is returned.
Result<std::vector<std::uint8_t>> download_with_progress(lib::Emitter& emitter, const std::string& url,
                                                         const std::string& label, std::optional<std::uint64_t> limit) {
    using R = Result<std::vector<std::uint8_t>>;
    std::vector<std::uint8_t> buffer;
    auto done = download_pieces(emitter, url, label, limit, [&](std::string_view piece) -> std::optional<std::string> {
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        return std::nullopt;
    });
    if (!done) return R::failure(done.error());
    return buffer;
}

Result<DownloadedFile> download_to_file(lib::Emitter& emitter, const std::string& url, const std::string& label,
                                        std::uint64_t limit, const fs::path& dest) {
    using R = Result<DownloadedFile>;
    ::unlink(dest.c_str());
    // The old entry was unlinked just before, and O_EXCL makes the open fail if another has
    // appeared since, so the bytes go only into a file made by this call.
    FdCloser file{::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return R::failure("Failed to download " + label + ": " + dest.string() + ": " + os_error());
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    DownloadedFile out;
    auto done = download_pieces(emitter, url, label, limit, [&](std::string_view piece) -> std::optional<std::string> {
        if (!write_all(file.fd, piece.data(), piece.size()))
            return "Failed to download " + label + ": " + dest.string() + ": " + os_error();
        // Hashed and counted after the write succeeds, so the digest and size describe the bytes
        // handed to the file.
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
        out.size += piece.size();
        return std::nullopt;
    });
    // Closed by hand because close can report a late write error, which the destructor would
    // ignore. Swapping in -1 keeps the destructor from closing the number again.
    if (done && ::close(std::exchange(file.fd, -1)) != 0)
        done = Result<bool>::failure("Failed to download " + label + ": " + dest.string() + ": " + os_error());
    if (!done) {
        ::unlink(dest.c_str());
        return R::failure(done.error());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    out.sha256 = hex_of(digest, sizeof digest);
    return out;
}

// The URL builders add the slash after a base, so a base is given without one at its end.
ToolSources tool_sources() {
    using overrides::test_override_or;
    return ToolSources{test_override_or("TSN_TOOLS_API_BASE", "https://api.github.com"),
                       test_override_or("TSN_TOOLS_DOWNLOAD_BASE", "https://github.com"),
                       test_override_or("TSN_TOOLS_FFMPEG_OWNER", "BtbN"),
                       test_override_or("TSN_TOOLS_DENO_OWNER", "denoland")};
}

// Here "latest" is a release tag in the path, unlike the deno URL, where releases/latest/download
// is GitHub's redirect to the newest release.
std::string ffmpeg_archive_url(const ToolSources& s) {
    return s.download_base + "/" + s.ffmpeg_owner + "/FFmpeg-Builds/releases/download/latest/" + std::string(kFfmpegArchive);
}
std::string ffmpeg_checksums_url(const ToolSources& s) {
    return s.download_base + "/" + s.ffmpeg_owner + "/FFmpeg-Builds/releases/download/latest/checksums.sha256";
}
std::string deno_archive_url(const ToolSources& s) {
    return s.download_base + "/" + s.deno_owner + "/deno/releases/latest/download/" + std::string(kDenoArchive);
}
std::string deno_checksums_url(const ToolSources& s) { return deno_archive_url(s) + ".sha256sum"; }

// Walks the entries in order until one matches tool.entry exactly, copies it to a temporary file
// and renames that over `dest`. Entries after the match are not looked at. Until the rename, an
// older program at `dest` stays as it was.
Result<bool> install_program_from_archive(const fs::path& archive, const fs::path& dest, const ToolArchive& tool,
                                          const ArchiveLimits& limits) {
    using R = Result<bool>;
    const std::string name(tool.label);
    const std::string too_large = "The " + name + " archive is too large once unpacked";
    struct archive* a = archive_read_new();
    struct Close {
        struct archive* a;
        ~Close() { archive_read_free(a); }
    } close{a};
    // Just the expected format is enabled, so a file of another kind fails to open or at its first
    // header.
    if (tool.zip) {
        archive_read_support_format_zip_seekable(a);
    } else {
        archive_read_support_format_tar(a);
        archive_read_support_filter_xz(a);
    }
    const auto reader_error = [&](const char* fallback) {
        const char* e = archive_error_string(a);
        return std::string(e ? e : fallback);
    };
    if (archive_read_open_filename(a, archive.c_str(), 65536) != ARCHIVE_OK)
        return R::failure("Failed to open " + name + " ZIP: " + reader_error("unreadable archive"));
    std::size_t entries = 0;
    std::uint64_t passed = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN && entries == 0)  // not an archive of the published form
            return R::failure("Failed to open " + name + " ZIP: " + reader_error("unreadable archive"));
        // libarchive's codes fall with severity, so a mere warning is not below ARCHIVE_WARN and
        // the entry is still used.
        if (rc < ARCHIVE_WARN) return R::failure("ZIP entry error: " + reader_error("unreadable entry"));
        // Counts before comparing: with a limit of 4096, entry 4096 is accepted and the next one
        // fails.
        if (++entries > limits.entries) return R::failure("The " + name + " archive holds too many files");
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) return R::failure("ZIP entry name error: the name cannot be read");
        // An unset or negative size counts as 0; the copy loop below enforces the real limit for
        // the program itself.
        const std::uint64_t declared =
            archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
        std::string_view entry_name(raw);
        while (!entry_name.empty() && entry_name.back() == '/') entry_name.remove_suffix(1);  // a folder's name
        if (entry_name != tool.entry) {
            // Skipped entries add up their declared sizes, which bounds the work spent on reaching
            // the program. The default limit is 4 * 536870912 = 2147483648 bytes.
            passed += declared;
            if (passed > limits.passed) return R::failure(too_large);
            continue;
        }
        // A tar hard link can carry the regular file type, so the link names are checked besides
        // the type.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return R::failure("The " + name + " archive holds " + name + " as a link or folder, not a file");
        if (declared > limits.bytes) return R::failure(too_large);

        // The temporary file sits beside `dest`, "deno.tmp" for "deno", so the rename stays within
        // one file system and replaces the old program in one step.
        fs::path tmp = dest;
        tmp.replace_extension("tmp");
        ::unlink(tmp.c_str());
        FdCloser out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
        if (out.fd < 0) return R::failure("Failed to write temp file: " + os_error());
        // The message is already built when the unlink runs, so the clean-up cannot change the
        // errno it reports.
        const auto fail = [&](std::string text) {
            ::unlink(tmp.c_str());
            return R::failure(std::move(text));
        };
        // The declared size is not trusted: at most one byte past the limit is read.
        std::vector<char> buf(65536);
        std::uint64_t copied = 0;
        for (;;) {
            // Never 0, as `copied` is at most the limit here; a zero-length read would look like
            // the end of the data. With a limit of 10 and 10 bytes copied, room is 1: one more
            // byte means too large, none means an exact fit.
            const std::uint64_t room = limits.bytes + 1 - copied;
            const la_ssize_t got = archive_read_data(a, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), room)));
            if (got < 0) return fail("Failed to read " + name + " from ZIP: " + reader_error("damaged data"));
            if (got == 0) break;
            copied += static_cast<std::uint64_t>(got);
            if (copied > limits.bytes) return fail(too_large);
            if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(got))) return fail("Failed to write temp file: " + os_error());
        }
        // The data is flushed before the rename, so that after a crash the final name does not
        // point to contents that never reached the disk.
        if (::fsync(out.fd) != 0 || ::close(std::exchange(out.fd, -1)) != 0) return fail("Failed to write temp file: " + os_error());
        std::error_code ec;
        fs::rename(tmp, dest, ec);
        if (ec) return R::failure("Failed to rename temp file: " + ec.message());
        return true;
    }
    return R::failure(name + " binary not found in ZIP archive");
}

namespace {

// Downloads one of ffmpeg and deno to a file beside its program, checks it against its published
// list and installs the program from it.
std::optional<std::string> install_program(lib::Emitter& emitter, const ToolArchive& tool, const std::string& url,
                                           const std::string& checksums_url, bool BinaryManifest::*flag) {
    const std::string name(tool.label);
    auto dir = binaries_dir();
    if (!dir) return dir.error();
    const fs::path dest = *dir / tool.label;
    TSN_INFO_F(kTarget, (log::Fields{{"url", url}, {"dest", dest.string()}}), "Downloading {}", name);
    // The list comes first, so an archive that is not listed fails before the large download
    // starts.
    auto sums = fetch_checksum_list(checksums_url, name);
    if (!sums) return sums.error();
    const auto published = find_checksum_for_asset(*sums, tool.archive_name);
    if (!published) return std::string(tool.archive_name) + " is not listed in the " + name + " checksums";
    // Named after the archive, so the ffmpeg and deno branches do not collide in the shared
    // folder.
    const fs::path archive = *dir / (std::string(tool.archive_name) + ".part");
    // Removes the part file on every return from here on, success included. It refers to
    // `archive`, which is declared earlier and therefore outlives it.
    struct Remove {
        const fs::path& p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{archive};
    auto got = download_to_file(emitter, url, name, kToolDownloadLimit, archive);
    if (!got) return got.error();
    // Checked before unpacking, so an archive with the wrong hash is never opened by the
    // extractor.
    if (got->sha256 != *published) return "The downloaded " + name + " does not match its published checksum";
    if (auto done = install_program_from_archive(archive, dest, tool); !done) return done.error();
    // The flag is set only once the program is in place. The member pointer picks the field, and
    // the mutex keeps the other branch's flag from being lost.
    if (auto m = update_manifest([&](BinaryManifest& m) { m.*flag = true; }); !m) return m.error();
    TSN_INFO(kTarget, "{} downloaded successfully", name);
    return std::nullopt;
}

// Turns the installer's result into the form the branches share: a failure text, or nothing on
// success.
std::optional<std::string> ytdlp_branch(const lib::AppHandle& app) {
    auto done = install_ytdlp_unless_done(app);
    if (!done) return done.error();
    return std::nullopt;
}

}  // namespace

// Changes the version alone; both installed flags are read afresh under the mutex and written back
// as they were.
Result<bool> record_ytdlp_version(const std::string& version) {
    return update_manifest([&](BinaryManifest& m) { m.ytdlp_version = version; });
}

ToolSetOutcome install_all_binaries(const lib::AppHandle& app) {
    const ToolSources s = tool_sources();
    lib::Emitter& emitter = app.emitter();
    // Each branch gets its own thread. The lambdas refer to locals of this function, which is
    // sound because it waits for all three before returning.
    auto ytdlp = std::async(std::launch::async, [&] { return ytdlp_branch(app); });
    auto ffmpeg = std::async(std::launch::async, [&] {
        return install_program(emitter, kFfmpegRelease, ffmpeg_archive_url(s), ffmpeg_checksums_url(s),
                               &BinaryManifest::ffmpeg_installed);
    });
    auto deno = std::async(std::launch::async, [&] {
        return install_program(emitter, kDenoRelease, deno_archive_url(s), deno_checksums_url(s),
                               &BinaryManifest::deno_installed);
    });
    ToolSetOutcome o;
    // A failure in one branch does not stop the others; each outcome is collected on its own.
    o.ytdlp = ytdlp.get();
    o.ffmpeg = ffmpeg.get();
    o.deno = deno.get();
    return o;
}

void register_binaries_commands(lib::Registry& r) {
    r.add("check_binaries_status", [](lib::Call&) -> lib::Reply {
        auto s = check_binaries_status();
        if (!s) return lib::fail(s.error());
        return lib::ok(*s);
    });
    r.add("install_binaries", [](lib::Call& call) -> lib::Reply {
        const ToolSetOutcome o = install_all_binaries(call.app());
        // One failure is reported, the first in the order yt-dlp, ffmpeg, deno, even when several
        // branches failed. Programs that did install stay installed.
        if (o.ytdlp) return lib::fail(*o.ytdlp);
        if (o.ffmpeg) return lib::fail(*o.ffmpeg);
        if (o.deno) return lib::fail(*o.deno);
        return lib::ok();
    });
}

}  // namespace tsn::tools
