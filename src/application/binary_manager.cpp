/*
 * Installs ffmpeg and deno into the "binaries" folder of the application data, starts the yt-dlp
 * installation beside them and keeps a small JSON manifest of what is there. For ffmpeg and deno
 * the steps are: checksum list, download into memory, hash comparison, unpacking of one program,
 * rename into place, manifest flag. The three installations run on threads of their own and share
 * the manifest, so its updates go through one mutex. Failures travel back as text, and the two
 * registered commands turn that text into a failed reply.
 */
#include "application/binary_manager.hpp"

#include "application/tool_http.hpp"
#include "application/ytdlp_install.hpp"
#include "infrastructure/log.hpp"
#include "infrastructure/paths.hpp"
#include "lib/dispatcher.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

namespace fs = std::filesystem;

namespace tsn::tools {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::binary_manager";

// Follows links, so a link to a regular file counts. When the status cannot be read the type is
// neither file nor folder and the answer is false, without an exception.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

// Any entry whose metadata can be read counts.
bool entry_exists(const fs::path& p) {
    // symlink_status looks at the link itself, so a link whose target is gone still exists here,
    // while is_file would say no.
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
}

// A variable that is set but empty counts as unset, so the fallback also replaces "".
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

// Manifest read-change-write steps of concurrent branches never interleave.
std::mutex g_manifest_mu;

// Holds the mutex over the whole read, change and write. Otherwise the ffmpeg and deno branches
// could both read false/false, and the later write would put the other's flag back to false. A
// manifest that cannot be read ends the update before anything is written. The change callback
// must not call update_manifest itself, because std::mutex is not recursive.
template <class F>
Result<bool> update_manifest(F change) {
    std::lock_guard lock(g_manifest_mu);
    auto m = read_binary_manifest();
    if (!m) return Result<bool>::failure(m.error());
    change(*m);
    return write_binary_manifest(*m);
}

}  // namespace

// Decodes one sequence at a time and checks the resulting code point. The bytes E2 82 AC give n =
// 3, start with cp = 2 and end at 0x20AC, which is accepted. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the length. A stray continuation byte such as 0x80
        // matches no pattern, gets 0 and is refused, as is a sequence that runs past the end of
        // the text.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80 decodes to 0, below
        // the 0x80 a two-byte form must reach; ED A0 80 decodes to 0xD800, a surrogate.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}


YtdlpInstallGate TOOL_INSTALL_LOCK;

// Serves callers in order of arrival: each takes a number and sleeps until serving_ reaches it.
// The wait gives up mu_ while it sleeps, so others can still draw numbers or call unlock. Every
// turn taken must end in exactly one unlock, or the numbers behind it never come up.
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
    // Wakes all waiters because each waits for a different number; a single wake-up could reach
    // one whose turn it is not, and the right one would sleep on.
    cv_.notify_all();
}

// Creates the folder when it is missing, so even a status query leaves it behind. An existing
// folder is no error.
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

// Prefers the program inside the kYtdlpOnedir folder to the single file. With neither present it
// still returns the folder path, so a returned path does not prove that the program exists.
fs::path ytdlp_executable_path(const fs::path& dir, const YtdlpAssets& assets) {
    const fs::path onedir = dir / kYtdlpOnedir / assets.executable_name;
    if (is_file(onedir)) return onedir;
    const fs::path single = dir / assets.single_file_name;
    if (is_file(single)) return single;
    return onedir;
}

// True only when the single file is present and the folder form is not; with both installed the
// answer is false.
bool installed_ytdlp_layout(const fs::path& dir, const YtdlpAssets& assets) {
    if (!is_file(dir / assets.single_file_name)) return false;
    return !is_file(dir / kYtdlpOnedir / assets.executable_name);
}

Result<fs::path> ffmpeg_path() {
    auto dir = binaries_dir();
    if (!dir) return dir;
    return ffmpeg_path(*dir);
}

