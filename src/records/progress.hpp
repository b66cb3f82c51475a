#pragma once
// Progress of a tool download ("binary-download-progress") and of a sound's import ("import-progress").

#include "records/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tsn::records {

// `total` is absent when the size is unknown; `done` is true only in the event sent once the whole
// body has been received.
struct BinaryDownloadProgress {
    std::string binary;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool done = false;

    bool operator==(const BinaryDownloadProgress&) const = default;
};

template <>
struct Record<BinaryDownloadProgress> {
    static constexpr std::string_view name = "BinaryDownloadProgress";
    static auto fields() {
        using S = BinaryDownloadProgress;
        return std::make_tuple(required("binary", &S::binary), required("downloaded", &S::downloaded),
                               optional("total", &S::total), required("done", &S::done));
    }
};

// `percent` of the import of the file at `path` done, 1 to 100.
struct ImportProgressEvent {
    std::string path;
    int percent = 0;

    bool operator==(const ImportProgressEvent&) const = default;
};

template <>
struct Record<ImportProgressEvent> {
    static constexpr std::string_view name = "ImportProgressEvent";
    static auto fields() {
        using S = ImportProgressEvent;
        return std::make_tuple(required("path", &S::path), required("percent", &S::percent));
    }
};

}  // namespace tsn::records
