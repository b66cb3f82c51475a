// The sync journal's reader: whatever the journal holds, reading it and laying it over a state
// does not crash, and the sounds it would put back are only ones of a plain id whose file lies
// in the data folder.
#include "application/sync/engine.hpp"
#include "records/sounds.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& dir) {
    const auto rel = path.lexically_normal().lexically_relative(dir);
    return path.is_absolute() && !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

void check_sound(const std::optional<tsn::json::Value>& sound, const std::string& id, const fs::path& dir) {
    if (!sound) return;
    if (!sound->is_object()) std::abort();
    if (auto it = sound->find("id"); it != sound->end() && *it != tsn::json::Value(id)) std::abort();
    if (auto it = sound->find("path"); it != sound->end() && !(it->is_string() && inside(it->get<std::string>(), dir)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = "/home/user/.local/share/com.tessarindo.app";
    auto entries = tsn::sync::parse_journal(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!entries) return 0;
    tsn::records::SyncStateFile state;
    auto sounds = tsn::sync::lay_journal_over(state, *entries, dir);
    if (!sounds) return 0;
    for (const auto& sound : *sounds) {
        if (!tsn::records::is_valid_file_name(sound.id)) std::abort();
        check_sound(sound.before, sound.id, dir);
        check_sound(sound.after, sound.id, dir);
    }
    (void)tsn::records::to_value(state);
    return 0;
}
