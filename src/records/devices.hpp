/*
 * Pairs plain structs and enums with Record and Enum specializations that hold their wire names,
 * so the codec can write them without code of its own for each type. fields() ties each key to a
 * member pointer, and nested structs, such as the channels of a mixer configuration, are described
 * by their own specialization. Where one member must agree with another, written() supplies a
 * corrected copy. A new member needs an entry in fields() as well, since nothing else links it to
 * a key.
 */
#pragma once
// The records through which the audio side reports to the front end: devices, the device-command
// envelope, the mixer configuration, and the engine's level, status and notice payloads.
// They travel one way (back end to front end) and are only written.

#include "records/codec.hpp"
#include "records/modes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsn::records {

// ---- devices ----

// Numbered 0..3: 2 when virtual, plus 1 for a render device.
enum class DeviceType : std::uint8_t { InputPhysical = 0, OutputPhysical = 1, InputVirtual = 2, OutputVirtual = 3 };

// Here the wire names equal the enumerators, while the stream, feedback and fallback enums below
// use lower-case names. The array size must match the entries: a larger one would add zero-valued
// entries with empty names.
template <>
struct Enum<DeviceType> {
    static constexpr std::string_view name = "DeviceType";
    static constexpr std::array<std::pair<DeviceType, std::string_view>, 4> names{{
        {DeviceType::InputPhysical, "InputPhysical"},
        {DeviceType::OutputPhysical, "OutputPhysical"},
        {DeviceType::InputVirtual, "InputVirtual"},
        {DeviceType::OutputVirtual, "OutputVirtual"},
    }};
};

constexpr bool is_virtual_type(DeviceType t) {
    return t == DeviceType::InputVirtual || t == DeviceType::OutputVirtual;
}
constexpr bool is_output_type(DeviceType t) {
    return t == DeviceType::OutputPhysical || t == DeviceType::OutputVirtual;
}
// Inverse of the two tests above and bound to the enumerator numbers: a virtual output is 2 + 1 =
// 3, OutputVirtual, and a physical input is 0. Renumbering the enum would break the cast.
constexpr DeviceType device_type_of(bool is_output, bool is_virtual) {
    return static_cast<DeviceType>((is_virtual ? 2 : 0) + (is_output ? 1 : 0));
}

// One listed endpoint. `id` is the identifier the front end passes back as `deviceId`.
struct AudioDevice {
    std::string id;
    std::string name;
    DeviceType device_type = DeviceType::InputPhysical;
    bool is_default = false;
    // Redundant with device_type; make_audio_device and Record<AudioDevice>::written both derive
    // it, but code that sets device_type directly leaves it as it was.
    bool is_virtual = false;  // always written as is_virtual_type(device_type)

    // Compares the stored is_virtual too, so two devices of one type differ when only one of them
    // has the flag up to date.
    bool operator==(const AudioDevice&) const = default;
};

// A device of the given kind, `id` a copy of `name`.
inline AudioDevice make_audio_device(std::string name, DeviceType type, bool is_default) {
    AudioDevice d;
    // The copy into id must come before name is moved from; in the other order id would get a
    // moved-from string.
    d.id = name;
    d.name = std::move(name);
    d.device_type = type;
    d.is_default = is_default;
    d.is_virtual = is_virtual_type(type);
    return d;
}

template <>
struct Record<AudioDevice> {
    static constexpr std::string_view name = "AudioDevice";
    static auto fields() {
        using S = AudioDevice;
        return std::make_tuple(required("id", &S::id), required("name", &S::name),
                               required("device_type", &S::device_type), required("is_default", &S::is_default),
                               required("is_virtual", &S::is_virtual));
    }
    // Works on a copy, so the caller's record keeps its own flag. An OutputVirtual device whose
    // is_virtual is false is still written with true.
    static AudioDevice written(const AudioDevice& d) {
        AudioDevice w = d;
        w.is_virtual = is_virtual_type(d.device_type);
        return w;
    }
};

// The answer envelope of the device commands: `data` on success, `error` on failure.
template <class T>
struct CommandResponse {
    // ok and failure fill the struct by position, so the order success, data, error must stay as
    // it is.
    bool success = false;
    std::optional<T> data;
    std::optional<std::string> error;

    // For DriverCheckResponse, ok(false) is a successful answer whose data is false, so success
    // and data have to be read separately.
    static CommandResponse ok(T value) { return CommandResponse{true, std::move(value), std::nullopt}; }
    static CommandResponse failure(std::string message) {
        return CommandResponse{false, std::nullopt, std::move(message)};
    }
    bool operator==(const CommandResponse&) const = default;
};

