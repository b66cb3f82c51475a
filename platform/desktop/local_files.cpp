#include "platform/desktop/local_files.hpp"

#include <fstream>
#include <sstream>

namespace tsn::desktop {

namespace fs = std::filesystem;

namespace {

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
        roots_.push_back(ec ? r.lexically_normal() : canon);
    }
}

std::string local_file_refusal(std::string_view path) {
    return "asset protocol not configured to allow the path: " + std::string(path);
}

std::variant<fs::path, std::string> LocalFileScope::check(std::string_view path) const {
    fs::path p(path);
    if (path.empty() || !p.is_absolute() || path.find('\0') != std::string_view::npos) return local_file_refusal(path);
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(p, ec);
    if (ec) return local_file_refusal(path);
    for (const auto& root : roots_)
        if (inside(canon, root)) return canon;
    return local_file_refusal(path);
}

SchemeResponse serve_local_file(const LocalFileScope& scope, std::string_view path, std::string_view range) {
    SchemeResponse r;
    auto checked = scope.check(path);
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        r.status = 403;
        r.content_type = "text/plain";
        r.body = *refusal;
        return r;
    }
    const fs::path& file = std::get<fs::path>(checked);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "Not found";
        return r;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    r.body = s.str();
    r.content_type = content_type_for(file.filename().string());
    r.headers.emplace_back("Accept-Ranges", "bytes");
    // A single "bytes=a-b" / "bytes=a-" range, as media elements ask for.
    if (range.starts_with("bytes=") && !r.body.empty()) {
        std::string spec(range.substr(6));
        auto dash = spec.find('-');
        if (dash != std::string::npos && spec.find(',') == std::string::npos) {
            std::size_t size = r.body.size(), first = 0, last = size - 1;
            try {
                if (dash == 0) {
                    std::size_t n = std::stoull(spec.substr(1));
                    first = n >= size ? 0 : size - n;
                } else {
                    first = std::stoull(spec.substr(0, dash));
                    if (dash + 1 < spec.size()) last = std::min<std::size_t>(std::stoull(spec.substr(dash + 1)), size - 1);
                }
            } catch (...) {
                return r;
            }
            if (first > last || first >= size) {
                r.status = 416;
                r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                r.body.clear();
                return r;
            }
            r.status = 206;
            r.headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
            r.body = r.body.substr(first, last - first + 1);
        }
    }
    return r;
}

}  // namespace tsn::desktop
