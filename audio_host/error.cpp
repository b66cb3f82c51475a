/*
 * Turns platform status codes into HostError values and errors into text. A code is used twice:
 * kind_of_status reduces it to a kind that code can branch on, while platform_error_text keeps the
 * system's wording and the number for people. host_error_from_hresult and with_context join the
 * two, and wrapping an existing error adds a prefix but leaves its kind alone. The stream
 * functions at the end use the kind to decide whether an error is written.
 */
#include "audio_host/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace tsn::audio_host {

std::string_view kind_text(HostErrorKind kind) noexcept {
    // There is no default label, so a compiler that checks enum switches can point out a newly
    // added kind. The return after the switch covers values outside the enumerators.
    switch (kind) {
        case HostErrorKind::DeviceBusy:
            return "The requested device is temporarily busy. Another application or stream may be using it.";
        case HostErrorKind::RouteChanged:
            return "The audio route changed. The stream was automatically rerouted to a different device.";
        case HostErrorKind::DeviceNotAvailable:
            return "The requested audio device is not available. It may have been disconnected.";
        case HostErrorKind::HostUnavailable:
            return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
        case HostErrorKind::InvalidArgument: return "Invalid input or argument.";
        case HostErrorKind::RealtimeRefused:
            return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load.";
        case HostErrorKind::ResourceLimit:
            return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
        case HostErrorKind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
        case HostErrorKind::UnsupportedConfig: return "The requested stream configuration is not supported by the device.";
        case HostErrorKind::UnsupportedOperation: return "The requested operation is not supported.";
        case HostErrorKind::Xrun: return "A buffer underrun or overrun occurred.";
        case HostErrorKind::BackendError: return "The audio backend returned an unclassified error.";
    }
    return "The audio backend returned an unclassified error.";
}

std::string HostError::text() const { return message ? *message : std::string(kind_text(kind)); }

std::string platform_error_text(Status status) {
    return fmt::format("{} (os error {})", platform::audio::format_message(status), status);
}

HostErrorKind kind_of_status(Status status) noexcept {
    using K = HostErrorKind;
    constexpr std::uint32_t kFirst = 0x88890001;
    // Indexed by the code minus the first audio-client code; unlisted entries are BackendError.
    static constexpr std::array<K, 38> kTable = [] {
        std::array<K, 38> t{};
        t.fill(K::BackendError);
        // The slot is the code's distance from the first one: 0x8889000A goes to slot 9 and
        // 0x88890026 to slot 37, the last. A higher code needs a larger array; without it the
        // constant evaluation fails to compile.
        auto at = [&](std::uint32_t c, K k) { t[c - 0x88890001] = k; };
        at(0x88890001, K::UnsupportedOperation);
        at(0x88890002, K::UnsupportedOperation);
        at(0x88890003, K::UnsupportedOperation);
        at(0x88890004, K::DeviceNotAvailable);
        at(0x88890005, K::UnsupportedOperation);
        at(0x88890008, K::UnsupportedConfig);
        at(0x8889000A, K::DeviceBusy);
        at(0x8889000E, K::UnsupportedConfig);
        at(0x8889000F, K::DeviceNotAvailable);
        at(0x88890010, K::HostUnavailable);
        at(0x88890012, K::UnsupportedConfig);
        at(0x88890016, K::UnsupportedConfig);
        at(0x88890019, K::UnsupportedConfig);
        at(0x88890020, K::UnsupportedConfig);
        at(0x88890026, K::StreamInvalidated);
        return t;
    }();
    // Status is signed, so 0x88890004 arrives as -2004287484. The cast brings back the unsigned
    // value that the range test needs; its distance of 3 then gives DeviceNotAvailable.
    const auto u = static_cast<std::uint32_t>(status);
    if (u >= kFirst && u - kFirst < kTable.size()) return kTable[u - kFirst];
    // Success codes end up here as well, as there is no kind for "no error": check for failure
    // before converting.
    return K::BackendError;
}

HostError host_error_from_hresult(Status status) {
    return HostError(kind_of_status(status), platform_error_text(status));
}

HostError with_context(std::string_view context, Status status) {
    return HostError(kind_of_status(status), fmt::format("{}: {}", context, platform_error_text(status)));
}

HostError with_context(std::string_view context, const HostError& inner) {
    // text() falls back to the kind's fixed text, so an inner error without a message still yields
    // a complete line.
    return HostError(inner.kind, fmt::format("{}: {}", context, inner.text()));
}

std::optional<std::string> stream_error_line(const HostError& error) {
    switch (error.kind) {
        case HostErrorKind::RouteChanged:
        case HostErrorKind::RealtimeRefused:
        case HostErrorKind::Xrun: return std::nullopt;
        // Kinds not named above are reported, and so is a kind added later.
        default: return "an error occurred on output stream: " + error.text();
    }
}

void log_stream_error(const HostError& error) {
    if (auto line = stream_error_line(error)) std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace tsn::audio_host
