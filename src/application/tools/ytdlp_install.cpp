/*
 * Installs the folder build of yt-dlp from its GitHub releases and tells whether a newer one
 * exists. install_ytdlp finds the release tag, fetches the checksum list and the archive, compares
 * the SHA-256 in memory, and only then lets install_ytdlp_onedir unpack into a staging folder and
 * rename it into place. The manifest is written last. Installs and the start-up clean-up share one
 * folder, so they run under TOOL_INSTALL_LOCK, whose install counter lets a waiting caller see
 * that another one has done the work. The start-up task cleans up, replaces a single-file install,
 * then announces an update.
 */
#include "application/tools/ytdlp_install.hpp"

#include "application/tools/http.hpp"
#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace tsn::records {
// Maps the JSON key tag_name to the one field listed here. The specialization has to be declared
// before parse_github_release, which reads the record type.
template <>
struct Record<tools::GitHubRelease> {
    static constexpr std::string_view name = "GitHubRelease";
    static auto fields() { return std::make_tuple(required("tag_name", &tools::GitHubRelease::tag_name)); }
};
}  // namespace tsn::records

namespace tsn::tools {

namespace {

constexpr const char* kInstallTarget = "tessarindo_lib::application::ytdlp_install";
constexpr const char* kManagerTarget = "tessarindo_lib::application::binary_manager";
constexpr const char* kLibTarget = "tessarindo_lib";
constexpr std::uint64_t kChecksumsLimit = 65536;

// Follows links, and answers false for a missing path or one that cannot be read instead of
// throwing.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string new_id() {
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    // Sets the version and variant bits of a random (version 4) UUID: a byte 0xAB becomes 0x4B
    // here, and 0xFF becomes 0xBF in the next step. The result is 32 hex digits without dashes,
    // used to give staging and moved-aside folders names that do not clash.
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// Best-effort removal for failure paths: its own error is dropped, so the caller can report the
// one that led here.
void remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Unsafe: empty, NUL, colon, backslash, leading slash, or an empty, "." or ".." piece.
std::optional<fs::path> safe_relative(std::string_view name) {
    // Backslash and colon are refused up front, which leaves '/' as the only separator the loop
    // below has to split on.
    if (name.empty() || name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.front() == '/')
        return std::nullopt;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view piece = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        // "a/b" yields the pieces "a" and "b". "a//b" fails on its empty middle piece and "a/../b"
        // on "..", so a result cannot climb out of the folder it is joined to.
        if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
        out /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Owns a libcurl-independent libarchive handle over bytes held in memory. The bytes are not
// copied, so the vector must outlive the reader, and the reader must not be copied because its
// destructor frees the handle. Check ok before reading entries.
struct ArchiveReader {
    struct archive* a = archive_read_new();
    explicit ArchiveReader(const std::vector<std::uint8_t>& bytes) {
        archive_read_support_format_zip_seekable(a);
        ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
    }
    ~ArchiveReader() { archive_read_free(a); }
    std::string error() const {
        const char* e = archive_error_string(a);
        // libarchive may have no text to give, and a std::string cannot be built from a null
        // pointer.
        return e ? e : "unreadable archive";
    }
    bool ok = false;
};

}  // namespace

Result<GitHubRelease> parse_github_release(std::string_view body) { return records::from_text<GitHubRelease>(body); }

// The hooks write into the local body by reference, which works because http::get returns only
// when the transfer is over. A stop text is already a full message and is passed on as it is,
// while a client error gets a prefix.
Result<GitHubRelease> fetch_latest_ytdlp_release() {
    using R = Result<GitHubRelease>;
    std::string body;
    http::Hooks hooks;
    hooks.on_headers = [](int status, std::optional<std::uint64_t>) -> std::optional<std::string> {
        if (status >= 400 && status <= 599)
            return "Failed to check yt-dlp update: HTTP status " + http::status_text(status);
        return std::nullopt;
    };
    hooks.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        body.append(piece);
        return std::nullopt;
    };
    const std::string url = tool_sources().api_base + "/repos/yt-dlp/yt-dlp/releases/latest";
    // The GitHub API refuses requests that carry no User-Agent header, so one is given here.
    const http::Outcome got = http::get(url, std::string("tessarindo"), hooks);
    if (got.stopped) return R::failure(*got.stopped);
    if (got.error) return R::failure("Failed to check yt-dlp update: " + *got.error);
    auto release = parse_github_release(body);
    if (!release) return R::failure("Failed to parse GitHub release: " + release.error());
    return release;
}

// Accepts 1 to 32 digits and dots, with no dot at either end and no two in a row: "1.2.3" passes,
// while "v1", ".1" and "1..2" do not. The tag becomes part of a download path, so a slash or any
// other URL character must not get through.
bool is_valid_release_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 32) return false;
    for (char c : tag)
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    if (tag.front() == '.' || tag.back() == '.') return false;
    return tag.find("..") == std::string_view::npos;
}