// Writes the members in a fixed order with two-space indentation and no final newline. A missing
// version becomes the bare word null, while a present one goes through append_string for quoting
// and escaping.
std::string manifest_text(const BinaryManifest& m) {
    std::string version = "null";
    if (m.ytdlp_version) {
        version.clear();
        json::append_string(version, *m.ytdlp_version);
    }
    return "{\n  \"ytdlp_version\": " + version + ",\n  \"ffmpeg_installed\": " + (m.ffmpeg_installed ? "true" : "false") +
           ",\n  \"deno_installed\": " + (m.deno_installed ? "true" : "false") + "\n}";
}

Result<BinaryManifest> parse_manifest(std::string_view text) { return records::from_text<BinaryManifest>(text); }

Result<BinaryManifest> read_binary_manifest() {
    using R = Result<BinaryManifest>;
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    const fs::path path = *dir / "manifest.json";
    // No manifest yet means a default BinaryManifest, not an error. Since entry_exists does not
    // follow links, a dangling link passes this test and then fails at the open below.
    if (!entry_exists(path)) return BinaryManifest{};
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return R::failure("Failed to read manifest: " + std::string(std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return R::failure("Failed to read manifest: " + std::string(std::strerror(errno)));
    if (!is_valid_utf8(text)) return R::failure("Failed to read manifest: stream did not contain valid UTF-8");
    auto parsed = parse_manifest(text);
    if (!parsed) return R::failure("Failed to parse manifest: " + parsed.error());
    return parsed;
}

Result<bool> write_binary_manifest(const BinaryManifest& manifest) {
    using R = Result<bool>;
    auto dir = binaries_dir();
    if (!dir) return R::failure(dir.error());
    const std::string text = manifest_text(manifest);
    std::ofstream out(*dir / "manifest.json", std::ios::binary | std::ios::trunc);
    if (!out) return R::failure("Failed to write manifest: " + std::string(std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the check flushes the buffer, so a write that fails only at that point is
    // still reported.
    out.close();
    if (!out) return R::failure("Failed to write manifest: " + std::string(std::strerror(errno)));
    return true;
}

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

// Collects the body in memory and emits one progress event for each accepted piece, then a last
// one with done set. A failed download ends without that last event. The hooks capture locals by
// reference and so must not be used after http::get returns.
Result<std::vector<std::uint8_t>> download_with_progress(lib::Emitter& emitter, const std::string& url,
                                                         const std::string& label, std::optional<std::uint64_t> limit) {
    using R = Result<std::vector<std::uint8_t>>;
    std::vector<std::uint8_t> buffer;
    BinaryDownloadProgress progress{label, 0, std::nullopt, false};
    const std::string too_large = "The " + label + " download is too large";
    http::Hooks hooks;
    hooks.on_headers = [&](int status, std::optional<std::uint64_t> length) -> std::optional<std::string> {
        if (status < 200 || status > 299) return "Download " + label + " failed with status: " + http::status_text(status);
        progress.total = length;
        // Stops early when the announced length is already over the limit. The length may be
        // absent, so on_piece counts the received bytes as well.
        if (limit && length && *length > *limit) return too_large;
        return std::nullopt;
    };
    hooks.on_piece = [&](std::string_view piece) -> std::optional<std::string> {
        progress.downloaded += piece.size();
        // Tested before the piece is stored, so the buffer never grows past the limit. With a
        // limit of 100, pieces of 60 and 50 bytes stop at the second, with 60 bytes held; exactly
        // 100 bytes pass.
        if (limit && progress.downloaded > *limit) return too_large;
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        lib::emit_value(emitter, "binary-download-progress", progress);
        return std::nullopt;
    };
    const http::Outcome got = http::get(url, std::nullopt, hooks);
    // A stop asked for by a hook comes first, so its own message is returned instead of a general
    // transfer error.
    if (got.stopped) return R::failure(*got.stopped);
    if (got.error) {
        if (!got.sent) return R::failure("Failed to download " + label + ": " + *got.error);
        return R::failure("Stream error for " + label + ": " + *got.error);
    }
    progress.done = true;
    lib::emit_value(emitter, "binary-download-progress", progress);
    return buffer;
}

ToolSources tool_sources() {
    return ToolSources{env_or("TSN_TOOLS_API_BASE", "https://api.github.com"),
                       env_or("TSN_TOOLS_DOWNLOAD_BASE", "https://github.com"),
                       env_or("TSN_TOOLS_FFMPEG_OWNER", "BtbN"), env_or("TSN_TOOLS_DENO_OWNER", "denoland")};
}

std::string ffmpeg_archive_url(const ToolSources& s) {
    return s.download_base + "/" + s.ffmpeg_owner + "/FFmpeg-Builds/releases/download/latest/" + std::string(kFfmpegArchive);
}
std::string ffmpeg_checksums_url(const ToolSources& s) {
    return s.download_base + "/" + s.ffmpeg_owner + "/FFmpeg-Builds/releases/download/latest/checksums.sha256";
}
// GitHub resolves "releases/latest/download" to the newest release, whereas the ffmpeg addresses
// name a release whose tag is "latest".
std::string deno_archive_url(const ToolSources& s) {
    return s.download_base + "/" + s.deno_owner + "/deno/releases/latest/download/" + std::string(kDenoArchive);
}
std::string deno_checksums_url(const ToolSources& s) { return deno_archive_url(s) + ".sha256sum"; }

// Writes beside the destination and then renames, so a failed write leaves an installed program as
// it was. The temporary name replaces the extension: "tool" and "tool.exe" both become "tool.tmp",
// so two such destinations in one folder must not be written at once.
Result<bool> write_file_via_tmp(const fs::path& dest, const std::vector<std::uint8_t>& bytes) {
    using R = Result<bool>;
    fs::path tmp = dest;
    tmp.replace_extension("tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (out) out.close();
        if (!out) return R::failure("Failed to write temp file: " + std::string(std::strerror(errno)));
    }
    std::error_code ec;
    fs::permissions(tmp, fs::perms(0755), ec);
    fs::rename(tmp, dest, ec);
    if (ec) return R::failure("Failed to rename temp file: " + ec.message());
    return true;
}

// Looks for the first entry whose last path component equals the program name and writes its
// content to dest. The folders named in the archive play no part in where the file goes:
// "build/bin/ffmpeg" matches "ffmpeg" and still lands in dest.
Result<bool> install_program_from_archive(const std::vector<std::uint8_t>& bytes, const fs::path& dest,
                                          std::string_view program, std::string_view label) {
    using R = Result<bool>;
    const std::string name(label);
    struct archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    struct Close {
        struct archive* a;
        ~Close() { archive_read_free(a); }
    } close{a};
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return R::failure("Failed to open " + name + " ZIP: " + archive_error_string(a));
    for (;;) {
        struct archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // Libarchive result codes fall with severity, so warnings pass here and only harder
        // failures end the search.
        if (rc < ARCHIVE_WARN) {
            const char* e = archive_error_string(a);
            return R::failure("ZIP entry error: " + std::string(e ? e : "unreadable entry"));
        }
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) return R::failure("ZIP entry name error: the name cannot be read");
        std::string_view entry_name(raw);
        while (!entry_name.empty() && entry_name.back() == '/') entry_name.remove_suffix(1);
        const std::size_t slash = entry_name.rfind('/');
        // The trailing slashes were cut above so that a folder with the program's name also
        // matches and reaches the refusal below instead of being skipped.
        if (entry_name.substr(slash == std::string_view::npos ? 0 : slash + 1) != program) continue;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) ||
            archive_entry_symlink(entry))
            return R::failure("The " + name + " archive holds " + std::string(program) + " as a link or folder, not a file");
        std::vector<std::uint8_t> content;
        char buf[65536];
        for (;;) {
            const la_ssize_t got = archive_read_data(a, buf, sizeof buf);
            if (got < 0) {
                const char* e = archive_error_string(a);
                return R::failure("Failed to read " + name + " from ZIP: " + std::string(e ? e : "damaged data"));
            }
            if (got == 0) break;
            content.insert(content.end(), buf, buf + got);
        }
        return write_file_via_tmp(dest, content);
    }
    return R::failure(name + " binary not found in ZIP archive");
}

namespace {

// Downloads one of ffmpeg and deno, checks it against its published list and installs it.
std::optional<std::string> install_program(lib::Emitter& emitter, std::string_view label, const std::string& url,
                                           const std::string& checksums_url, std::string_view archive_name,
                                           std::string_view program, bool BinaryManifest::*flag) {
    const std::string name(label);
    auto dir = binaries_dir();
    if (!dir) return dir.error();
    const fs::path dest = *dir / program;
    TSN_INFO_F(kTarget, (log::Fields{{"url", url}, {"dest", dest.string()}}), "Downloading {}", name);
    // The list is fetched before the archive, so a missing entry ends the installation before the
    // large download.
    auto sums = fetch_checksum_list(checksums_url, name);
    if (!sums) return sums.error();
    const auto published = find_checksum_for_asset(*sums, archive_name);
    if (!published) return std::string(archive_name) + " is not listed in the " + name + " checksums";
    auto bytes = download_with_progress(emitter, url, name, std::nullopt);
    if (!bytes) return bytes.error();
    // The hash covers the whole archive as downloaded and must match before any of it is unpacked.
    if (sha256_hex(*bytes) != *published) return "The downloaded " + name + " does not match its published checksum";
    if (auto done = install_program_from_archive(*bytes, dest, program, name); !done) return done.error();
    // Set last, so the flag turns true only once the program is in place. The member pointer lets
    // ffmpeg and deno share this code.
    if (auto m = update_manifest([&](BinaryManifest& m) { m.*flag = true; }); !m) return m.error();
    TSN_INFO(kTarget, "{} downloaded successfully", name);
    return std::nullopt;
}

std::optional<std::string> ytdlp_branch(const lib::AppHandle& app) {
    auto done = install_ytdlp_unless_done(app);
    if (!done) return done.error();
    return std::nullopt;
}

}  // namespace

Result<bool> record_ytdlp_version(const std::string& version) {
    return update_manifest([&](BinaryManifest& m) { m.ytdlp_version = version; });
}

// Each branch has its own thread and outcome; one failure does not stop the others. The lambdas
// refer to locals of this function, which is sound because get() waits for every branch before the
// return. The emitter is used by several branches at once.
ToolSetOutcome install_all_binaries(const lib::AppHandle& app) {
    const ToolSources s = tool_sources();
    lib::Emitter& emitter = app.emitter();
    auto ytdlp = std::async(std::launch::async, [&] { return ytdlp_branch(app); });
    auto ffmpeg = std::async(std::launch::async, [&] {
        return install_program(emitter, "ffmpeg", ffmpeg_archive_url(s), ffmpeg_checksums_url(s), kFfmpegArchive,
                               kFfmpegName, &BinaryManifest::ffmpeg_installed);
    });
    auto deno = std::async(std::launch::async, [&] {
        return install_program(emitter, "deno", deno_archive_url(s), deno_checksums_url(s), kDenoArchive, kDenoName,
                               &BinaryManifest::deno_installed);
    });
    ToolSetOutcome o;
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
        // The reply has room for one error, taken in this fixed order: if ffmpeg and deno both
        // fail, the caller sees the ffmpeg message.
        if (o.ytdlp) return lib::fail(*o.ytdlp);
        if (o.ffmpeg) return lib::fail(*o.ffmpeg);
        if (o.deno) return lib::fail(*o.deno);
        return lib::ok();
    });
}

}  // namespace tsn::tools
