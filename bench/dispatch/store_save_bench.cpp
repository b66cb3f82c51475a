// Saving "soundboard.json" with 1,000 sounds: serialise, refresh the backup, write, flush, rename.
#include "application/stores/durable_store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ta = tsn::stores;
using tsn::json::Value;

namespace {

// Builds a synthetic soundboard of 1,000 entries and times two things with it: replacing the
// "pads" key of a store on disk, and turning the same data into pretty-printed text in memory.
// sound derives one entry from its index and pads gathers the entries into an object. Both
// benchmarks build their data before the timed loop, so only the save or the serialising is
// measured, and the second figure helps to judge how much of the first is text output.
Value sound(int i) {
    const std::string id = "sound-" + std::to_string(i);
    return Value{
        {"id", id},
        {"name", "Sound number " + std::to_string(i)},
        {"customName", nullptr},
        {"path", "/home/user/.local/share/com.tessarindo.app/sounds/" + id + ".wav"},
        {"duration", 2.75 + i % 7},
        {"volume", 0.8},
        {"speed", 1.0},
        {"folderIds", {"folder-1", "folder-2"}},
        {"addedAt", 1700000000000 + i},
        {"order", i},
        {"trimStart", 0.0},
        {"trimEnd", nullptr},
        {"hotkey", i % 10 == 0 ? Value("Ctrl+Shift+" + std::to_string(i % 9)) : Value()},
        {"image", {{"localPath", "images/" + id + ".png"}, {"originalUrl", nullptr}, {"attribution", nullptr}}},
        {"emoji", "🔊"},
        {"hue", i % 360},
        {"origin",
         {{"provider", "freesound"},
          {"url", "https://example.org/sounds/" + std::to_string(i)},
          {"title", "A recorded sound"},
          {"author", "someone"},
          {"license", {{"code", "cc-by"}, {"name", "Attribution 4.0"}, {"url", "https://example.org/license"}}},
          {"attribution", "A recorded sound by someone"}}},
    };
}

Value pads(int count) {
    Value sounds = Value::object();
    // The key has to be spelled as sound spells the entry's own id, so that the two agree.
    for (int i = 0; i < count; ++i) sounds["sound-" + std::to_string(i)] = sound(i);
    return Value{{"sounds", std::move(sounds)}};
}

void SaveSoundboard1000(benchmark::State& st) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsn-save-bench.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and tmpl holds the real
    // folder name only after this call.
    if (!::mkdtemp(tmpl.data())) {
        st.SkipWithError("no scratch folder");
        return;
    }
    const std::filesystem::path dir = tmpl;
    auto store = ta::load_store(dir / "soundboard.json");
    const Value value = pads(1000);
    // Both keys are saved once untimed, so that the file is there at its full size when file_size
    // reads it and the timed saves replace existing content.
    ta::save_store(*store, "folders", Value::array());
    ta::save_store(*store, "pads", value);
    std::uintmax_t bytes = std::filesystem::file_size(dir / "soundboard.json");
    for (auto _ : st)
        if (auto error = ta::save_store(*store, "pads", value)) st.SkipWithError(error->c_str());
    st.counters["file_bytes"] = static_cast<double>(bytes);
    std::filesystem::remove_all(dir);
}
BENCHMARK(SaveSoundboard1000)->Unit(benchmark::kMillisecond);

void SerializeSoundboard1000(benchmark::State& st) {
    const Value value = Value{{"folders", Value::array()}, {"pads", pads(1000)}};
    // Handing the text to DoNotOptimize keeps the compiler from dropping a result that nothing
    // else reads.
    for (auto _ : st) benchmark::DoNotOptimize(tsn::json::write_pretty(value));
}
BENCHMARK(SerializeSoundboard1000)->Unit(benchmark::kMillisecond);

}  // namespace