// With the tag "1.2" the path ends in releases/download/1.2/ and the file name. A missing or
// refused tag silently gives releases/latest/download/ instead.
std::string ytdlp_release_file_url(const std::optional<std::string>& tag, std::string_view file_name) {
    const std::string base = tool_sources().download_base;
    if (tag && is_valid_release_tag(*tag))
        return base + "/yt-dlp/yt-dlp/releases/download/" + *tag + "/" + std::string(file_name);
    return base + "/yt-dlp/yt-dlp/releases/latest/download/" + std::string(file_name);
}

Result<std::string> fetch_checksum_list(const std::string& url, const std::string& label) {
    using R = Result<std::string>;
    const std::string too_large = "The " + label + " checksums file is too large";
    std::string body;
    http::Hooks hooks;
    hooks.on_headers = [&](int status, std::optional<std::uint64_t> length) -> std::optional<std::string> {
        if (status < 200 || status > 299)
            return "Download of the " + label + " checksums failed with status: " + http::status_text(status);
        // Refuses early when the declared length is too big. The length may be absent, so the
        // piece hook also counts what really arrives.
        if (length && *length > kChecksumsLimit) return too_large;
        return std::nullopt;
    };
    hooks.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        // Checked before appending, so body never grows past the limit: 65000 bytes held plus a
        // piece of 1000 makes 66000, which is over 65536 and stops the transfer.
        if (body.size() + piece.size() > kChecksumsLimit) return too_large;
        body.append(piece);
        return std::nullopt;
    };
    const http::Outcome got = http::get(url, std::nullopt, hooks);
    if (got.stopped) return R::failure(*got.stopped);
    if (got.error) return R::failure("Failed to download the " + label + " checksums: " + *got.error);
    if (!is_valid_utf8(body)) return R::failure("Invalid " + label + " checksums file");
    return body;
}

// Pass the same tag as for the archive, so that the list and the archive come from one release.
Result<std::string> fetch_ytdlp_checksums(const std::optional<std::string>& tag) {
    return fetch_checksum_list(ytdlp_release_file_url(tag, "SHA2-256SUMS"), "yt-dlp");
}

// Reads lines made of a hash, white space and a file name, and returns the hash of the first line
// that fits, in lower case. Lines that do not fit are skipped, so an unlisted file and an empty
// list both give nullopt.
std::optional<std::string> find_checksum_for_asset(std::string_view text, std::string_view file_name) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        // After a last line without a newline, start is put one past the size to end the loop: for
        // 10 characters it becomes 11, and 11 <= 10 is false.
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        line = trim(line);
        std::size_t cut = 0;
        while (cut < line.size() && !is_space(static_cast<unsigned char>(line[cut]))) ++cut;
        // No white space in the line means there is no file name; blank lines end here too.
        if (cut == line.size()) continue;
        const std::string_view hash = line.substr(0, cut);
        std::string_view name = trim(line.substr(cut));
        // Checksum tools put a '*' before the name of a file read in binary mode; it is not part
        // of the name.
        if (!name.empty() && name.front() == '*') name.remove_prefix(1);
        if (hash.size() != 64 || name != file_name) continue;
        bool hex = true;
        for (char c : hash) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (!hex) continue;
        std::string lower(hash);
        // sha256_hex writes lower case and the later comparison is exact, so a list in upper case
        // must be lowered.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }
    return std::nullopt;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    std::string out;
    // Two digits per byte keep leading zeros, so 0x0A gives "0a" and the text is always 64
    // characters long.
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// Expects published in lower case, as find_checksum_for_asset returns it. A mismatch is a failure,
// not a false value, so callers need only test the result.
Result<bool> verify_ytdlp_checksum(const std::vector<std::uint8_t>& bytes, std::string_view published) {
    if (sha256_hex(bytes) != published)
        return Result<bool>::failure("The downloaded yt-dlp does not match its published checksum");
    return true;
}

