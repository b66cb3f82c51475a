#pragma once
// The tools folder "binaries" of the application data folder and what lives in it: yt-dlp (onedir
// build "yt-dlp-onedir/yt-dlp_linux", or the older single file "yt-dlp"), "ffmpeg", "deno" and the
// manifest "manifest.json"; the gate that serialises yt-dlp installs; tool downloads with progress
// events; the installation of the whole tool set.
//
//   auto dir = tsn::tools::binaries_dir();                 // created on every call
//   auto ytdlp = tsn::tools::ytdlp_executable_path(*dir);  // need not exist
//   auto ffmpeg = tsn::tools::ffmpeg_path();
//   auto lock = tsn::tools::TOOL_INSTALL_LOCK.lock();      // holds off installs and clean-ups

#include "records/codec.hpp"
#include "records/progress.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::lib {
class AppHandle;
class Emitter;
class Registry;
}  // namespace tsn::lib

namespace tsn::tools {

using records::Result;

// The yt-dlp build: the release archive that is downloaded and checked, the program at the top of
// the onedir folder (beside "_internal/"), and the older single-file program in the tools folder.
struct YtdlpAssets {
    std::string_view archive_name;
    std::string_view executable_name;
    std::string_view single_file_name;
};
inline constexpr YtdlpAssets kYtdlpAssets{"yt-dlp_linux.zip", "yt-dlp_linux", "yt-dlp"};
inline constexpr std::string_view kYtdlpOnedir = "yt-dlp-onedir";
inline constexpr std::string_view kFfmpegName = "ffmpeg";
inline constexpr std::string_view kDenoName = "deno";

// "binaries" in the application data folder, created with its parents; or
// "Failed to get app data dir: ..." / "Failed to create binaries dir: ...".
Result<std::filesystem::path> binaries_dir();
// The onedir program when it is a file, else the single-file program when it is one, else the
// onedir path.
std::filesystem::path ytdlp_executable_path(const std::filesystem::path& dir, const YtdlpAssets& assets = kYtdlpAssets);
// True when the single-file build alone is installed.
bool installed_ytdlp_layout(const std::filesystem::path& dir, const YtdlpAssets& assets = kYtdlpAssets);
Result<std::filesystem::path> ffmpeg_path();
inline std::filesystem::path ffmpeg_path(const std::filesystem::path& dir) { return dir / kFfmpegName; }
inline std::filesystem::path deno_path(const std::filesystem::path& dir) { return dir / kDenoName; }

struct BinaryManifest {
    std::optional<std::string> ytdlp_version;
    bool ffmpeg_installed = false;
    bool deno_installed = false;
    bool operator==(const BinaryManifest&) const = default;
};
// The manifest's JSON text (pretty, two-space indent, no final line feed) and its reader.
std::string manifest_text(const BinaryManifest& manifest);
Result<BinaryManifest> parse_manifest(std::string_view text);
Result<BinaryManifest> read_binary_manifest();
Result<bool> write_binary_manifest(const BinaryManifest& manifest);

struct BinariesStatus {
    bool ytdlp_installed = false;
    bool ffmpeg_installed = false;
    bool deno_installed = false;
    bool all_installed = false;
    bool operator==(const BinariesStatus&) const = default;
};
Result<BinariesStatus> check_binaries_status();

bool is_valid_utf8(std::string_view text);

// The process-wide gate of yt-dlp installs and clean-ups: a first-come-first-served lock and the
// count of installs completed under it.
class YtdlpInstallGate {
public:
    class Guard {
    public:
        explicit Guard(YtdlpInstallGate& gate) : gate_(&gate) {}
        Guard(Guard&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (gate_) gate_->unlock();
        }

    private:
        YtdlpInstallGate* gate_;
    };