// Covers every T with one name, so the payload type does not show in the record's name. T itself
// must be a type the codec can write.
template <class T>
struct Record<CommandResponse<T>> {
    static constexpr std::string_view name = "CommandResponse";
    static auto fields() {
        using S = CommandResponse<T>;
        return std::make_tuple(required("success", &S::success), optional("data", &S::data),
                               optional("error", &S::error));
    }
};

using DeviceListResponse = CommandResponse<std::vector<AudioDevice>>;
using DriverCheckResponse = CommandResponse<bool>;

// ---- mixer ----

enum class ChannelType : std::uint8_t { Microphone, AudioFile, SystemAudio };

// Names are looked up by enumerator value, so a new channel type needs its pair here and a larger
// array size.
template <>
struct Enum<ChannelType> {
    static constexpr std::string_view name = "ChannelType";
    static constexpr std::array<std::pair<ChannelType, std::string_view>, 3> names{{
        {ChannelType::Microphone, "Microphone"},
        {ChannelType::AudioFile, "AudioFile"},
        {ChannelType::SystemAudio, "SystemAudio"},
    }};
};

// A default channel is an audible microphone at volume 1, neither muted nor solo. Equality is
// memberwise, so a NaN volume makes a channel unequal even to itself.
struct MixerChannel {
    std::string id;
    std::string name;
    ChannelType channel_type = ChannelType::Microphone;
    float volume = 1.0f;
    bool muted = false;
    bool solo = false;

    bool operator==(const MixerChannel&) const = default;
};

// Holds its channels by value and in order; two configurations with the same channels in a
// different order are unequal.
struct MixerConfig {
    float master_volume = 1.0f;
    std::vector<MixerChannel> channels;
    std::uint32_t sample_rate = 48000;
    std::uint32_t buffer_size = 1024;

    bool operator==(const MixerConfig&) const = default;
};

// Has to be declared before anything writes a MixerConfig, because the channels field is written
// through it.
template <>
struct Record<MixerChannel> {
    static constexpr std::string_view name = "MixerChannel";
    static auto fields() {
        using S = MixerChannel;
        return std::make_tuple(required("id", &S::id), required("name", &S::name),
                               required("channel_type", &S::channel_type), required("volume", &S::volume),
                               required("muted", &S::muted), required("solo", &S::solo));
    }
};

// Mixer keys are snake_case, unlike the camelCase keys of AudioLevels below.
template <>
struct Record<MixerConfig> {
    static constexpr std::string_view name = "MixerConfig";
    static auto fields() {
        using S = MixerConfig;
        return std::make_tuple(required("master_volume", &S::master_volume), required("channels", &S::channels),
                               required("sample_rate", &S::sample_rate), required("buffer_size", &S::buffer_size));
    }
};

// ---- engine payloads ----

constexpr std::size_t spectrum_bands = 14;
using Spectrum = std::array<std::uint8_t, spectrum_bands>;

// Linear amplitudes (NaN before the first measurement, written as null); ducking in positive dB.
struct AudioLevels {
    // NaN marks a level as not yet measured and keeps it apart from 0, which is real silence. The
    // struct has no operator==; with these defaults two fresh values would not compare equal
    // anyway.
    float input_rms = std::numeric_limits<float>::quiet_NaN();
    float input_peak = std::numeric_limits<float>::quiet_NaN();
    float output_rms = std::numeric_limits<float>::quiet_NaN();
    float output_peak = std::numeric_limits<float>::quiet_NaN();
    float monitoring_rms = std::numeric_limits<float>::quiet_NaN();
    float sounds_rms = std::numeric_limits<float>::quiet_NaN();
    float sounds_peak = std::numeric_limits<float>::quiet_NaN();
    // Starts at 0 and not NaN: without ducking the reduction is a known 0 dB.
    float ducking_db = 0.0f;
    // One byte for each of the 14 bands when present.
    std::optional<Spectrum> sounds_spectrum;  // the key is left out when absent
};

// The wire keys are camelCase while the members are snake_case, so renaming a member leaves the
// payload unchanged but renaming a key does not.
template <>
struct Record<AudioLevels> {
    static constexpr std::string_view name = "AudioLevels";
    static auto fields() {
        using S = AudioLevels;
        return std::make_tuple(required("inputRms", &S::input_rms), required("inputPeak", &S::input_peak),
                               required("outputRms", &S::output_rms), required("outputPeak", &S::output_peak),
                               required("monitoringRms", &S::monitoring_rms), required("soundsRms", &S::sounds_rms),
                               required("soundsPeak", &S::sounds_peak), required("duckingDb", &S::ducking_db),
                               omit_when_absent(optional("soundsSpectrum", &S::sounds_spectrum)));
    }
};

// Inactive is the state a default StreamStatus starts in.
enum class StreamState : std::uint8_t { Inactive, Active, Lost };