// Goes through the archive twice: once to count the entries, then again to write them. A failure
// in the second pass leaves partial files in dest, and the caller has to remove them, as
// install_ytdlp_onedir does.
Result<bool> extract_ytdlp_archive(const std::vector<std::uint8_t>& bytes, const fs::path& dest,
                                   std::string_view executable_name, const ArchiveLimits& limits) {
    using R = Result<bool>;
    {
        // Counting first means an archive with too many entries is refused before anything is
        // written. Folders count as entries too. A libarchive reader moves forward only, hence the
        // second reader below.
        ArchiveReader count(bytes);
        if (!count.ok) return R::failure("Failed to open the yt-dlp archive: " + count.error());
        std::size_t entries = 0;
        struct archive_entry* e = nullptr;
        int rc;
        while ((rc = archive_read_next_header(count.a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN)
            if (++entries > limits.entries) return R::failure("The yt-dlp archive holds too many files");
        if (rc != ARCHIVE_EOF) return R::failure("Failed to read the yt-dlp archive: " + count.error());
    }
    ArchiveReader reader(bytes);
    if (!reader.ok) return R::failure("Failed to open the yt-dlp archive: " + reader.error());
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return R::failure("Failed to create the yt-dlp folder: " + ec.message());
    std::uint64_t total = 0;
    std::vector<char> buf(65536);
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // The libarchive codes for failed and fatal lie below ARCHIVE_WARN, so an entry that only
        // carries a warning is still unpacked.
        if (rc < ARCHIVE_WARN) return R::failure("Failed to read the yt-dlp archive: " + reader.error());
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        // An entry without a name becomes an empty string, which safe_relative refuses; that is
        // also why name.back() below has a character to read.
        const std::string name = raw ? raw : "";
        const auto rel = safe_relative(name);
        if (!rel) return R::failure("Unsafe path in the yt-dlp archive: " + name);
        // Compares the file type bits: a regular file's mode 0x81A4 masks to 0x8000 and passes,
        // while a link's 0xA1FF masks to 0xA000 and is refused. A link in dest could lead a later
        // entry to a place outside it.
        if ((archive_entry_mode(entry) & 0xA000) == 0xA000 || archive_entry_filetype(entry) == AE_IFLNK)
            return R::failure("Unexpected link in the yt-dlp archive: " + name);
        const fs::path out_path = dest / *rel;
        if (name.back() == '/' || archive_entry_filetype(entry) == AE_IFDIR) {
            fs::create_directories(out_path, ec);
            if (ec) return R::failure("Failed to create a yt-dlp folder: " + ec.message());
            continue;
        }
        // An archive need not list a folder before the files in it, so the parent is created here.
        fs::create_directories(out_path.parent_path(), ec);
        if (ec) return R::failure("Failed to create a yt-dlp folder: " + ec.message());
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        if (!out) return R::failure("Failed to write a yt-dlp file: " + std::string(std::strerror(errno)));
        // total never exceeds limits.bytes, because an entry that goes over its budget ends the
        // function; the subtraction therefore cannot wrap.
        const std::uint64_t budget = limits.bytes - total;
        std::uint64_t copied = 0;
        for (;;) {
            // Asks for one byte more than the budget, to tell a full budget from an exceeded one.
            // With 100 allowed and 60 used, the budget is 40 and the first read asks for 41.
            // Getting 41 fails the check after the loop; getting 40 leads to a read of 1 that
            // returns 0, and the entry is accepted.
            const std::uint64_t want = std::min<std::uint64_t>(buf.size(), budget + 1 - copied);
            if (want == 0) break;
            const la_ssize_t got = archive_read_data(reader.a, buf.data(), static_cast<std::size_t>(want));
            if (got < 0) return R::failure("Failed to unpack yt-dlp: " + reader.error());
            if (got == 0) break;
            out.write(buf.data(), got);
            if (!out) return R::failure("Failed to unpack yt-dlp: " + std::string(std::strerror(errno)));
            copied += static_cast<std::uint64_t>(got);
        }
        if (copied > budget) return R::failure("The yt-dlp archive is too large once unpacked");
        // Closing flushes the stream's buffer, so a full disk may show up only at this point.
        out.close();
        if (!out) return R::failure("Failed to unpack yt-dlp: " + std::string(std::strerror(errno)));
        total += copied;
    }
    const fs::path program = dest / executable_name;
    if (!is_file(program)) return R::failure(std::string(executable_name) + " is missing from the yt-dlp archive");
    // The archive's own modes are not applied; the program must still be executable here.
    fs::permissions(program, fs::perms(0755), ec);
    return true;
}

// Tries up to six times and doubles the wait after each failure but the last. The waits add up to
// 31 times first_wait: starting at 100 ms, that is 3.1 s. Returns the last error, or an empty code
// on success.
std::error_code rename_with_retries(const fs::path& from, const fs::path& to, std::chrono::milliseconds first_wait) {
    std::error_code ec;
    auto wait = first_wait;
    for (int attempt = 1; attempt <= 6; ++attempt) {
        fs::rename(from, to, ec);
        if (!ec || attempt == 6) break;
        std::this_thread::sleep_for(wait);
        wait *= 2;
    }
    return ec;
}

void remove_ytdlp_leftovers(const fs::path& dir, const YtdlpAssets& assets) {
    // The single file is deleted only when the folder build's program is there, so this step does
    // not take away the only yt-dlp.
    if (!is_file(dir / kYtdlpOnedir / assets.executable_name)) return;
    fs::path single = dir / assets.single_file_name;
    fs::path tmp = single;
    // Replaces an extension or adds one: "tool.exe" and "tool" both give "tool.tmp".
    tmp.replace_extension("tmp");
    for (const fs::path& p : {single, tmp}) {
        if (!is_file(p)) continue;
        std::error_code ec;
        fs::remove(p, ec);
        if (ec) TSN_WARN_F(kInstallTarget, (log::Fields{log::display("error", ec.message())}), "Failed to remove the single-file yt-dlp");
    }
}

void remove_stale_ytdlp_dirs(const fs::path& dir, const std::vector<std::string_view>& prefixes) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The installed folder is kept even if its name begins with one of the prefixes.
        if (name == kYtdlpOnedir) continue;
        for (std::string_view prefix : prefixes) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (name.rfind(prefix, 0) != 0) continue;
            std::error_code rm;
            fs::remove_all(it->path(), rm);
            if (rm)
                TSN_DEBUG_F(kInstallTarget, (log::Fields{log::display("error", rm.message()), {"folder", name}}),
                            "Failed to remove a yt-dlp leftover");
            break;
        }
    }
}

