#pragma once
// The local-file ("asset") scheme: serves files of a few folders to the page, refusing the rest.

#include "platform/desktop/packed_assets.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tsn::desktop {

class LocalFileScope {
public:
    LocalFileScope() = default;
    explicit LocalFileScope(std::vector<std::filesystem::path> roots);

    // The resolved file when `path` lies inside a root (after resolving "..", "." and symbolic
    // links), else the refusal text "asset protocol not configured to allow the path: <path>".
    std::variant<std::filesystem::path, std::string> check(std::string_view path) const;

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

private:
    std::vector<std::filesystem::path> roots_;
};

std::string local_file_refusal(std::string_view path);

// Serves `path` (already decoded): 403 with the refusal text outside the scope, 404 when
// missing, else the file with its content type. A "bytes=a-b" `range` gives a 206 answer.
SchemeResponse serve_local_file(const LocalFileScope& scope, std::string_view path, std::string_view range = {});

}  // namespace tsn::desktop
