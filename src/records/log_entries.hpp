#pragma once
// Log lines as the front end sees them ("app-log", "get_recent_logs") and the lines it sends back
// ("log_batch_from_webview").

#include "records/codec.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tsn::records {

struct LogEntry {
    std::uint64_t timestamp = 0;  // milliseconds since 1970, 0 before that
    std::string level;            // "trace", "debug", "info", "warn" or "error"
    std::string source;
    std::string target;
    std::string message;
    std::map<std::string, json::Value> fields;  // the key is left out when empty

    bool operator==(const LogEntry&) const = default;
};

template <>
struct Record<LogEntry> {
    static constexpr std::string_view name = "LogEntry";
    static auto fields() {
        using S = LogEntry;
        return std::make_tuple(required("timestamp", &S::timestamp), required("level", &S::level),
                               required("source", &S::source), required("target", &S::target),
                               required("message", &S::message),
                               omit_when_empty(with_default("fields", &S::fields, std::map<std::string, json::Value>{})));
    }
};

struct WebviewLogEntry {
    std::string level;
    std::string message;

    bool operator==(const WebviewLogEntry&) const = default;
};

template <>
struct Record<WebviewLogEntry> {
    static constexpr std::string_view name = "WebviewLogEntry";
    static auto fields() {
        using S = WebviewLogEntry;
        return std::make_tuple(required("level", &S::level), required("message", &S::message));
    }
};

inline Result<WebviewLogEntry> webview_log_entry_from_value(const json::Value& v) {
    return from_value<WebviewLogEntry>(v);
}
// The `entries` argument: an array read element by element; the first failing element fails it all.
inline Result<std::vector<WebviewLogEntry>> log_entries_arg(const json::Value& v) {
    return from_value<std::vector<WebviewLogEntry>>(v);
}

}  // namespace tsn::records
