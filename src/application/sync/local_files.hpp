#pragma once
// The file work of sync on this machine: SHA-256 of local files (remembered while a file's size
// and modification time stay the same), checking and installing downloads, and the length of a
// WAV file.

#include "records/codec.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tsn::sync {

struct FileHash {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
};

// "Failed to read {path}: {error}" when the file cannot be read.
records::Result<std::string> hash_local_file(const std::filesystem::path& path);

// Digests of files by path, reused while the file's identity (device, inode, size, change times)
// is unchanged. A file changed within a moment of being hashed is hashed again next time: file
// times are coarse, so a rewrite in the same tick would keep them.
class FileHashCache {
public:
    records::Result<FileHash> hash(const std::filesystem::path& path);

private:
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::string sha256;
    };
    std::mutex mu_;  // never held while hashing
    std::map<std::filesystem::path, Entry> entries_;
};

// A reason when the file is not `size` bytes with that digest.
std::optional<std::string> verify_download(const std::filesystem::path& path, std::uint64_t size,
                                           const std::string& sha256);
// Forces the file to disk and renames it onto `destination`.
std::optional<std::string> install_downloaded_file(const std::filesystem::path& temp,
                                                   const std::filesystem::path& destination);
// "sync_tmp/{kind}-{uuid}.part", the folder created when missing.
records::Result<std::filesystem::path> temporary_download_path(const std::filesystem::path& temp_dir,
                                                               const std::string& kind);

// Seconds of sound the WAV header announces, at most what the file holds.
records::Result<double> read_wav_duration(const std::filesystem::path& path);

}  // namespace tsn::sync
