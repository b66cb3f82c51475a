// Store and record text: the JSON reader, the value tree reader and the record codecs on top.
#include "records/benchmarks.hpp"
#include "records/codec.hpp"
#include "records/node.hpp"
#include "records/settings.hpp"
#include "records/sync_records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tsn::records;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (auto doc = parse_document(text, &error)) {
        const Node node(*doc);
        (void)node.to_value();
        (void)node.unexpected();
    }
    if (auto value = parse_value(text, &error)) {
        // What the writer makes of a tree must read back as the same tree.
        const std::string written = tsn::json::write_pretty(*value);
        auto again = parse_value(written, &error);
        if (!again || *again != *value) std::abort();
        (void)from_value<AppSettingsDto>(*value);
    }
    (void)from_text<AppSettingsDto>(text);
    (void)from_text<SyncStateFile>(text);
    (void)from_text<Benchmarks>(text);
    return 0;
}
