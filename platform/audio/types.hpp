#pragma once
// Plain types of the audio platform layer: status codes, GUIDs, wave formats, flags.
//
// The layer mirrors the shape of a COM-style audio API: calls return a 32-bit status code
// (negative = failure) and hand results back through out-parameters. Codes keep the numeric
// values that the host's error mapping relies on.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tsn::platform::audio {

using Status = std::int32_t;

constexpr bool failed(Status s) { return s < 0; }
constexpr bool succeeded(Status s) { return s >= 0; }

// Status codes.
namespace code {
constexpr Status kOk = 0;
constexpr Status kFalse = 1;
constexpr Status kNotImplemented = static_cast<Status>(0x80004001);
constexpr Status kNoInterface = static_cast<Status>(0x80004002);
constexpr Status kPointer = static_cast<Status>(0x80004003);
constexpr Status kFail = static_cast<Status>(0x80004005);
constexpr Status kOutOfMemory = static_cast<Status>(0x8007000E);
constexpr Status kInvalidArg = static_cast<Status>(0x80070057);
constexpr Status kInvalidHandle = static_cast<Status>(0x80070006);
constexpr Status kNotFound = static_cast<Status>(0x80070490);
constexpr Status kTimeout = static_cast<Status>(0x800705B4);
constexpr Status kChangedMode = static_cast<Status>(0x80010106);
// Audio client facility.
constexpr Status kAudioBufferEmpty = static_cast<Status>(0x08890001);  // success code
constexpr Status kAudioNotInitialized = static_cast<Status>(0x88890001);
constexpr Status kAudioAlreadyInitialized = static_cast<Status>(0x88890002);
constexpr Status kAudioWrongEndpointType = static_cast<Status>(0x88890003);
constexpr Status kAudioDeviceInvalidated = static_cast<Status>(0x88890004);
constexpr Status kAudioNotStopped = static_cast<Status>(0x88890005);
constexpr Status kAudioBufferTooLarge = static_cast<Status>(0x88890006);
constexpr Status kAudioOutOfOrder = static_cast<Status>(0x88890007);
constexpr Status kAudioUnsupportedFormat = static_cast<Status>(0x88890008);
constexpr Status kAudioInvalidSize = static_cast<Status>(0x88890009);
constexpr Status kAudioDeviceInUse = static_cast<Status>(0x8889000A);
constexpr Status kAudioBufferOperationPending = static_cast<Status>(0x8889000B);
constexpr Status kAudioThreadNotRegistered = static_cast<Status>(0x8889000C);
constexpr Status kAudioExclusiveModeNotAllowed = static_cast<Status>(0x8889000E);
constexpr Status kAudioEndpointCreateFailed = static_cast<Status>(0x8889000F);
constexpr Status kAudioServiceNotRunning = static_cast<Status>(0x88890010);
constexpr Status kAudioEventHandleNotExpected = static_cast<Status>(0x88890011);
constexpr Status kAudioExclusiveModeOnly = static_cast<Status>(0x88890012);
constexpr Status kAudioBufferDurationPeriodNotEqual = static_cast<Status>(0x88890013);
constexpr Status kAudioEventHandleNotSet = static_cast<Status>(0x88890014);
constexpr Status kAudioIncorrectBufferSize = static_cast<Status>(0x88890015);
constexpr Status kAudioBufferSizeError = static_cast<Status>(0x88890016);
constexpr Status kAudioCpuUsageExceeded = static_cast<Status>(0x88890017);
constexpr Status kAudioBufferError = static_cast<Status>(0x88890018);
constexpr Status kAudioBufferSizeNotAligned = static_cast<Status>(0x88890019);
constexpr Status kAudioInvalidDevicePeriod = static_cast<Status>(0x88890020);
constexpr Status kAudioResourcesInvalidated = static_cast<Status>(0x88890026);
// Not a Core Audio code: the device plays into what this process records, or the other way round.
constexpr Status kAudioDeviceFeedsCapture = static_cast<Status>(0x88890100);
}  // namespace code

// The system's text for a status code (no trailing newline).
std::string format_message(Status status);

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::u16string guid_text(const Guid& g);

