#pragma once
// Process-wide structured logging. Every module logs under a target of its own:
//   constexpr const char* kTarget = "tessarindo_lib::application::audio_engine";
//   TSN_INFO(kTarget, "Playing sound: {}", id);
//   TSN_WARN_F(kTarget, (tsn::log::Fields{{"error", err}}), "Failed to save the onboarding version");
// Field values are JSON values (booleans, integers, floats, texts); values shown by their text form
// (128-bit integers, byte strings, errors, debug text) come from the helpers below:
//   TSN_DEBUG_F(kTarget, (tsn::log::Fields{tsn::log::bytes("digest", d), tsn::log::display("error", e)}), "...");
// Spans name the work a thread is in; every record made while one is open shows it:
//   tsn::log::Span span("sync_cycle", {{"attempt", 2}});
// Targets: the program's own code logs under `tessarindo_lib::...`, the platform layers under
// `platform::desktop[::updater|::webview]` and `audio_host::...`.
// Never log from real-time audio code in steady state.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

enum class FieldKind : std::uint8_t {
    Value,      // the JSON value itself; texts are quoted in log lines
    Formatted,  // `value` is the text form of a value that JSON cannot hold; shown unquoted
};

struct Field {
    std::string name;
    nlohmann::json value;
    FieldKind kind = FieldKind::Value;
};
using Fields = std::vector<Field>;

// Values recorded by their text form.
Field display(std::string name, std::string_view text);     // an error or another displayable value
Field debug_text(std::string name, std::string_view text);  // a value recorded for debugging
Field bytes(std::string name, std::span<const std::uint8_t> data);  // "[0a ff]"
Field int128(std::string name, __int128 v);
Field uint128(std::string name, unsigned __int128 v);

// True when a record of this level and target passes the filter. False before logging starts.
bool enabled(Level level, std::string_view target) noexcept;

// Records one event. `message` is already formatted. Does nothing before logging starts.
void record(Level level, std::string_view target, std::string message, Fields fields = {});

// An open span of the calling thread, from construction to destruction (innermost last).
class Span {
public:
    explicit Span(std::string name, Fields fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::string& name() const { return name_; }
    const Fields& fields() const { return fields_; }

private:
    std::string name_;
    Fields fields_;
};

// The spans open on the calling thread, outermost first.
std::span<const Span* const> open_spans() noexcept;

}  // namespace tsn::log

#define TSN_LOG_AT(level, target, fields, ...)                                            \
    do {                                                                                  \
        if (::tsn::log::enabled(level, target))                                           \
            ::tsn::log::record(level, target, ::fmt::format(__VA_ARGS__), fields);        \
    } while (0)

#define TSN_ERROR(target, ...) TSN_LOG_AT(::tsn::log::Level::Error, target, {}, __VA_ARGS__)
#define TSN_WARN(target, ...) TSN_LOG_AT(::tsn::log::Level::Warn, target, {}, __VA_ARGS__)
#define TSN_INFO(target, ...) TSN_LOG_AT(::tsn::log::Level::Info, target, {}, __VA_ARGS__)
#define TSN_DEBUG(target, ...) TSN_LOG_AT(::tsn::log::Level::Debug, target, {}, __VA_ARGS__)
#define TSN_TRACE(target, ...) TSN_LOG_AT(::tsn::log::Level::Trace, target, {}, __VA_ARGS__)

#define TSN_ERROR_F(target, fields, ...) TSN_LOG_AT(::tsn::log::Level::Error, target, fields, __VA_ARGS__)
#define TSN_WARN_F(target, fields, ...) TSN_LOG_AT(::tsn::log::Level::Warn, target, fields, __VA_ARGS__)
#define TSN_INFO_F(target, fields, ...) TSN_LOG_AT(::tsn::log::Level::Info, target, fields, __VA_ARGS__)
#define TSN_DEBUG_F(target, fields, ...) TSN_LOG_AT(::tsn::log::Level::Debug, target, fields, __VA_ARGS__)
#define TSN_TRACE_F(target, fields, ...) TSN_LOG_AT(::tsn::log::Level::Trace, target, fields, __VA_ARGS__)
