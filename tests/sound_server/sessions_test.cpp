// Mixing sessions one after another in one process on the shared private sound server, as when
// the user stops and starts mixing or a session is rebuilt: each one's microphone must carry the
// server's microphone (its tone).
#include "application/engine/audio_streams.hpp"
#include "application/engine/stream_session.hpp"
#include "audio_host/host/com.hpp"
#include "sound_server/server_support.hpp"
#include "sound_server/session_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace sessions_test {
namespace {

using namespace std::chrono_literals;
using tsn::engine::StreamRole;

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
        // The tone plays at a quarter of full scale: an RMS near 0.18 once the capture runs.
        float rms = 0;
        for (int i = 0; i < 100 && !(rms > 0.05f); ++i) {
            std::this_thread::sleep_for(50ms);
            rms = shared->levels.input_rms.load();
        }
        EXPECT_GT(rms, 0.05f) << "the microphone is silent";
        session.close_all();
        // The first fault came a second after the close, once the server had let go of the streams.
        if (session_no == 2) std::this_thread::sleep_for(1s);
    }
}

}  // namespace
}  // namespace sessions_test
