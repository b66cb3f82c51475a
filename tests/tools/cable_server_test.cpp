#include "application/virtual_cable/commands.hpp"

#include "sound_server/private_server.hpp"
#include "tools_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

std::string shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The modules whose arguments mention `name`, by index.
std::vector<std::string> modules_with(const std::string& name) {
    std::vector<std::string> out;
    const std::string list = shell("pactl list short modules");
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = list.find('\n', start);
        const std::string line = list.substr(start, end - start);
        if (line.find(name) != std::string::npos) out.push_back(line.substr(0, line.find('\t')));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// Runs on the private sound server, whose own cable is taken away and put back.
TEST(VirtualCableOnServer, InstallingCreatesTheCableThatDetectionFinds) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server";
    const auto original = modules_with("sink_name=cable_input");
    for (const auto& m : original) shell("pactl unload-module " + m);
    EXPECT_FALSE(tsn::virtual_cable::check_vb_cable_installed().installed);

    const auto done = tsn::virtual_cable::download_and_install_vb_cable();
    EXPECT_TRUE(done) << done.error();
    const auto check = tsn::virtual_cable::check_vb_cable_installed();
    EXPECT_TRUE(check.installed);
    // A second installation finds the cable and loads nothing more.
    ASSERT_TRUE(tsn::virtual_cable::download_and_install_vb_cable());
    EXPECT_EQ(modules_with("sink_name=tessarindo_cable").size(), 1u);

    auto ours = modules_with("tessarindo_cable");
    for (auto m = ours.rbegin(); m != ours.rend(); ++m) shell("pactl unload-module " + *m);
    if (!original.empty())
        shell(R"(pactl load-module module-null-sink sink_name=cable_input rate=48000 format=float32le channels=2 )"
              R"("sink_properties='device.description=\"CABLE Input\"'")");
    EXPECT_EQ(modules_with("sink_name=cable_input").size(), original.size());
}

namespace {

// The sinks of the server by name.
bool has_sink(const sound_server_test::PrivateServer& server, const std::string& name) {
    const std::string sinks = server.pactl("list short sinks");
    return sinks.find("\t" + name + "\t") != std::string::npos;
}

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

// On a server of its own, whose configuration folder is the user's: the installed cable is back
// after a restart of the server, and one that went missing is loaded again at start.
TEST(VirtualCableOnServer, TheInstalledCableSurvivesARestartAndIsRestoredWhenMissing) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server";
    sound_server_test::PrivateServer server;
    ::setenv("XDG_CONFIG_HOME", (server.base() / "config").c_str(), 1);
    ::setenv("TSN_PULSE_SYSTEM_SCRIPT", server.system_script().c_str(), 1);
    ASSERT_TRUE(server.start());
    // Its own cable goes, so only the installed one can be found.
    for (const auto& m : modules_with("sink_name=cable_input")) server.pactl("unload-module " + m);
    ASSERT_FALSE(has_sink(server, "cable_input"));

    const auto done = tsn::virtual_cable::download_and_install_vb_cable();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(has_sink(server, "tessarindo_cable"));
    const auto config = server.pipewire()
                            ? server.base() / "config" / "pipewire" / "pipewire-pulse.conf.d" / "tessarindo-cable.conf"
                            : server.base() / "config" / "pulse" / "default.pa";
    ASSERT_TRUE(std::filesystem::exists(config));

    server.stop();
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(has_sink(server, "tessarindo_cable")) << server.pactl("list short sinks");
    EXPECT_TRUE(has_sink(server, "speakers")) << "the system script was not taken in";
    EXPECT_TRUE(wait_for([] { return tsn::virtual_cable::check_vb_cable_installed().installed; }));
    EXPECT_FALSE(tsn::virtual_cable::restore_installed_cable()) << "nothing was missing";

    // Taken away by hand (with the system script's own cable), and back at the next start.
    for (const auto& m : modules_with("sink_name=cable_input")) server.pactl("unload-module " + m);
    const auto ours = modules_with("tessarindo_cable");
    for (auto m = ours.rbegin(); m != ours.rend(); ++m) server.pactl("unload-module " + *m);
    ASSERT_TRUE(wait_for([] { return !tsn::virtual_cable::check_vb_cable_installed().installed; }));
    EXPECT_TRUE(tsn::virtual_cable::restore_installed_cable());
    EXPECT_TRUE(has_sink(server, "tessarindo_cable"));
}
