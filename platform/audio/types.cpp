/*
 * Gives status codes their text, prints GUIDs, and forwards the layer's free functions to the
 * active backend. Activation ties these together: the device path a caller passes is compared with
 * the printed form of two interface class GUIDs, and the match selects the data flow the backend
 * opens. Nothing is cached here, so each forwarded call asks backend() again.
 */
#include "platform/audio/types.hpp"

#include "platform/audio/backend.hpp"

#include <fmt/format.h>

namespace tsn::platform::audio {

std::string format_message(Status s) {
    // The labels are written as unsigned values because those from 0x80000000 up don't fit the
    // signed Status; the cast makes both sides agree.
    switch (static_cast<std::uint32_t>(s)) {
        case 0x00000000: return "The operation completed successfully.";
        // This is kFalse, which succeeded() accepts, so having a text here doesn't mean that the
        // call failed.
        case 0x00000001: return "Incorrect function.";
        case 0x80004001: return "Not implemented";
        case 0x80004002: return "No such interface supported";
        case 0x80004003: return "Invalid pointer";
        case 0x80004005: return "Unspecified error";
        case 0x8007000E: return "Not enough memory resources are available to complete this operation.";
        case 0x80070057: return "The parameter is incorrect.";
        case 0x80070006: return "The handle is invalid.";
        case 0x80070490: return "Element not found.";
        case 0x800705B4: return "This operation returned because the timeout period expired.";
        case 0x80010106: return "Cannot change thread mode after it is set.";
        case 0x88890001: return "The audio client has not been initialized.";
        case 0x88890002: return "The audio client has already been initialized.";
        case 0x88890003: return "The endpoint does not support this operation for its direction.";
        case 0x88890004: return "The audio endpoint device has been unplugged, or the audio hardware or resources have been reconfigured, disabled, removed, or otherwise made unavailable for use.";
        case 0x88890005: return "The audio stream was not stopped at the time of the call.";
        case 0x88890006: return "The requested buffer is larger than the free space of the stream buffer.";
        case 0x88890007: return "A buffer operation was called out of order.";
        case 0x88890008: return "The requested audio format is not supported by the device.";
        case 0x88890009: return "The released size exceeds the size of the buffer.";
        case 0x8889000A: return "The audio endpoint device is already in use in exclusive mode.";
        case 0x8889000B: return "A buffer operation is pending.";
        case 0x8889000C: return "The thread is not registered.";
        case 0x8889000E: return "Exclusive mode is not allowed on this device.";
        case 0x8889000F: return "The audio endpoint could not be created.";
        case 0x88890010: return "The audio service is not running.";
        case 0x88890011: return "The stream was not initialized for event-driven buffering.";
        case 0x88890012: return "The device supports exclusive mode only.";
        case 0x88890013: return "The buffer duration and period are not equal.";
        case 0x88890014: return "The event handle has not been set.";
        case 0x88890015: return "The buffer size is incorrect.";
        case 0x88890016: return "The buffer size is not valid for this device.";
        case 0x88890017: return "The processing time of the audio stream exceeded its limit.";
        case 0x88890018: return "The audio buffer could not be reached.";
        case 0x88890019: return "The buffer size is not aligned to the device.";
        case 0x88890020: return "The device period is not valid.";
        case 0x88890026: return "The stream's resources were invalidated; it must be recreated.";
        case 0x88890100: return "The output device plays into the chosen input device, so what is sent there would come back into the microphone (a feedback loop). Choose another output or input device.";
        // Codes without a case still show their number, padded to eight digits: kAudioBufferEmpty
        // gives "Unknown error 0x08890001".
        default: return fmt::format("Unknown error 0x{:08X}", static_cast<std::uint32_t>(s));
    }
}

std::u16string guid_text(const Guid& g) {
    // The doubled braces print one literal brace each. The first two bytes of data4 form the
    // fourth group and the other six the last, so kSubtypePcm prints as
    // {00000001-0000-0010-8000-00AA00389B71}.
    std::string s = fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1,
                                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                                g.data4[5], g.data4[6], g.data4[7]);
    // Widening char by char is enough because the text holds only ASCII hex digits, dashes and
    // braces.
    return std::u16string(s.begin(), s.end());
}

Status string_from_iid(const Guid& iid, std::u16string& out) {
    out = guid_text(iid);
    return code::kOk;
}

// The arguments are checked in order: handler, interface, path. A failure in any of them is
// returned directly, before the backend is involved and without touching `operation`.
Status activate_audio_interface_async(std::u16string_view path, const Guid& iid,
                                      std::shared_ptr<ActivationHandler> handler,
                                      std::shared_ptr<ActivateOperation>& operation) {
    if (!handler) return code::kPointer;
    if (!(iid == guid::kAudioClient)) return code::kNoInterface;
    DataFlow flow;
    // The path must equal the whole GUID text, with braces and upper-case digits. A lower-case
    // spelling or the path of a specific device ends in kNotFound.
    if (path == guid_text(guid::kDeviceInterfaceAudioRender)) flow = DataFlow::Render;
    else if (path == guid_text(guid::kDeviceInterfaceAudioCapture)) flow = DataFlow::Capture;
    else return code::kNotFound;
    // The handler is moved on, so it must not be used here after this call.
    return backend().activate_default(flow, std::move(handler), operation);
}

Status create_device_enumerator(std::shared_ptr<DeviceEnumerator>& out) {
    out = backend().enumerator();
    // A null enumerator is how the backend shows that it has none to give; callers see it as the
    // audio service not running, and `out` is then null.
    return out ? code::kOk : code::kAudioServiceNotRunning;
}

// Takes its time from the backend, so readings share the clock that the backend uses for
// now_100ns().
std::uint64_t performance_counter_100ns() { return backend().now_100ns(); }

}  // namespace tsn::platform::audio