// Call it with TOOL_INSTALL_LOCK held: the staging and moved-aside folders of a running install
// carry these same prefixes and would be deleted under it.
void clean_up_ytdlp_folder(const fs::path& dir) {
    remove_stale_ytdlp_dirs(dir, {kStagingPrefix, kOldPrefix});
    remove_ytdlp_leftovers(dir, kYtdlpAssets);
}

// Unpacks beside the target and swaps by renaming, so a failed unpack leaves the installed copy
// untouched. The caller must hold TOOL_INSTALL_LOCK, since the sweep at the start removes every
// staging folder, including one another install is filling.
Result<fs::path> install_ytdlp_onedir(const fs::path& dir, const std::vector<std::uint8_t>& archive,
                                      const YtdlpAssets& assets) {
    using R = Result<fs::path>;
    remove_stale_ytdlp_dirs(dir, {kStagingPrefix});
    // Staging lies in the same folder as the target, which lets a plain rename move it into place.
    const fs::path staging = dir / (std::string(kStagingPrefix) + new_id());
    if (auto done = extract_ytdlp_archive(archive, staging, assets.executable_name); !done) {
        remove_tree(staging);
        return R::failure(done.error());
    }
    const fs::path target = dir / kYtdlpOnedir;
    const fs::path old = dir / (std::string(kOldPrefix) + new_id());
    std::error_code probe;
    bool moved_aside = false;
    (void)fs::symlink_status(target, probe);
    // No error means that something stands at the target, even a dangling link, since
    // symlink_status does not follow links. It has to be moved away first, because a folder cannot
    // be renamed over one that is not empty.
    if (!probe) {
        if (auto ec = rename_with_retries(target, old)) {
            remove_tree(staging);
            return R::failure("Failed to replace the installed yt-dlp: " + ec.message());
        }
        moved_aside = true;
    }
    if (auto ec = rename_with_retries(staging, target)) {
        // Puts the former install back, so a failed swap does not leave the target empty.
        if (moved_aside) rename_with_retries(old, target);
        remove_tree(staging);
        return R::failure("Failed to install yt-dlp: " + ec.message());
    }
    // The moved-aside folder is not deleted here; clean_up_ytdlp_folder removes it at a later
    // start.
    remove_ytdlp_leftovers(dir, assets);
    return target / assets.executable_name;
}

