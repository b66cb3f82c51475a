#pragma once
// Log records as the front end sees them, and the front end's own records coming back.
//
//   LogEntry         {timestamp, level, source, target, message, fields}; `fields` left out when empty
//   WebviewLogEntry  {level, message}, both required (argument of "log_batch_from_webview")
//
// `LogFieldCollector` gathers an event's message and fields: a field named `message` becomes the
// message (non-text values as their JSON text), every other field lands in `fields` by name.

#include "infrastructure/log/log.hpp"
#include "records/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::log {

// Origin words of log entries and crash reports.
inline constexpr const char* kSourceBackend = "backend";
inline constexpr const char* kSourceFramework = "framework";
inline constexpr const char* kSourceWebview = "webview";

// `tessarindo` or `tessarindo_lib`, alone or followed by `::` and a module path.
bool is_own_module(std::string_view target) noexcept;
// "backend" for the program's own modules, "framework" for every other target.
const char* source_of(std::string_view target) noexcept;

std::string_view level_name(Level level) noexcept;   // lower case: "trace" ... "error"
std::string_view level_label(Level level) noexcept;  // upper case: "TRACE" ... "ERROR"

using FieldMap = std::map<std::string, json::Value>;

struct LogEntry {
    std::uint64_t timestamp = 0;  // ms since 1970
    std::string level;
    std::string source;
    std::string target;
    std::string message;
    std::optional<FieldMap> fields;  // absent when the record has no field besides the message
};

struct WebviewLogEntry {
    std::string level;
    std::string message;
};

class LogFieldCollector {
public:
    void record_f64(std::string_view name, double v);
    void record_i64(std::string_view name, std::int64_t v);
    void record_u64(std::string_view name, std::uint64_t v);
    void record_i128(std::string_view name, __int128 v);
    void record_u128(std::string_view name, unsigned __int128 v);
    void record_bool(std::string_view name, bool v);
    void record_str(std::string_view name, std::string_view v);
    void record_bytes(std::string_view name, std::span<const std::uint8_t> v);
    void record_error(std::string_view name, std::string_view display_text);
    void record_debug(std::string_view name, std::string_view debug_text);
    // A field of the logging API, by its kind and JSON type.
    void record(const Field& field);

    const std::string& message() const { return message_; }
    const FieldMap& fields() const { return fields_; }
    FieldMap take_fields() { return std::move(fields_); }

private:
    void put(std::string_view name, json::Value v);
    std::string message_;
    FieldMap fields_;
};

// Text forms shared by the collector and the line layout.
std::string bytes_text(std::span<const std::uint8_t> data);  // "[0a ff]"
std::string int128_text(__int128 v);
std::string uint128_text(unsigned __int128 v);

}  // namespace tsn::log

template <>
struct tsn::records::Record<tsn::log::LogEntry> {
    static constexpr std::string_view name = "LogEntry";
    static auto fields() {
        using E = tsn::log::LogEntry;
        return std::make_tuple(required("timestamp", &E::timestamp), required("level", &E::level),
                               required("source", &E::source), required("target", &E::target),
                               required("message", &E::message),
                               omit_when_absent(optional("fields", &E::fields)));
    }
};

template <>
struct tsn::records::Record<tsn::log::WebviewLogEntry> {
    static constexpr std::string_view name = "WebviewLogEntry";
    static auto fields() {
        using E = tsn::log::WebviewLogEntry;
        return std::make_tuple(required("level", &E::level), required("message", &E::message));
    }
};
