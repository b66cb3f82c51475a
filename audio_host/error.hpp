#pragma once
// The one error of the audio host, and the rule that turns a failed platform call into it.
//
//   HostError e = with_context("Failed to get mix format", status);
//   e.text();  // "Failed to get mix format: <system text> (os error -2004287484)"
//
// HostResult<T> is a value or a HostError (HostResult<void>: success or a HostError).

#include "platform/audio/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tsn::audio_host {

using Status = platform::audio::Status;

enum class HostErrorKind : std::uint8_t {
    DeviceBusy,
    RouteChanged,
    DeviceNotAvailable,
    HostUnavailable,
    InvalidArgument,
    RealtimeRefused,
    ResourceLimit,
    StreamInvalidated,
    UnsupportedConfig,
    UnsupportedOperation,
    Xrun,
    BackendError,
};

// The fixed text of a kind.
std::string_view kind_text(HostErrorKind kind) noexcept;

struct HostError {
    std::optional<std::string> message;
    HostErrorKind kind = HostErrorKind::BackendError;

    HostError() = default;
    explicit HostError(HostErrorKind k) : kind(k) {}
    HostError(HostErrorKind k, std::string m) : message(std::move(m)), kind(k) {}

    // The message, or the kind's text when there is none.
    std::string text() const;
};

// "<system text> (os error <signed code>)".
std::string platform_error_text(Status status);
// The kind a status code maps to.
HostErrorKind kind_of_status(Status status) noexcept;
// Kind by the table; message: the platform error text.
HostError host_error_from_hresult(Status status);
// "<context>: <platform error text>", with the code's kind.
HostError with_context(std::string_view context, Status status);
// "<context>: <inner text>", with the inner kind.
HostError with_context(std::string_view context, const HostError& inner);

// The line the preview streams' error callback writes: "an error occurred on output stream: <text>";
// none for route changes, refused real-time scheduling and xruns, which it drops.
std::optional<std::string> stream_error_line(const HostError& error);
// The preview streams' error callback: writes stream_error_line to the standard error stream.
void log_stream_error(const HostError& error);

template <class T>
class [[nodiscard]] HostResult {
public:
    HostResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    HostResult(HostError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }
    const HostError& error() const { return std::get<1>(v_); }
    HostError&& take_error() { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, HostError> v_;
};

template <>
class [[nodiscard]] HostResult<void> {
public:
    HostResult() = default;
    HostResult(HostError error) : e_(std::move(error)) {}  // NOLINT(implicit)
    bool ok() const noexcept { return !e_; }
    explicit operator bool() const noexcept { return ok(); }
    const HostError& error() const { return *e_; }
    HostError&& take_error() { return std::move(*e_); }

private:
    std::optional<HostError> e_;
};

}  // namespace tsn::audio_host
