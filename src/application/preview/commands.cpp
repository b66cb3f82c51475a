/*
 * Carries a preview request from its command to the preview engine's queue. The request's device
 * is first compared with the saved output device on the blocking pool; then, with the engine slot
 * held, the generation is tested, the saved gains are stored and the command is sent. A file
 * preview runs the same steps as send_preview_command but cancels pending web previews between
 * them. Errors travel as optional text, and an empty optional means success.
 */
#include "application/preview/commands.hpp"

#include "application/engine/state.hpp"
#include "lib/dispatcher.hpp"

#include <cmath>
#include <exception>

namespace tsn::preview {
namespace {

using lib::Call;
using lib::Reply;
using State = lib::State<engine::AppState>;
using Error = std::optional<std::string>;

// The comparison is case-sensitive, so "Default" is looked up like an ordinary device name.
bool means_default(const std::string& name) { return name.empty() || name == "default"; }

// Steps after the device check: gains, the generation test and the send, with the slot held.
Error send_checked(engine::AppState& state, std::optional<std::uint64_t> generation, engine::PreviewCommand command) {
    // Copied out before the slot is taken, so reading the settings is not nested inside the hold
    // on the engine.
    const records::AudioSettings audio = state.settings.read([](const records::AppSettings& s) { return s.audio; });
    return state.preview_engine.with([&](std::optional<engine::PreviewEngine>& engine) -> Error {
        // Tested while the slot is held: a preview_sound that cancels just after this test must
        // wait for the slot, so its command is queued behind this one. A stale generation leaves
        // the gains untouched too.
        if (generation && *generation != state.preview_cancel.generation()) return std::string(kCancelled);
        if (!engine) return std::string("Preview engine not initialized");
        // The gains are stored before the command is queued, so the new preview does not start on
        // the old ones.
        engine->volumes().set_monitoring_volume(audio.monitoring_volume);
        engine->volumes().set_soundboard_volume(audio.soundboard_volume);
        if (auto err = engine->send(std::move(command))) return "Failed to send preview command: " + *err;
        return std::nullopt;
    });
}

Reply answer(const Error& err) { return err ? lib::fail(*err) : lib::ok(); }

}  // namespace

std::optional<std::string> resolve_output_device_name(const std::string& name, engine::OutputDeviceNames& devices) {
    if (means_default(name)) return devices.default_output_device_name();
    // Only an exact match counts; a device unplugged since it was chosen falls through to the
    // default one.
    for (const auto& listed : devices.output_device_names())
        if (listed == name) return name;
    return devices.default_output_device_name();
}

std::optional<std::string> preview_device_clash(const std::string& preview, const std::optional<std::string>& output,
                                                engine::OutputDeviceNames& devices) {
    if (!output) return std::nullopt;
    // Equal names settle it without listing devices, so "default" against "default" clashes even
    // when no default device is found.
    if (preview == *output) return std::string(kPreviewOnVirtualOutput);
    const std::optional<std::string> out = means_default(*output) ? devices.default_output_device_name() : output;
    if (!out) return std::nullopt;
    // With output "Cable", an unlisted preview device "Old headset" and "Cable" as the default
    // device, the preview resolves to "Cable" and is refused.
    const auto resolved = resolve_output_device_name(preview, devices);
    if (resolved && *resolved == *out) return std::string(kPreviewOnVirtualOutput);
    return std::nullopt;
}

std::optional<std::string> check_preview_device(const lib::AppHandle& app, engine::AppState& state,
                                                const std::string& device_name) {
    auto output = state.settings.read([](const records::AppSettings& s) { return s.audio.output_device_id; });
    if (!output) return std::nullopt;
    auto devices = state.output_devices;
    try {
        // The calling thread waits here for the pool's answer. An exception becomes error text, so
        // a check that could not finish refuses the preview.
        return app.runtime()
            .blocking([devices, device_name, output] { return preview_device_clash(device_name, output, *devices); })
            .get();
    } catch (const std::exception& e) {
        return std::string("Failed to check the preview device: ") + e.what();
    }
}

std::optional<std::string> send_preview_command(const lib::AppHandle& app, engine::AppState& state,
                                                const std::string& device_name,
                                                std::optional<std::uint64_t> generation,
                                                engine::PreviewCommand command) {
    // Checked again even if the caller did so before fetching, since the saved output may have
    // changed meanwhile.
    if (auto err = check_preview_device(app, state, device_name)) return err;
    return send_checked(state, generation, std::move(command));
}

void register_preview_commands(lib::Registry& r) {
    r.add("preview_sound",
          [](Call& call, State state, std::string path, std::string device_name, std::string pad_id,
             std::optional<float> volume, std::optional<double> trim_start, std::optional<double> trim_end) -> Reply {
              if (auto err = check_preview_device(call.app(), *state, device_name)) return lib::fail(*err);
              // Cancelling comes after the device check, so a refused request leaves a pending web
              // preview alone.
              state->preview_cancel.cancel_pending();
              return answer(send_checked(
                  *state, std::nullopt,
                  engine::PreviewCommand::PlayFile{std::move(path), std::move(device_name), std::move(pad_id),
                                                volume.value_or(1.0f), trim_start, trim_end}));
          });
    r.add("stop_preview", [](Call&, State state) -> Reply {
        // Cancelled before Stop is sent, and even without an engine, so that a web preview still
        // being prepared does not start after the stop.
        state->preview_cancel.cancel_pending();
        return answer(state->preview_engine.with([](std::optional<engine::PreviewEngine>& engine) -> Error {
            if (!engine) return std::string("Preview engine not initialized");
            if (auto err = engine->send(engine::PreviewCommand::Stop{})) return "Failed to send preview command: " + *err;
            return std::nullopt;
        }));
    });
    r.add("get_preview_state", [](Call&, State state) -> Reply {
        return lib::ok(state->preview_engine.with(
            [](const std::optional<engine::PreviewEngine>& engine) -> std::optional<std::string> {
                return engine ? engine->current_pad() : std::nullopt;
            }));
    });
}

}  // namespace tsn::preview
