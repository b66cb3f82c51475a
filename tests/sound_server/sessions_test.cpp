// Mixing sessions one after another in one process on the shared private sound server, as when
// the user stops and starts mixing or a session is rebuilt: each one's microphone must carry the
// server's microphone (its tone).
#include "application/engine/audio_streams.hpp"
#include "application/engine/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "sound_server/server_support.hpp"
#include "sound_server/session_config.hpp"
#include "sound_server/warnings_to_stderr.hpp"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace sessions_test {
namespace {

using namespace std::chrono_literals;
using tsn::engine::StreamRole;

// A tone at a quarter of full scale (an RMS near 0.18) on the session's microphone within `within`.
bool hears_the_tone(const tsn::engine::EngineShared& shared, std::chrono::milliseconds within) {
    for (auto waited = 0ms; waited < within; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        if (shared.levels.input_rms.load() > 0.05f) return true;
    }
    return false;
}

TEST(SessionsOnServer, EachSessionAfterAClosedOneHearsTheMicrophone) {
    if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
    tsn::audio_host::ensure_com();
    for (int session_no = 1; session_no <= 3; ++session_no) {
        SCOPED_TRACE("session " + std::to_string(session_no));
        auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
        tsn::engine::StreamSession session(shared, tsn::engine::host_stream_factory());
        session.set_config(sound_server_test::cable_session_config(), tsn::engine::EngineInstant{});
        ASSERT_TRUE(session.is_open(StreamRole::Input)) << session.slot(StreamRole::Input).last_error.value_or("");
        ASSERT_TRUE(session.is_open(StreamRole::Output)) << session.slot(StreamRole::Output).last_error.value_or("");
        EXPECT_TRUE(hears_the_tone(*shared, 5s)) << "the microphone is silent";
        session.close_all();
        // The first fault came a second after the close, once the server had let go of the streams.
        if (session_no == 2) std::this_thread::sleep_for(1s);
    }
}

// A microphone of the test's own on the PipeWire server, a source node playing a tone at a
// quarter of full scale. While its loop is held the client answers the server nothing, and links
// the server sets up meanwhile on a node linked to it can stay without buffers.
class HeldSource {
public:
    HeldSource() {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("held-source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            stream_ = pw_stream_new(core_, "held-source",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                                                      PW_KEY_NODE_NAME, "held-source", PW_KEY_NODE_DESCRIPTION, kName,
                                                      nullptr));
            pw_stream_add_listener(stream_, &listener_, &events(), this);
            std::uint8_t pod[256];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
            spa_audio_info_raw info{};
            info.format = SPA_AUDIO_FORMAT_F32;
            info.rate = 48000;
            info.channels = 1;
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
            const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
            connected_ = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                           static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                                           params, 1) == 0;
        }
        pw_thread_loop_unlock(loop_);
    }
    ~HeldSource() {
        if (holder_.joinable()) holder_.join();
        pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    HeldSource(const HeldSource&) = delete;
    HeldSource& operator=(const HeldSource&) = delete;

    // True once the server has made the node.
    bool exported() {
        pw_thread_loop_lock(loop_);
        const bool made = connected_ && pw_stream_get_node_id(stream_) != SPA_ID_INVALID;
        pw_thread_loop_unlock(loop_);
        return made;
    }
    // Holds the node's loop from now, on a thread of its own, until release() or `span` has passed.
    void hold(std::chrono::milliseconds span) {
        holder_ = std::thread([this, span] {
            pw_thread_loop_lock(loop_);
            {
                std::unique_lock lock(hold_mutex_);
                holding_ = true;
                hold_changed_.notify_all();
                hold_changed_.wait_for(lock, span, [&] { return released_; });
            }
            pw_thread_loop_unlock(loop_);
        });
        std::unique_lock lock(hold_mutex_);
        hold_changed_.wait(lock, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(hold_mutex_);
        released_ = true;
        hold_changed_.notify_all();
    }
    static constexpr const char* kName = "Held Microphone";

private:
    static const pw_stream_events& events() {
        static const pw_stream_events e = [] {
            pw_stream_events ev{};
            ev.version = PW_VERSION_STREAM_EVENTS;
            ev.process = [](void* u) {
                auto* self = static_cast<HeldSource*>(u);
                pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
                if (!b) return;
                spa_data& d = b->buffer->datas[0];
                auto* out = static_cast<float*>(d.data);
                if (out) {
                    std::uint32_t frames = d.maxsize / sizeof(float);
                    if (b->requested != 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
                    for (std::uint32_t i = 0; i < frames; ++i, ++self->phase_)
                        out[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(self->phase_ % 48000) / 48000.0));
                    d.chunk->offset = 0;
                    d.chunk->stride = sizeof(float);
                    d.chunk->size = frames * sizeof(float);
                }
                pw_stream_queue_buffer(self->stream_, b);
            };
            return ev;
        }();
        return e;
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool connected_ = false;
    std::thread holder_;
    std::mutex hold_mutex_;
    std::condition_variable hold_changed_;
    bool holding_ = false;
    bool released_ = false;
    std::uint64_t phase_ = 0;  // data thread
};

// While the microphone's client holds up the server, the mixing node's new links get no buffers
// (as they did once in a while on a loaded machine): every stream still opens, those on a stream
// of their own, and the microphone is heard once the client answers again.
TEST(SessionsOnServer, EveryStreamOpensWhileTheMicrophonesClientHoldsUpTheServer) {
    if (!sound_server_test::private_server_running() || !sound_server_test::server_is_pipewire())
        GTEST_SKIP() << "no private PipeWire server";
    tsn::audio_host::ensure_com();
    HeldSource source;
    for (int i = 0; i < 100 && !source.exported(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(source.exported());
    // The backend knows the node once its registry has told it.
    bool known = false;
    for (int i = 0; i < 250 && !known; ++i) {
        known = tsn::engine::find_device_by_name(HeldSource::kName, true).has_value();
        if (!known) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(known) << "the backend does not list the test's microphone";
    auto shared = std::make_shared<tsn::engine::EngineShared>(nullptr, nullptr);
    tsn::engine::StreamSession session(shared, tsn::engine::host_stream_factory());
    auto config = sound_server_test::cable_session_config();
    config.input_device = HeldSource::kName;
    // The hold lasts until the backend gives up on a lane's ports.
    const sound_server_test::WarningWatch watch([&](std::string_view message) {
        if (message.find("a stream of its own carries") != std::string_view::npos) source.release();
    });
    source.hold(4s);
    session.set_config(config, tsn::engine::EngineInstant{});
    for (StreamRole role : {StreamRole::Input, StreamRole::Output, StreamRole::Monitoring})
        ASSERT_TRUE(session.is_open(role)) << session.slot(role).last_error.value_or("");
    EXPECT_TRUE(hears_the_tone(*shared, 8s)) << "the microphone is silent";
    session.close_all();
}

}  // namespace
}  // namespace sessions_test