template <>
struct Enum<StreamState> {
    static constexpr std::string_view name = "StreamState";
    static constexpr std::array<std::pair<StreamState, std::string_view>, 3> names{{
        {StreamState::Inactive, "inactive"},
        {StreamState::Active, "active"},
        {StreamState::Lost, "lost"},
    }};
};

// One of the three streams of EngineStatus. device, error and state are independent members;
// nothing here forces an error to go with Lost.
struct StreamStatus {
    std::optional<std::string> device;
    std::optional<std::string> error;
    StreamState state = StreamState::Inactive;

    bool operator==(const StreamStatus&) const = default;
};

// The engine's published status; `revision` grows with each new status.
struct EngineStatus {
    StreamStatus input;
    StreamStatus output;
    StreamStatus monitoring;
    // Takes part in operator==, so two statuses with identical streams but different revisions are
    // unequal.
    std::uint64_t revision = 0;
    bool running = false;

    bool operator==(const EngineStatus&) const = default;
};
using DeviceStatus = EngineStatus;

// Lists state between device and error although the struct declares it last; the member pointers
// make the two orders independent.
template <>
struct Record<StreamStatus> {
    static constexpr std::string_view name = "StreamStatus";
    static auto fields() {
        using S = StreamStatus;
        return std::make_tuple(optional("device", &S::device), required("state", &S::state),
                               optional("error", &S::error));
    }
};

// input, output and monitoring are each written as a nested StreamStatus.
template <>
struct Record<EngineStatus> {
    static constexpr std::string_view name = "EngineStatus";
    static auto fields() {
        using S = EngineStatus;
        return std::make_tuple(required("revision", &S::revision), required("running", &S::running),
                               required("input", &S::input), required("output", &S::output),
                               required("monitoring", &S::monitoring));
    }
};

// None is the last enumerator, not the zero value, so a notice must name it to mean no cut, as the
// default in FeedbackGuardNotice does.
enum class FeedbackCut : std::uint8_t { Microphone, Monitoring, None };

template <>
struct Enum<FeedbackCut> {
    static constexpr std::string_view name = "FeedbackCut";
    static constexpr std::array<std::pair<FeedbackCut, std::string_view>, 3> names{{
        {FeedbackCut::Microphone, "microphone"},
        {FeedbackCut::Monitoring, "monitoring"},
        {FeedbackCut::None, "none"},
    }};
};

// With a cut, how long the path stays cut (written as at least 1 s); with `None`, written as 0.
struct FeedbackGuardNotice {
    FeedbackCut cut = FeedbackCut::None;
    std::uint32_t seconds = 0;

    bool operator==(const FeedbackGuardNotice&) const = default;
};

template <>
struct Record<FeedbackGuardNotice> {
    static constexpr std::string_view name = "FeedbackGuardNotice";
    static auto fields() {
        using S = FeedbackGuardNotice;
        return std::make_tuple(required("cut", &S::cut), required("seconds", &S::seconds));
    }
    // {None, 5} is written as {None, 0}, {Microphone, 0} as {Microphone, 1}, and {Microphone, 7}
    // unchanged. A written 0 therefore occurs only without a cut.
    static FeedbackGuardNotice written(const FeedbackGuardNotice& n) {
        if (n.cut == FeedbackCut::None) return {FeedbackCut::None, 0};
        return {n.cut, n.seconds < 1 ? 1u : n.seconds};
    }
};

// The zero value is TooHeavy, while a default NoiseFallbackNotice starts with TooSlow.
enum class NoiseFallbackReason : std::uint8_t { TooHeavy, TooSlow, LoadFailed };

template <>
struct Enum<NoiseFallbackReason> {
    static constexpr std::string_view name = "NoiseFallbackReason";
    static constexpr std::array<std::pair<NoiseFallbackReason, std::string_view>, 3> names{{
        {NoiseFallbackReason::TooHeavy, "too_heavy"},
        {NoiseFallbackReason::TooSlow, "too_slow"},
        {NoiseFallbackReason::LoadFailed, "load_failed"},
    }};
};

// A noise-suppression mode that was dropped for the standard one.
struct NoiseFallbackNotice {
    // Holds the mode that was given up, not the one now in use; Standard is merely the initial
    // value.
    NoiseSuppression mode = NoiseSuppression::Standard;
    NoiseFallbackReason reason = NoiseFallbackReason::TooSlow;

    bool operator==(const NoiseFallbackNotice&) const = default;
};

// mode is written by the name its own Enum in modes.hpp gives it, such as "strong".
template <>
struct Record<NoiseFallbackNotice> {
    static constexpr std::string_view name = "NoiseFallbackNotice";
    static auto fields() {
        using S = NoiseFallbackNotice;
        return std::make_tuple(required("mode", &S::mode), required("reason", &S::reason));
    }
};

}  // namespace tsn::records
