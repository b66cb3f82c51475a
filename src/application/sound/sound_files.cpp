/*
 * Opens and reads regular files under a size limit, and turns paths into valid UTF-8 text.
 * read_file_bytes gets its descriptor from open_regular_file, so both refuse the same kinds of
 * file. is_valid_utf8 and path_text walk their text with the same utf8_sequence step: one stops at
 * the first invalid sequence, the other replaces it.
 */
#include "application/sound/sound_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tsn::sound {

std::string system_error_text(int err) { return std::generic_category().message(err); }

namespace {

std::string too_large(std::uint64_t max_bytes) { return "File is too large (over " + std::to_string(max_bytes) + " bytes)"; }

// Gives the reason a file is refused, or nothing if it is acceptable. A file of exactly max_bytes
// passes.
std::optional<std::string> refusal(const struct stat& st, std::uint64_t max_bytes) {
    if (S_ISDIR(st.st_mode)) return system_error_text(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("Not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes);
    return std::nullopt;
}

}  // namespace

Result<int> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    using R = Result<int>;
    struct stat st {};
    // Checked before opening, because opening a device or a FIFO can itself have effects. stat
    // follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) return R::failure(system_error_text(errno));
    if (auto why = refusal(st, max_bytes)) return R::failure(*why);
    // Non-blocking, in case the name was swapped for a FIFO since; checked again on the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return R::failure(system_error_text(errno));
    std::optional<std::string> why;
    if (::fstat(fd, &st) != 0) why = system_error_text(errno);
    else why = refusal(st, max_bytes);
    // The flag was needed only for opening; clearing it gives callers a descriptor in the usual
    // blocking mode.
    if (!why && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = system_error_text(errno);
    if (why) {
        ::close(fd);
        return R::failure(*why);
    }
    // The caller now owns the descriptor and must close it.
    return fd;
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes) {
    using R = Result<std::vector<std::uint8_t>>;
    auto opened = open_regular_file(path, max_bytes);
    if (!opened) return R::failure(opened.error());
    const int fd = *opened;
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    // The size only guides the reservation; the loop reads to the actual end, even if the file
    // changes meanwhile.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as close() can overwrite errno.
            const int err = errno;
            ::close(fd);
            return R::failure(system_error_text(err));
        }
        if (n == 0) break;
        // Checked again while reading, since the file may have grown after it was opened.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return R::failure(too_large(max_bytes));
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or the negated length of its longest invalid
// prefix (at least 1) when it is not valid.
int utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    int len;
    // These bounds apply to the second byte alone, where some lead bytes allow less; the loop
    // widens them again afterwards. E0 and F0 raise the lower bound against overlong forms, ED
    // lowers the upper one to exclude surrogates, and F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        // The text ends inside the sequence, so the k bytes present form the invalid prefix.
        if (i + k >= s.size()) return -k;
        const auto b = static_cast<unsigned char>(s[i + k]);
        // For E2 82 41 this returns -2: the first two bytes are a broken start, and 41 is read
        // afresh as "A".
        if (b < lo || b > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const int n = utf8_sequence(text, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const int n = utf8_sequence(raw, i);
        if (n > 0) {
            out.append(raw, i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            // One U+FFFD stands for the whole invalid prefix, so E2 82 before "b" becomes a single
            // mark followed by "b".
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// "/a/kick.wav/" gives "kick" and "x.tar.gz" gives "x.tar". The root has an empty name and gives
// nothing.
std::optional<std::string> file_stem(const std::filesystem::path& path) {
    std::string_view raw = path.native();
    while (raw.size() > 1 && raw.back() == '/') raw.remove_suffix(1);
    const auto slash = raw.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string_view stem = name;
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden file's name and no extension, so ".wav" stays whole.
    if (dot != std::string_view::npos && dot > 0) stem = name.substr(0, dot);
    if (!is_valid_utf8(stem)) return std::nullopt;
    return std::string(stem);
}

}  // namespace tsn::sound
