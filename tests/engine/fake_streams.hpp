/*
 * Keeps every stream the session builds within reach of the test, even after the session lets go
 * of it. build() either uses up a scripted failure or creates a shared state, stores it in streams
 * and returns a handle on that same state. The handle's play() and destructor write back into the
 * state, and live() uses the dropped flag to find the current stream of a role. Builds, plays and
 * drops share one log, so their order across roles can be checked. The factory must outlive its
 * handles, which hold a plain reference to it.
 */
#pragma once
// Streams a test drives by hand: the session builds the real callbacks of each role, and the
// test runs them, makes builds or starts fail, and raises stream errors.

#include "application/engine/audio_streams.hpp"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine_test {

using namespace tsn::engine;

class FakeStreams;

struct FakeStreamState {
    StreamRole role = StreamRole::Input;
    std::string device;
    std::shared_ptr<StreamErrorSlot> slot;
    CaptureCallback capture;
    RenderCallback render;
    StreamErrorCallback error;
    bool playing = false;
    bool dropped = false;
};

class FakeStream final : public SessionStream {
public:
    FakeStream(FakeStreams& owner, std::shared_ptr<FakeStreamState> state) : owner_(owner), state_(std::move(state)) {}
    ~FakeStream() override;
    std::optional<std::string> play() override;

private:
    FakeStreams& owner_;
    std::shared_ptr<FakeStreamState> state_;
};

class FakeStreams final : public StreamFactory {
public:
    static constexpr std::uint16_t kChannels = 2;
    static constexpr std::uint32_t kRate = 48000;

    BuiltStream build(const std::shared_ptr<EngineShared>& shared, StreamRole role, const SessionConfig& config,
                      const std::shared_ptr<StreamErrorSlot>& slot) override {
        const std::string& device = device_of(config, role);
        log.push_back("build " + std::string(role_name(role)) + " " + device);
        // Each queued text fails one build, front first: with two texts queued, builds one and two
        // fail and the third succeeds. A role without a script gets an empty queue here and builds
        // normally.
        auto& failures = build_failures[role];
        if (!failures.empty()) {
            std::string text = failures.front();
            failures.pop_front();
            return BuiltStream::failure(std::move(text));
        }
        auto state = std::make_shared<FakeStreamState>();
        state->role = role;
        state->device = device;
        state->slot = slot;
        state->error = session_error_callback(shared, role, slot);
        if (role == StreamRole::Input) {
            state->capture = *capture_data_callback(shared, config, kChannels, kRate);
        } else if (role == StreamRole::Output) {
            state->render = *output_data_callback(shared, kChannels, kRate);
        } else {
            state->render = *monitoring_data_callback(shared, kChannels, kRate);
        }
        // Reached only by a successful build, so a scripted failure leaves a log line but no
        // state.
        streams.push_back(state);
        return BuiltStream(std::make_unique<FakeStream>(*this, state));
    }

    // The role's stream that is built and not dropped.
    std::shared_ptr<FakeStreamState> live(StreamRole role) const {
        // Searches from the newest, because dropped states stay in the list when a role is built
        // again.
        for (auto it = streams.rbegin(); it != streams.rend(); ++it)
            if ((*it)->role == role && !(*it)->dropped) return *it;
        return nullptr;
    }

    // Runs the output callback over `frames` frames and answers them.
    std::vector<float> render_output(std::size_t frames) {
        // The buffer starts as silence, so without a live output the answer is all zeros; 480
        // frames give 960 samples. The playing flag is not consulted, so a stream renders even
        // before play().
        std::vector<float> out(frames * kChannels, 0.0f);
        if (auto s = live(StreamRole::Output)) s->render(out, {});
        return out;
    }
    std::vector<float> render_monitoring(std::size_t frames) {
        std::vector<float> out(frames * kChannels, 0.0f);
        if (auto s = live(StreamRole::Monitoring)) s->render(out, {});
        return out;
    }
    void capture(const std::vector<float>& interleaved) {
        if (auto s = live(StreamRole::Input)) s->capture(interleaved, {});
    }

    std::vector<std::string> log;
    std::map<StreamRole, std::deque<std::string>> build_failures;
    std::map<StreamRole, std::deque<std::string>> play_failures;
    std::vector<std::shared_ptr<FakeStreamState>> streams;
};

inline FakeStream::~FakeStream() {
    state_->dropped = true;
    owner_.log.push_back("drop " + std::string(role_name(state_->role)) + " " + state_->device);
}

inline std::optional<std::string> FakeStream::play() {
    owner_.log.push_back("play " + std::string(role_name(state_->role)) + " " + state_->device);
    // Works like build_failures, but the stream already exists: a failed play leaves it live with
    // playing still false.
    auto& failures = owner_.play_failures[state_->role];
    if (!failures.empty()) {
        std::string text = failures.front();
        failures.pop_front();
        return text;
    }
    state_->playing = true;
    return std::nullopt;
}

}  // namespace engine_test
