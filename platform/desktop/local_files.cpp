/*
 * Decides whether a requested path lies in an allowed folder, then opens or reads it.
 * LocalFileScope resolves its roots once and each requested path on every check, and compares the
 * two by components. open_local_file turns the result into a status, headers, a descriptor and the
 * span to send; serve_local_file reads that span into the body. LocalFileAnswer owns the
 * descriptor and closes it unless release_fd has handed it on.
 */
#include "platform/desktop/local_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tsn::desktop {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /data/app2 is not inside /data/app, as a plain prefix test would
// say. Both paths must be resolved beforehand, since ".." gets no special treatment.
bool inside(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // trailing separator
        if (f == file.end() || *f != *r) return false;
    }
    return f != file.end();  // the root itself is no file of the scope
}

}  // namespace

LocalFileScope::LocalFileScope(std::vector<fs::path> roots) {
    for (auto& r : roots) {
        std::error_code ec;
        fs::path canon = fs::weakly_canonical(r, ec);
        // A root that cannot be resolved is kept with "." and ".." folded but its links
        // unresolved.
        roots_.push_back(ec ? r.lexically_normal() : canon);
    }
}

std::string local_file_refusal(std::string_view path) {
    return "asset protocol not configured to allow the path: " + std::string(path);
}

std::variant<fs::path, std::string> LocalFileScope::check(std::string_view path) const {
    fs::path p(path);
    // A relative path would depend on the working directory, and a null byte would cut the name
    // short when the file is opened.
    if (path.empty() || !p.is_absolute() || path.find('\0') != std::string_view::npos) return local_file_refusal(path);
    std::error_code ec;
    // Accepts paths whose last parts do not exist, so a missing file inside a root passes here and
    // gets a 404 later, not a 403.
    fs::path canon = fs::weakly_canonical(p, ec);
    if (ec) return local_file_refusal(path);
    for (const auto& root : roots_)
        if (inside(canon, root)) return canon;
    return local_file_refusal(path);
}

// release_fd leaves -1 in the source, so only one of the two objects closes the descriptor.
LocalFileAnswer::LocalFileAnswer(LocalFileAnswer&& other) noexcept
    : head(std::move(other.head)), fd(other.release_fd()), offset(other.offset), length(other.length) {}

LocalFileAnswer& LocalFileAnswer::operator=(LocalFileAnswer&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        head = std::move(other.head);
        fd = other.release_fd();
        offset = other.offset;
        length = other.length;
    }
    return *this;
}

LocalFileAnswer::~LocalFileAnswer() {
    if (fd >= 0) ::close(fd);
}

int LocalFileAnswer::release_fd() { return std::exchange(fd, -1); }

LocalFileAnswer open_local_file(const LocalFileScope& scope, std::string_view path, std::string_view range) {
    LocalFileAnswer a;
    SchemeResponse& r = a.head;
    auto checked = scope.check(path);
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        r.status = 403;
        r.content_type = "text/plain";
        r.body = *refusal;
        return a;
    }
    const fs::path& file = std::get<fs::path>(checked);
    auto not_found = [&] {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "Not found";
        // The move must be spelled out: a is captured by reference and its type cannot be copied.
        return std::move(a);
    };
    // The checked path has no links left: one put in its place since is not followed, and a
    // FIFO opens without waiting for a writer (and is refused below).
    a.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (a.fd < 0 || ::fstat(a.fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    r.content_type = content_type_for(file.filename().string());
    r.headers.emplace_back("Accept-Ranges", "bytes");
    a.length = size;
    // A single "bytes=a-b" / "bytes=a-" / "bytes=-n" range, as media elements ask for.
    if (!range.starts_with("bytes=") || size == 0) return a;
    std::string spec(range.substr(6));
    auto dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos) return a;
    // Both ends are inclusive. With a size of 1000, "bytes=-200" gives 800 to 999, "bytes=900-"
    // gives 900 to 999, and "bytes=900-5000" is capped to the same.
    std::uint64_t first = 0, last = size - 1;
    try {
        if (dash == 0) {
            std::uint64_t n = std::stoull(spec.substr(1));
            first = n >= size ? 0 : size - n;
        } else {
            first = std::stoull(spec.substr(0, dash));
            if (dash + 1 < spec.size()) last = std::min<std::uint64_t>(std::stoull(spec.substr(dash + 1)), size - 1);
        }
    } catch (...) {
        // std::stoull throws on missing digits or overflow; the range is then ignored and the
        // whole file sent.
        return a;
    }
    // Reached by "bytes=1000-" on a file of 1000 bytes, or by "bytes=-0". Nothing will be sent, so
    // the descriptor is closed now, and the -1 left behind keeps the destructor from closing it
    // again.
    if (first > last || first >= size) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        ::close(a.release_fd());
        a.length = 0;
        return a;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    a.offset = first;
    a.length = last - first + 1;
    return a;
}

SchemeResponse serve_local_file(const LocalFileScope& scope, std::string_view path, std::string_view range) {
    LocalFileAnswer a = open_local_file(scope, path, range);
    if (a.fd < 0) return std::move(a.head);
    std::string& body = a.head.body;
    body.resize(a.length);
    std::uint64_t got = 0;
    while (got < a.length) {
        // pread may return fewer bytes than asked for, so each pass continues at offset plus what
        // has arrived.
        const ssize_t n = ::pread(a.fd, body.data() + got, a.length - got, static_cast<off_t>(a.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file shrank, or could not be read: what there is
        got += static_cast<std::uint64_t>(n);
    }
    // Cuts off the unread rest, which would otherwise go out as zero bytes.
    body.resize(got);
    return std::move(a.head);
}

}  // namespace tsn::desktop