namespace guid {
constexpr Guid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr Guid kSubtypeFloat{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Interface classes of the default render and capture device.
constexpr Guid kDeviceInterfaceAudioRender{0xE6327CAD, 0xDCEC, 0x4949, {0xAE, 0x8A, 0x99, 0x1E, 0x97, 0x6A, 0x79, 0xD2}};
constexpr Guid kDeviceInterfaceAudioCapture{0x2EEF81BE, 0x33FA, 0x4800, {0x96, 0x70, 0x1C, 0xD4, 0x74, 0x97, 0x2C, 0x3F}};
// Interfaces that activation can ask for.
constexpr Guid kAudioClient{0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
// Property set of endpoint names.
constexpr Guid kDeviceProperties{0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
}  // namespace guid

namespace wave_tag {
constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;
}  // namespace wave_tag

// The 18-byte head of a wave format.
struct WaveFormat {
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t samples_per_sec = 0;
    std::uint32_t avg_bytes_per_sec = 0;
    std::uint16_t block_align = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t extra_size = 0;  // bytes that follow the head: 0 or 22
};

// A wave format with its extension; `format.extra_size` is 22 when the extension counts.
struct WaveFormatExtensible {
    WaveFormat format;
    std::uint16_t valid_bits_per_sample = 0;
    std::uint32_t channel_mask = 0;
    Guid sub_format;
};

// The extension of a head whose tag is kExtensible and whose extra_size covers it, else null.
// Only valid for heads that are the first member of a WaveFormatExtensible.
inline const WaveFormatExtensible* as_extensible(const WaveFormat* f) {
    if (!f || f->format_tag != wave_tag::kExtensible || f->extra_size < 22) return nullptr;
    return reinterpret_cast<const WaveFormatExtensible*>(f);
}

// A format handed out by the platform; freeing is the pointer's job.
using OwnedWaveFormat = std::unique_ptr<WaveFormatExtensible>;

enum class DataFlow : std::uint32_t { Render = 0, Capture = 1, All = 2 };
enum class Role : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };

namespace device_state {
constexpr std::uint32_t kActive = 0x1;
constexpr std::uint32_t kDisabled = 0x2;
constexpr std::uint32_t kNotPresent = 0x4;
constexpr std::uint32_t kUnplugged = 0x8;
constexpr std::uint32_t kAll = 0xF;
}  // namespace device_state

enum class ShareMode : std::uint32_t { Shared = 0, Exclusive = 1 };

namespace stream_flag {
constexpr std::uint32_t kLoopback = 0x00020000;
constexpr std::uint32_t kEventCallback = 0x00040000;
constexpr std::uint32_t kSrcDefaultQuality = 0x08000000;
constexpr std::uint32_t kAutoConvertPcm = 0x80000000;
}  // namespace stream_flag

namespace buffer_flag {
constexpr std::uint32_t kDataDiscontinuity = 0x1;
constexpr std::uint32_t kSilent = 0x2;
constexpr std::uint32_t kTimestampError = 0x4;
}  // namespace buffer_flag

// Durations of the audio client are in 100-nanosecond units.
using Duration100ns = std::int64_t;

struct PropertyKey {
    Guid set;
    std::uint32_t id = 0;
    friend bool operator==(const PropertyKey&, const PropertyKey&) = default;
};

namespace property {
constexpr PropertyKey kFriendlyName{guid::kDeviceProperties, 14};
constexpr PropertyKey kDeviceDesc{guid::kDeviceProperties, 2};
// UInt32 1 when the sound server reports the device as virtual (a null sink and the like).
constexpr PropertyKey kServerVirtual{guid::kDeviceProperties, 0x7473};
}  // namespace property

enum class VarType : std::uint16_t { Empty = 0, UInt32 = 19, WideText = 31 };

// A property value. Wide text is a buffer of UTF-16 units that is meant to hold a terminating
// zero; readers must not trust that it does.
struct PropVariant {
    VarType type = VarType::Empty;
    std::uint32_t u32 = 0;
    std::vector<char16_t> wide;
};

inline void prop_variant_clear(PropVariant& v) {
    v.type = VarType::Empty;
    v.u32 = 0;
    v.wide.clear();
    v.wide.shrink_to_fit();
}

enum class StorageAccess : std::uint32_t { Read = 0 };

}  // namespace tsn::platform::audio
