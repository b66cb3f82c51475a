/*
 * Reads whole files under a size cap and replaces them through a temporary file. Both writers, the
 * ordinary save and the copy of a damaged file, go the same way: write_all_and_sync fills and
 * flushes the temporary file, a rename gives it its final name, and sync_folder flushes the
 * directory entry. That order matters, since a rename before the flush could leave the final name
 * on incomplete data after a crash. Failures come back as text or in FileRead::error, and a failed
 * write or rename removes the temporary file.
 */
#include "platform/store/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace tsn::platform {
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

// Sole owner of a descriptor, closing it on every return path. A negative value, as from a failed
// open, is held but never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::optional<std::string> write_all_and_sync(const std::filesystem::path& path, std::string_view bytes,
                                              mode_t mode = 0644) {
    ::unlink(path.c_str());  // a leftover keeps its own mode under O_TRUNC
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return os_error(errno);
    std::size_t done = 0;
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the 6
    // from offset 4. An interrupted call is repeated with nothing counted.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return os_error(errno);
    // Closed by hand because the destructor would drop an error from close. release() leaves -1
    // behind, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return os_error(errno);
    return std::nullopt;
}

void sync_folder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which stands for the current directory.
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());  // the rename is done; a folder that cannot be flushed changes nothing
}

}  // namespace

FileRead read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead out;
    // Non-blocking: a FIFO opens at once, and is then refused below.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        out.missing = errno == ENOENT;
        out.error = os_error(errno);
        return out;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        out.error = os_error(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.error = S_ISDIR(st.st_mode) ? os_error(EISDIR) : "Not a regular file";
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        out.error = os_error(EFBIG);
        return out;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // Reads to end of file and not to st_size, which is only a snapshot used for the early refusal
    // and the reservation.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = os_error(errno);
            return out;
        }
        if (n == 0) break;
        // The file grew since fstat: the cap holds all the same.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            out.error = os_error(EFBIG);
            return out;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    // Set only on full success, so an empty file gives an empty string while any failure leaves
    // `bytes` unset, with no partial contents.
    out.bytes = std::move(bytes);
    return out;
}

std::optional<std::string> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    const auto folder = path.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return ec.message();
    }
    // Next to the target, because rename cannot cross file systems. The name is fixed, so a path
    // needs one writer at a time.
    const auto tmp = with_suffix(path, ".tmp");
    // A replaced file keeps its permissions (a private file stays private).
    struct stat current {};
    // The mask drops the file type bits: 0100600 becomes 0600. A new file starts from 0644.
    const mode_t mode = ::stat(path.c_str(), &current) == 0 ? (current.st_mode & 0777) : 0644;
    auto error = write_all_and_sync(tmp, bytes, mode);
    if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = os_error(errno);
    if (error) {
        ::unlink(tmp.c_str());
        return error;
    }
    sync_folder(folder);
    return std::nullopt;
}

std::optional<std::string> keep_damaged_copy(const std::filesystem::path& path, std::string_view bytes,
                                             std::uint64_t ms) {
    const std::string prefix = path.filename().string() + ".corrupt-";
    const auto folder = path.parent_path();
    std::error_code ec;
    // An error while listing just ends the search, and a new copy is then written.
    for (auto it = std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        // Only digits may follow the prefix, so a leftover such as "a.corrupt-17.tmp" does not
        // count as a kept copy.
        if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
        std::error_code size_ec;
        // Comparing sizes first spares reading copies that cannot match.
        if (it->file_size(size_ec) != bytes.size() || size_ec) continue;
        const FileRead kept = read_file(it->path());
        if (kept.bytes && *kept.bytes == bytes) return std::nullopt;
    }
    std::filesystem::path copy;
    do {
        // Counts up from `ms`: if 1000 is taken, 1001 is tried. A symbolic link counts as taken
        // even when its target is gone, as symlink_status does not follow it.
        copy = with_suffix(path, ".corrupt-" + std::to_string(ms++));
    } while (std::filesystem::symlink_status(copy, ec).type() != std::filesystem::file_type::not_found);
    // The copy is as private as the file (a session file stays readable by its owner only).
    struct stat current {};
    // When the original's mode cannot be read, the copy falls back to owner-only access.
    const mode_t mode = ::stat(path.c_str(), &current) == 0 ? (current.st_mode & 0777) : 0600;
    const auto tmp = with_suffix(copy, ".tmp");
    auto error = write_all_and_sync(tmp, bytes, mode);
    if (!error && ::rename(tmp.c_str(), copy.c_str()) != 0) error = os_error(errno);
    if (error) {
        ::unlink(tmp.c_str());
        return error;
    }
    sync_folder(folder);
    return std::nullopt;
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    // Plain appending keeps the extension and adds no separator: "a.json" with ".tmp" gives
    // "a.json.tmp".
    out += std::string(suffix);
    return out;
}

}  // namespace tsn::platform
