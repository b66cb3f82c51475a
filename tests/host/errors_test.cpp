/*
 * Pins how platform status codes become host error kinds, and how the texts shown for them are put
 * together. A status is mapped to a kind, and with_context() puts a prefix before its text without
 * changing the kind. stream_error_line() then turns such an error into a log line, or into nothing
 * for kinds that are not reported.
 */
#include "audio_host/error.hpp"

#include <gtest/gtest.h>

using namespace tsn::audio_host;
namespace code = tsn::platform::audio::code;

TEST(HostErrors, KindsOfStatusCodes) {
    struct Case {
        // Unsigned because these literals do not fit a signed 32-bit integer; they are cast to
        // Status for the call.
        std::uint32_t code;
        HostErrorKind kind;
    };
    // Codes without a kind of their own must fall back to BackendError, as 0x88890000 and
    // 0x800705B4 do.
    const Case cases[] = {
        {0x88890001, HostErrorKind::UnsupportedOperation}, {0x88890004, HostErrorKind::DeviceNotAvailable},
        {0x88890005, HostErrorKind::UnsupportedOperation}, {0x88890006, HostErrorKind::BackendError},
        {0x88890008, HostErrorKind::UnsupportedConfig},    {0x8889000A, HostErrorKind::DeviceBusy},
        {0x8889000D, HostErrorKind::BackendError},         {0x8889000F, HostErrorKind::DeviceNotAvailable},
        {0x88890010, HostErrorKind::HostUnavailable},      {0x88890017, HostErrorKind::BackendError},
        {0x8889001A, HostErrorKind::BackendError},         {0x88890020, HostErrorKind::UnsupportedConfig},
        {0x88890026, HostErrorKind::StreamInvalidated},    {0x88890027, HostErrorKind::BackendError},
        {0x88890000, HostErrorKind::BackendError},         {0x800705B4, HostErrorKind::BackendError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind_of_status(static_cast<Status>(c.code)), c.kind) << std::hex << c.code;
}

TEST(HostErrors, TextsAndContexts) {
    EXPECT_EQ(HostError(HostErrorKind::Xrun).text(), "A buffer underrun or overrun occurred.");
    EXPECT_EQ(HostError(HostErrorKind::BackendError).text(), "The audio backend returned an unclassified error.");

    const HostError mix = with_context("Failed to get mix format", code::kAudioDeviceInvalidated);
    EXPECT_EQ(mix.kind, HostErrorKind::DeviceNotAvailable);
    const std::string system = tsn::platform::audio::format_message(code::kAudioDeviceInvalidated);
    // The number is the status read as a signed 32-bit value: 0x88890004 is 2290679812, and minus
    // 4294967296 that gives -2004287484.
    EXPECT_EQ(mix.text(), "Failed to get mix format: " + system + " (os error -2004287484)");
    EXPECT_EQ(host_error_from_hresult(code::kAudioDeviceInUse).text(),
              tsn::platform::audio::format_message(code::kAudioDeviceInUse) + " (os error -2004287478)");

    // A context around an already wrapped error keeps the innermost kind and the whole text.
    const HostError activation = host_error_from_hresult(code::kAudioDeviceInUse);
    // Contexts are added from the inside out, so the outermost ends up first in the text. The
    // system message and its number appear once, at the end, and DeviceBusy survives both layers.
    const HostError outer = with_context("Failed to build audio client", with_context("Failed to get audio client", activation));
    EXPECT_EQ(outer.kind, HostErrorKind::DeviceBusy);
    EXPECT_EQ(outer.text(), "Failed to build audio client: Failed to get audio client: " + activation.text());
    // A wrapped error without a message carries its kind's text.
    EXPECT_EQ(with_context("Ctx", HostError(HostErrorKind::Xrun)).text(), "Ctx: A buffer underrun or overrun occurred.");
}

TEST(HostErrors, PreviewStreamErrorLines) {
    EXPECT_EQ(stream_error_line(with_context("Failed to get current padding", code::kAudioDeviceInvalidated)),
              "an error occurred on output stream: Failed to get current padding: " +
                  platform_error_text(code::kAudioDeviceInvalidated));
    // An error without a message still gives a full line, ending in the text of its kind.
    EXPECT_EQ(stream_error_line(HostError(HostErrorKind::DeviceNotAvailable)),
              "an error occurred on output stream: " + std::string(kind_text(HostErrorKind::DeviceNotAvailable)));
    // These kinds give no line at all, even when the error carries a message.
    for (auto dropped : {HostErrorKind::RouteChanged, HostErrorKind::RealtimeRefused, HostErrorKind::Xrun})
        EXPECT_EQ(stream_error_line(HostError(dropped, "ignored")), std::nullopt);
}
