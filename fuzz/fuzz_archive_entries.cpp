// The yt-dlp archive unpacker: whatever the archive holds, nothing lands outside the target
// folder and no link is made.
#include "application/tools/ytdlp_install.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

char scratch_name[4096];  // plain storage: still there when the exit handler runs

// A private folder for the whole run, removed at exit.
fs::path scratch() {
    if (!scratch_name[0]) {
        std::string pattern = (fs::temp_directory_path() / "tsn-fuzz-archive.XXXXXX").string();
        if (pattern.size() >= sizeof scratch_name || !::mkdtemp(pattern.data())) std::abort();
        std::memcpy(scratch_name, pattern.c_str(), pattern.size() + 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch_name, ec);
        });
    }
    return scratch_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path base = scratch();
    const fs::path dest = base / "out";
    const std::vector<std::uint8_t> archive(data, data + size);
    tsn::tools::ArchiveLimits limits;
    limits.entries = 64;
    limits.bytes = 1 << 20;
    (void)tsn::tools::extract_ytdlp_archive(archive, dest, "yt-dlp", limits);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec))
        if (entry.path() != dest) std::abort();  // written beside the target folder
    if (fs::exists(dest, ec)) {
        for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_symlink()) std::abort();
    }
    fs::remove_all(dest, ec);
    return 0;
}
