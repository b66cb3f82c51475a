/*
 * Names new preview files and sweeps leftovers out of the import's temp folders. Both sweeps share
 * one walk, which passes over directories, links and entries it cannot inspect, and one delete,
 * which logs a failure and lets the sweep go on. One sweep goes by name whatever the age; the
 * other goes by age, with the limit picked from the name.
 */
#include "application/web_import/temp.hpp"

#include "infrastructure/log/log.hpp"

#include <random>

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::web_import::temp";
constexpr std::string_view kPrefix = "preview-";
constexpr std::string_view kSuffix = ".mp3";
namespace fs = std::filesystem;

// Plain files of the folder with valid names; nothing when it cannot be listed.
template <class F>
void for_each_file(const fs::path& folder, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto& entry : it) {
        std::error_code e;
        if (!entry.is_regular_file(e) || entry.is_symlink(e) || e) continue;
        f(entry);
    }
}

bool remove_logged(const fs::directory_entry& entry) {
    std::error_code ec;
    // remove() gives false without an error when the file is already gone, so such a file is not
    // counted.
    if (fs::remove(entry.path(), ec) && !ec) return true;
    TSN_DEBUG_F(kTarget,
                (log::Fields{{"file", entry.path().filename().string()},
                             {"error", ec ? ec.message() : std::string("not removed")}}),
                "Temp file not removed");
    return false;
}

}  // namespace

std::string new_preview_file_name() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 32; ++i) {
        unsigned v = rd() & 15;
        if (i == 12) v = 4;                  // version 4
        // Keeps the low two bits of the draw and sets the top one, so the digit is 8, 9, a or b: a
        // draw of 14 gives 8 | 2 = 10, "a".
        if (i == 16) v = 8 | (v & 3);        // variant
        id.push_back(hex[v]);
    }
    return std::string(kPrefix) + id + std::string(kSuffix);
}

bool is_preview_temp_name(std::string_view name) {
    // Prefix and suffix take 8 + 4 = 12 characters, so a longer name has at least one between
    // them. The middle may be any letters, digits and dashes, which is wider than what
    // new_preview_file_name writes.
    if (name.size() <= 12 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::uint32_t remove_preview_temp_files(const fs::path& folder) {
    std::uint32_t removed = 0;
    for_each_file(folder, [&](const fs::directory_entry& entry) {
        if (is_preview_temp_name(entry.path().filename().string()) && remove_logged(entry)) ++removed;
    });
    return removed;
}

std::uint32_t cleanup_stale_temp_files(const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::uint32_t removed = 0;
    for_each_file(folder, [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        // The suffix plays no part here, so a "preview-" file of any type gets the one-hour limit.
        const auto limit = std::chrono::seconds(name.size() > kPrefix.size() && name.starts_with(kPrefix) ? 3600 : 86400);
        std::error_code ec;
        const auto written = entry.last_write_time(ec);
        if (ec) return;
        // The file clock may count from another epoch than the system clock, so the time is
        // converted before it is compared with `now`.
        const auto modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
        if (modified > now) return;
        // Strictly older: a preview file aged exactly 3600 s stays.
        if (now - modified > limit && remove_logged(entry)) ++removed;
    });
    return removed;
}

void clean_import_temp_folders(const fs::path& app_data) {
    const auto now = std::chrono::system_clock::now();
    for (const char* dir : {"youtube", "web"}) {
        const std::uint32_t removed = cleanup_stale_temp_files(app_data / "temp" / dir, now);
        if (removed > 0)
            TSN_INFO_F("tessarindo_lib", (log::Fields{{"dir", dir}, {"removed", removed}}),
                       "Cleaned up import temp files");
    }
}

}  // namespace tsn::web_import
