#pragma once
// The preview commands: "preview_sound" (a sound file on the monitoring device), "stop_preview"
// and "get_preview_state" (the pad being previewed, or null); and the two steps the web preview
// shares with them.
//
// A web preview being prepared does this:
//   auto begun = state.preview_cancel.begin();        // newer requests fire begun.token
//   if (auto err = check_preview_device(app, state, device)) return fail(*err);
//   ... fetch, watching begun.token ...
//   if (auto err = send_preview_command(app, state, device, begun.generation,
//                                       engine::PreviewCommand::PlayStream{request}))
//       return fail(*err);                            // "cancelled" once a newer request began
//
// Neither writes the settings or reaches the audio engine.

#include "application/engine/preview_engine.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tsn::lib {
class AppHandle;
class Registry;
}  // namespace tsn::lib

namespace tsn::engine {
class AppState;
class OutputDeviceNames;
}  // namespace tsn::engine

namespace tsn::preview {

inline constexpr const char* kPreviewOnVirtualOutput = "preview_on_virtual_output";
inline constexpr const char* kCancelled = "cancelled";

// "preview_on_virtual_output" when `preview` names the device the mix goes to (`output`); "" and
// "default" mean the default render device, and a preview device that is not listed resolves to
// it. Blocking: it may list the devices.
std::optional<std::string> preview_device_clash(const std::string& preview, const std::optional<std::string>& output,
                                                engine::OutputDeviceNames& devices);
// The listed device of that name, else the default render device's name.
std::optional<std::string> resolve_output_device_name(const std::string& name, engine::OutputDeviceNames& devices);

// Refuses a preview on the saved output device ("preview_on_virtual_output"), testing on the
// blocking pool; "Failed to check the preview device: {}" when that test cannot complete.
std::optional<std::string> check_preview_device(const lib::AppHandle& app, engine::AppState& state,
                                                const std::string& device_name);

// The device check, then the preview engine's soundboard and monitoring gains from the saved
// settings, then `command` on its queue (waiting while 16 are queued). With a generation: answers
// "cancelled" and sends nothing once a newer preview request began. Other answers: "Preview
// engine not initialized", "Failed to send preview command: sending on a disconnected channel".
std::optional<std::string> send_preview_command(const lib::AppHandle& app, engine::AppState& state,
                                                const std::string& device_name,
                                                std::optional<std::uint64_t> generation,
                                                engine::PreviewCommand command);

void register_preview_commands(lib::Registry& registry);

}  // namespace tsn::preview