// Does the whole install without taking TOOL_INSTALL_LOCK or counting it; both are left to the
// caller. A failed release lookup is only logged, because the tag-less URLs still lead to the
// newest release.
Result<bool> install_ytdlp(const lib::AppHandle& app) {
    using R = Result<bool>;
    std::optional<std::string> tag;
    if (auto release = fetch_latest_ytdlp_release(); !release)
        TSN_WARN_F(kManagerTarget, (log::Fields{log::display("error", release.error())}),
                   "yt-dlp release tag unknown, using the latest download");
    else if (is_valid_release_tag(release->tag_name))
        tag = release->tag_name;
    const std::string archive_name(kYtdlpAssets.archive_name);
    const std::string url = ytdlp_release_file_url(tag, archive_name);
    TSN_INFO_F(kManagerTarget, (log::Fields{{"url", url}}), "Downloading yt-dlp");
    // The small list comes before the large archive, so an archive that is not listed fails before
    // its download begins.
    auto sums = fetch_ytdlp_checksums(tag);
    if (!sums) return R::failure(sums.error());
    const auto published = find_checksum_for_asset(*sums, archive_name);
    if (!published) return R::failure(archive_name + " is not listed in the yt-dlp checksums");
    auto bytes = download_with_progress(app.emitter(), url, "yt-dlp", kYtdlpDownloadLimit);
    if (!bytes) return R::failure(bytes.error());
    // The bytes are compared before anything touches the disk.
    if (auto ok = verify_ytdlp_checksum(*bytes, *published); !ok) return R::failure(ok.error());
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    // Only a starting value: it is either replaced by the task's result or dropped when the task
    // throws.
    Result<fs::path> installed = Result<fs::path>::failure("");
    try {
        const std::vector<std::uint8_t>& archive = *bytes;
        // The lambda borrows local variables, which holds because get() waits for the task before
        // they go out of scope.
        installed = app.runtime().blocking([&] { return install_ytdlp_onedir(*dir, archive, kYtdlpAssets); }).get();
    } catch (const std::exception& e) {
        return R::failure(std::string("yt-dlp install task failed: ") + e.what());
    }
    if (!installed) return R::failure(installed.error());
    // Written only once the new folder is in place. Without a known tag it records "latest", which
    // equals no numeric tag, so the next ytdlp_update_status will offer an update.
    if (auto m = record_ytdlp_version(tag.value_or("latest")); !m) return R::failure(m.error());
    TSN_INFO_F(kManagerTarget, (log::Fields{{"dest", installed->string()}}), "yt-dlp installed successfully");
    return true;
}

Result<bool> install_ytdlp_unless_done(const lib::AppHandle& app) {
    // The counter must be read before waiting for the lock. If two callers both see 3 and the
    // first installs, the counter becomes 4, and the second finds 4 != 3 and returns without
    // downloading again. If the first fails, the counter stays at 3 and the second tries for
    // itself.
    const std::uint64_t seen = TOOL_INSTALL_LOCK.installs();
    auto guard = TOOL_INSTALL_LOCK.lock();
    if (TOOL_INSTALL_LOCK.installs() != seen) return true;
    auto done = install_ytdlp(app);
    if (done) TOOL_INSTALL_LOCK.count_install();
    return done;
}

