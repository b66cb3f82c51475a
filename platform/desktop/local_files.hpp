#pragma once
// The local-file ("asset") scheme: serves files of a few folders to the page, refusing the rest.

#include "platform/desktop/packed_assets.hpp"

#include <cstdint>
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

// An answer read from its file as it is sent: the status, type and headers (the body holds the
// text of a refusal), and for a file the open descriptor and the part of it to send.
class LocalFileAnswer {
public:
    LocalFileAnswer() = default;
    LocalFileAnswer(LocalFileAnswer&& other) noexcept;
    LocalFileAnswer& operator=(LocalFileAnswer&& other) noexcept;
    ~LocalFileAnswer();

    // The descriptor, now the caller's to close; -1 for an answer without a file.
    int release_fd();

    SchemeResponse head;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// What serve_local_file answers, with the file left unread: only its size is looked at.
LocalFileAnswer open_local_file(const LocalFileScope& scope, std::string_view path, std::string_view range = {});

// Serves `path` (already decoded): 403 with the refusal text outside the scope, 404 when
// missing, else the file with its content type. A "bytes=a-b" `range` gives a 206 answer
// holding only those bytes.
SchemeResponse serve_local_file(const LocalFileScope& scope, std::string_view path, std::string_view range = {});

}  // namespace tsn::desktop
