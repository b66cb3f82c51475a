// The sound server going away and coming back while the back end runs, each test on a private
// server of its own (so the shared one is left alone): the devices are listed again, all three
// roles reopen, and speech played into the microphone reaches the cable again.
#include "commands/command_fixture.hpp"

#include "application/devices/commands.hpp"
#include "audio_host/host/com.hpp"
#include "sound_server/correlation.hpp"
#include "sound_server/private_server.hpp"
#include "sound_server/server_support.hpp"

#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

namespace reconnect_test {
namespace {

using namespace std::chrono_literals;
using commands_test::CommandFixture;
using tsn::json::Value;
using tsn::sound::testing::quoted;
using tsn::sound::testing::run;
namespace fs = std::filesystem;

// Polls `done` every 100 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// The private server, playing speech into its microphone.
class SpeechServer {
public:
    SpeechServer() : server_(prepare(dir_.path())) {}
    bool start() { return server_.start(); }
    void stop() { server_.stop(); }

    // What the microphone plays, in a loop.
    std::vector<double> speech() const { return sound_server_test::mono(sound_server_test::read_raw(dir_.path() / "speech.raw"), 1); }
    // Records the cable's monitor for `seconds` once the recording runs, and answers its mono mix.
    std::vector<double> record_cable(int seconds) const {
        const fs::path raw = dir_.path() / "cable.raw";
        fs::remove(raw);
        sound_server_test::MonitorRecording recording(raw);
        if (!recording.wait_started()) return {};
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        if (!recording.stop()) return {};
        return sound_server_test::mono(sound_server_test::read_raw(raw), 2);
    }

private:
    static fs::path prepare(const fs::path& dir) {
        run("espeak-ng -w " + quoted(dir / "speech.wav") + " 'The quick brown fox jumps over the lazy dog'");
        run("sox " + quoted(dir / "speech.wav") + " -r 48000 -c 1 -b 16 " + quoted(dir / "speech48.wav") + " norm -3 pad 0 0.3");
        run("sox " + quoted(dir / "speech48.wav") + " -t raw -e floating-point -b 32 " + quoted(dir / "speech.raw"));
        return dir / "speech48.wav";
    }
    tsn::sound::testing::TempDir dir_;
    sound_server_test::PrivateServer server_;
};

struct ReconnectFixture : ::testing::Test {
    SpeechServer server;  // before the back end: it names the socket
    std::unique_ptr<CommandFixture> f;

    void SetUp() override {
        if (!sound_server_test::private_server_running()) GTEST_SKIP() << "no private sound server";
        tsn::audio_host::ensure_com();
        f = std::make_unique<CommandFixture>();
        tsn::devices::register_device_commands(f->dispatcher.registry());
        f->state->settings.write([](tsn::records::AppSettings& s) {
            s.audio.input_device_id = "default";  // the server's microphone
            s.audio.output_device_id = "CABLE Input";
            s.audio.preview_device_id = "Speakers";
            s.audio.noise_suppression_enabled = false;
        });
    }
    void TearDown() override {
        if (f) f->call("stop_mixing");
        f.reset();
    }

    std::vector<std::string> device_names() {
        std::vector<std::string> names;
        const Value list = f->value_of("get_audio_devices");
        for (const auto& d : list["data"]) names.push_back(d["name"].get<std::string>());
        return names;
    }
    bool all_roles_active() {
        const Value s = f->value_of("get_audio_engine_status");
        return s["input"]["state"] == "active" && s["output"]["state"] == "active" &&
               s["monitoring"]["state"] == "active";
    }
    // The devices come back, the three roles reopen and the speech reaches the cable.
    void expect_sound_back(const char* when) {
        EXPECT_TRUE(wait_until([&] {
            const auto names = device_names();
            return std::find(names.begin(), names.end(), "CABLE Input") != names.end();
        }, 20s)) << when << ": the cable is not listed";
        ASSERT_TRUE(wait_until([&] { return all_roles_active(); }, 20s))
            << when << ": " << f->value_of("get_audio_engine_status").dump();
        const auto cable = server.record_cable(6);
        ASSERT_GT(cable.size(), 3u * 48000u) << when << ": the recording is too short";
        const auto m = sound_server_test::piece_match(cable, server.speech(), 24000);
        const auto gaps = sound_server_test::silence_in(cable);
        std::printf("%s: cable against the speech %.2f (backwards %.2f), %zu silences, longest %.0f ms\n", when,
                    m.match, m.control, gaps.count, static_cast<double>(gaps.longest) / 48.0);
        EXPECT_GT(m.match, 0.5) << when;
        EXPECT_TRUE(m.above_control()) << when << ": " << m.match << " against " << m.control;
    }
    // Without a server the lists are empty and each role says why it is lost.
    void expect_no_server(const char* when) {
        ASSERT_TRUE(wait_until([&] { return device_names().empty(); }, 10s)) << when;
        ASSERT_TRUE(wait_until([&] {
            const Value s = f->value_of("get_audio_engine_status");
            for (const char* role : {"input", "output", "monitoring"})
                if (s[role]["state"] != "lost" || !s[role]["error"].is_string() ||
                    s[role]["error"].get<std::string>().find("no sound server") == std::string::npos)
                    return false;
            return true;
        }, 10s)) << when << ": " << f->value_of("get_audio_engine_status").dump();
    }
};

TEST_F(ReconnectFixture, ServerRestartDuringMixing) {
    ASSERT_TRUE(server.start());
    f->value_of("start_mixing");
    expect_sound_back("before the restart");
    server.stop();
    expect_no_server("while the server is stopped");
    ASSERT_TRUE(server.start());
    expect_sound_back("after the restart");
}

TEST_F(ReconnectFixture, ServerStartsAfterTheBackEnd) {
    f->value_of("start_mixing");
    expect_no_server("before the server runs");
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(server.start());
    expect_sound_back("once the server runs");
}

}  // namespace
}  // namespace reconnect_test