// A success holds either the tag to offer or an empty optional for nothing to do. With no version
// in the manifest it answers empty without asking the network.
Result<std::optional<std::string>> ytdlp_update_status() {
    using R = Result<std::optional<std::string>>;
    auto manifest = read_binary_manifest();
    if (!manifest) return R::failure(manifest.error());
    if (!manifest->ytdlp_version) return std::optional<std::string>();
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    const bool single_file = installed_ytdlp_layout(*dir, kYtdlpAssets);
    auto release = fetch_latest_ytdlp_release();
    if (!release) return R::failure(release.error());
    // A single-file install is offered the release even when its version is the same, so that the
    // update replaces it with the folder build.
    if (*manifest->ytdlp_version != release->tag_name || single_file) return std::optional<std::string>(release->tag_name);
    return std::optional<std::string>();
}

void ytdlp_startup_task(const lib::AppHandle& app) { ytdlp_startup_task(app, std::chrono::seconds(5)); }

// Sleeps and waits on the calling thread, so it belongs on a long-running task. The steps are
// independent: a failed clean-up or migration is logged and the next step still runs.
void ytdlp_startup_task(const lib::AppHandle& app, std::chrono::milliseconds first_wait) {
    std::this_thread::sleep_for(first_wait);

    std::optional<std::string> cleanup_error;
    if (auto dir = binaries_dir(); !dir) {
        cleanup_error = dir.error();
    } else {
        // Held until the clean-up has finished, so that it cannot delete the folders of an install
        // in progress.
        auto guard = TOOL_INSTALL_LOCK.lock();
        try {
            app.runtime().blocking([d = *dir] { clean_up_ytdlp_folder(d); }).get();
        } catch (const std::exception& e) {
            cleanup_error = std::string("yt-dlp clean-up task failed: ") + e.what();
        }
    }
    if (cleanup_error)
        TSN_DEBUG_F(kLibTarget, (log::Fields{log::display("error", *cleanup_error)}), "yt-dlp clean-up failed (non-critical)");

    {
        auto guard = TOOL_INSTALL_LOCK.lock();
        // The layout is read under the lock, since another install may have replaced the single
        // file after the clean-up released it.
        if (auto dir = binaries_dir(); dir && installed_ytdlp_layout(*dir, kYtdlpAssets)) {
            if (auto done = install_ytdlp(app); done) {
                // Lets callers already waiting in install_ytdlp_unless_done see that the work is
                // done. install_ytdlp is called directly above because this scope holds the lock
                // itself.
                TOOL_INSTALL_LOCK.count_install();
                TSN_INFO(kLibTarget, "Replaced the single-file yt-dlp with the onedir build");
            } else {
                TSN_WARN_F(kLibTarget, (log::Fields{log::display("error", done.error())}),
                           "yt-dlp migration failed (retried at next launch)");
            }
        }
    }

    // Nothing to bring up to date when there is no yt-dlp (a manifest may outlive the files).
    if (auto present = check_binaries_status(); present && !present->ytdlp_installed) {
        TSN_INFO(kLibTarget, "yt-dlp is not installed: the web import installs it when it is first needed");
        return;
    }
    // Also reached when check_binaries_status fails; only a clear answer that yt-dlp is absent
    // ends the task early. The lock is free during this network request.
    auto status = ytdlp_update_status();
    if (!status) {
        TSN_DEBUG_F(kLibTarget, (log::Fields{log::display("error", status.error())}), "yt-dlp update check failed (non-critical)");
    } else if (!*status) {
        TSN_DEBUG(kLibTarget, "yt-dlp is up to date");
    } else {
        TSN_INFO_F(kLibTarget, (log::Fields{{"version", **status}}), "yt-dlp update available");
        lib::emit_value(app.emitter(), "ytdlp-update-available", **status);
    }
}

void start_startup_tools_task(const lib::AppHandle& app) {
    // Captures app by value because the task goes on after this function has returned.
    app.runtime().spawn_long([app] { ytdlp_startup_task(app); });
}

void register_ytdlp_commands(lib::Registry& r) {
    r.add("check_ytdlp_update", [](lib::Call&) -> lib::Reply {
        auto status = ytdlp_update_status();
        if (!status) return lib::fail(status.error());
        return lib::ok(*status);
    });
    // Goes through the counting install, so update requests that overlap share one successful
    // download.
    r.add("update_ytdlp", [](lib::Call& call) -> lib::Reply {
        auto done = install_ytdlp_unless_done(call.app());
        if (!done) return lib::fail(done.error());
        return lib::ok();
    });
}

}  // namespace tsn::tools
