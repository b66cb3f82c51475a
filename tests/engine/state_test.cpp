/*
 * Checks a freshly created application state: its default values, the parts that are already
 * running, and the holders that guard its values. Each test builds its own state through one
 * helper, which supplies a device list with no outputs, so output names do not come from the
 * machine. Guarded values are copied out with get or reached inside a callback, which keeps the
 * access within the holder. The audio engine exists from the start but has no open streams, while
 * the preview engine's slot stays empty.
 */
#include "application/engine/state.hpp"

#include <gtest/gtest.h>

namespace tsn::engine {
namespace {

// Reports neither outputs nor a default, so tests behave alike whatever is plugged in.
class NoDevices final : public OutputDeviceNames {
public:
    std::vector<std::string> output_device_names() override { return {}; }
    std::optional<std::string> default_output_device_name() override { return std::nullopt; }
};

std::shared_ptr<AppState> make_state() {
    AppStateOptions options;
    options.output_devices = std::make_shared<NoDevices>();
    return AppState::create(std::move(options));
}

TEST(AppState, StartsWithItsDefaults) {
    auto state = make_state();

    const auto mixer = state->mixer_config.get();
    EXPECT_TRUE(mixer.channels.empty());
    EXPECT_EQ(mixer.sample_rate, 44100u);
    EXPECT_EQ(mixer.buffer_size, 1024u);
    EXPECT_EQ(mixer.master_volume, 1.0f);

    const auto settings = state->settings.get();
    const auto& a = settings.audio;
    EXPECT_FALSE(a.input_device_id || a.output_device_id || a.preview_device_id);
    // The settings start at 48000 Hz while the mixer configuration above starts at 44100; the two
    // defaults are separate values.
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.buffer_size, 1024u);
    EXPECT_TRUE(a.global_hotkeys_enabled);
    for (float level : {a.master_volume, a.mic_volume, a.soundboard_volume, a.monitoring_volume})
        EXPECT_EQ(level, 1.0f);
    EXPECT_TRUE(a.noise_suppression_enabled);
    EXPECT_EQ(a.noise_suppression, records::NoiseSuppression::Standard);
    EXPECT_EQ(a.voice_enhancement, records::VoiceEnhancement::Off);
    EXPECT_FALSE(a.mic_monitoring || a.voice_gate_enabled || a.echo_cancellation || a.low_cut);
    EXPECT_EQ(a.ducking_db, 0.0f);
    EXPECT_FALSE(settings.start_minimized || settings.auto_start_mixing);

    EXPECT_FALSE(state->mixing.get());
    EXPECT_EQ(state->playback_generation.load(), 0u);
    EXPECT_EQ(state->sound_cache->capacity_samples(), 33554432u);
    ASSERT_TRUE(state->preloader.has_value());
    EXPECT_TRUE(state->preloader->running());
}

// Having an engine and running are different things: the slot is filled, yet nothing runs until
// streams are open.
TEST(AppState, EngineRunsWithoutStreamsAndPreviewSlotIsEmpty) {
    auto state = make_state();
    ASSERT_TRUE(state->audio_engine.has_value());
    const bool running = state->audio_engine.with([](auto& e) { return e->is_running(); });
    EXPECT_FALSE(running);
    const auto status = state->audio_engine.with([](auto& e) { return e->status(); });
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.input.state, records::StreamState::Inactive);

    EXPECT_FALSE(state->preview_engine.has_value());
    EXPECT_FALSE(state->preview_sender().has_value());

    // An empty result means the command was accepted, which works without any stream.
    EXPECT_EQ(state->engine_sender().send(EngineCommand::SetMicVolume{0.5f}), std::nullopt);
}

TEST(AppState, PreviewCancelReplacesTheToken) {
    auto state = make_state();
    // Taken before the cancel, as work already under way would hold it. That copy must see the
    // cancellation, while a token asked for afterwards is a new one that is not cancelled.
    const CancellationToken first = state->preview_cancel.current();
    EXPECT_EQ(state->preview_cancel.cancel_pending(), 1u);
    EXPECT_TRUE(first.is_cancelled());
    const CancellationToken second = state->preview_cancel.current();
    EXPECT_FALSE(second.is_cancelled());
    EXPECT_FALSE(second.same_as(first));
    EXPECT_EQ(state->preview_cancel.generation(), 1u);
}

TEST(AppState, LocksGuardTheirValues) {
    auto state = make_state();
    state->settings.write([](records::AppSettings& s) { s.audio.mic_volume = 0.25f; });
    // The callback's result is returned, so one field can be read without copying all the
    // settings.
    EXPECT_EQ(state->settings.read([](const records::AppSettings& s) { return s.audio.mic_volume; }), 0.25f);
}

}  // namespace
}  // namespace tsn::engine
