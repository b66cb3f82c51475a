// For kill_during_save.sh:
//   store_save_loop save DIR    saves "soundboard.json" over and over, with changing sizes, until killed
//   store_save_loop check DIR   prints "unparseable NAME" when the file or its backup is there but
//                               is no JSON object, else opens the store and prints its health
#include "application/stores/durable_store.hpp"
#include "platform/store/durable_file.hpp"
#include "records/node.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace ta = tsn::stores;
using tsn::json::Value;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path dir = argv[2];
    if (std::strcmp(argv[1], "check") == 0) {
        for (const char* name : {"soundboard.json", "soundboard.json.bak"}) {
            auto read = tsn::platform::read_file(dir / name);
            if (read.missing) continue;
            auto value = read.bytes ? tsn::records::parse_value(*read.bytes, nullptr) : std::nullopt;
            if (!value || !value->is_object()) {
                std::printf("unparseable %s\n", name);
                return 0;
            }
        }
    }
    ta::StoreRegistry registry(dir);
    auto store = ta::get_store(registry, "soundboard.json");
    if (std::strcmp(argv[1], "check") == 0) {
        std::printf("%s\n", std::string(ta::serialize_store_health(ta::store_health(*store))).c_str());
        return 0;
    }
    if (ta::store_health(*store) == ta::StoreHealth::Damaged) return 3;
    for (unsigned long round = 0;; ++round) {
        Value sounds = Value::object();
        const unsigned long count = 50 + (round * 37) % 400;
        for (unsigned long i = 0; i < count; ++i)
            sounds["sound-" + std::to_string(i)] = Value{{"id", i}, {"name", "Sound " + std::to_string(round)}};
        if (auto error = ta::save_store(*store, "pads", Value{{"sounds", sounds}})) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return 4;
        }
    }
}