    Guard lock();
    std::uint64_t installs() const { return installs_.load(); }
    // Callers holding or waiting for the lock.
    std::uint64_t queued() {
        std::lock_guard lock(mu_);
        return next_ticket_ - serving_;
    }
    void count_install() { installs_.fetch_add(1); }

private:
    void unlock();
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::atomic<std::uint64_t> installs_{0};
};
extern YtdlpInstallGate TOOL_INSTALL_LOCK;

// Payload of "binary-download-progress".
using records::BinaryDownloadProgress;

// What one tool download and one release archive may hold.
inline constexpr std::uint64_t kToolDownloadLimit = 314572800;
inline constexpr std::uint64_t kYtdlpDownloadLimit = kToolDownloadLimit;
inline constexpr std::size_t kMaxArchiveEntries = 4096;
inline constexpr std::uint64_t kMaxUnpackedBytes = 536870912;
struct ArchiveLimits {
    std::size_t entries = kMaxArchiveEntries;
    std::uint64_t bytes = kMaxUnpackedBytes;  // written in total
    // Declared sizes of the entries a program is looked for among (read through when compressed).
    std::uint64_t passed = 4 * kMaxUnpackedBytes;
};

// GETs `url` into memory, emitting "binary-download-progress" for every piece and once when done.
Result<std::vector<std::uint8_t>> download_with_progress(lib::Emitter& emitter, const std::string& url,
                                                         const std::string& label, std::optional<std::uint64_t> limit);
// The same into the file `dest` (created or replaced), at most `limit` bytes; its SHA-256 is
// taken on the way. On failure the file is removed.
struct DownloadedFile {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};
Result<DownloadedFile> download_to_file(lib::Emitter& emitter, const std::string& url, const std::string& label,
                                        std::uint64_t limit, const std::filesystem::path& dest);

// Where the tools come from. Each value can be overridden by an environment variable of the
// same meaning (see binary_manager.cpp); the defaults are the public release hosts.
struct ToolSources {
    std::string api_base;       // release interface, "https://" + API host
    std::string download_base;  // release files, "https://" + download host
    std::string ffmpeg_owner;
    std::string deno_owner;
};
ToolSources tool_sources();
std::string ffmpeg_archive_url(const ToolSources& s);
std::string ffmpeg_checksums_url(const ToolSources& s);
std::string deno_archive_url(const ToolSources& s);
std::string deno_checksums_url(const ToolSources& s);
inline constexpr std::string_view kFfmpegArchive = "ffmpeg-master-latest-linux64-gpl.tar.xz";
inline constexpr std::string_view kDenoArchive = "deno-x86_64-unknown-linux-gnu.zip";

// A tool's release archive as its project publishes it, and where the program sits in it.
struct ToolArchive {
    std::string_view label;         // "ffmpeg", "deno": the program's name here and in the failure texts
    std::string_view archive_name;  // the release file
    std::string_view entry;         // the program's path inside the archive
    bool zip;                       // else tar.xz
};
inline constexpr ToolArchive kFfmpegRelease{"ffmpeg", kFfmpegArchive, "ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", false};
inline constexpr ToolArchive kDenoRelease{"deno", kDenoArchive, "deno", true};

// Streams the entry at `tool.entry` of the archive file to `dest` (through "<dest minus
// extension>.tmp", made executable). The entry must be a regular file of at most `limits.bytes`;
// a link, hard or symbolic, is refused, and so is an archive of more entries or more bytes before
// the program than the limits allow.
Result<bool> install_program_from_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                          const ToolArchive& tool, const ArchiveLimits& limits = {});

// The three branches (yt-dlp, ffmpeg, deno) side by side; their outcomes in that order.
struct ToolSetOutcome {
    std::optional<std::string> ytdlp, ffmpeg, deno;  // failure sentences
};
ToolSetOutcome install_all_binaries(const lib::AppHandle& app);

void register_binaries_commands(lib::Registry& registry);

}  // namespace tsn::tools

namespace tsn::records {
template <>
struct Record<tools::BinariesStatus> {
    static constexpr std::string_view name = "BinariesStatus";
    static auto fields() {
        using S = tools::BinariesStatus;
        return std::make_tuple(required("ytdlp_installed", &S::ytdlp_installed),
                               required("ffmpeg_installed", &S::ffmpeg_installed),
                               required("deno_installed", &S::deno_installed),
                               required("all_installed", &S::all_installed));
    }
};
template <>
struct Record<tools::BinaryManifest> {
    static constexpr std::string_view name = "BinaryManifest";
    static auto fields() {
        using S = tools::BinaryManifest;
        return std::make_tuple(optional("ytdlp_version", &S::ytdlp_version),
                               required("ffmpeg_installed", &S::ffmpeg_installed),
                               with_default("deno_installed", &S::deno_installed, false));
    }
};
}  // namespace tsn::records
