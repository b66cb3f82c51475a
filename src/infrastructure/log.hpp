#pragma once
// Process-wide structured logging. Every module logs under a target of its own:
//   constexpr const char* kTarget = "tessarindo_lib::application::audio_engine";
//   TSN_INFO(kTarget, "Playing sound: {}", id);
//   TSN_WARN_F(kTarget, (tsn::log::Fields{{"error", err}}), "Failed to save the onboarding version");
// Never log from real-time audio code in steady state.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
    std::string name;
    nlohmann::json value;
};
using Fields = std::vector<Field>;

// True when a record of this level and target passes the filter.
bool enabled(Level level, std::string_view target) noexcept;

// Records one event. `message` is already formatted.
void record(Level level, std::string_view target, std::string message, Fields fields = {});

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
