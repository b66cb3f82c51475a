/*
 * Installs the virtual cable on a real private sound server through pactl, then checks that
 * detection finds it. The server is shared state, so the test first removes any cable already
 * there and restores it at the end.
 */
#include "application/commands/virtual_cable.hpp"

#include "tools_fixture.hpp"

#include <cstdio>

namespace {

// Returns only what the command prints to standard output. Its exit status is dropped, and a
// command that cannot be started gives an empty string.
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
        // On a last line without a newline, end is npos; substr then cuts the oversized length to
        // what is left.
        const std::string line = list.substr(start, end - start);
        if (line.find(name) != std::string::npos) out.push_back(line.substr(0, line.find('\t')));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// Runs on the private sound server, whose own cable is taken away and put back.
TEST(VirtualCablePulse, InstallingCreatesTheCableThatDetectionFinds) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server";
    const auto original = modules_with("sink_name=cable_input");
    for (const auto& m : original) shell("pactl unload-module " + m);
    EXPECT_FALSE(tsn::vb_cable::check_vb_cable_installed().installed);

    const auto done = tsn::vb_cable::download_and_install_vb_cable();
    EXPECT_TRUE(done) << done.error();
    const auto check = tsn::vb_cable::check_vb_cable_installed();
    EXPECT_TRUE(check.installed);
    // A second installation finds the cable and loads nothing more.
    ASSERT_TRUE(tsn::vb_cable::download_and_install_vb_cable());
    EXPECT_EQ(modules_with("sink_name=tessarindo_cable").size(), 1u);

    // The name matches both the sink and the capture source built on its monitor. They are
    // unloaded in reverse, so the source goes before the sink it depends on.
    auto ours = modules_with("tessarindo_cable");
    for (auto m = ours.rbegin(); m != ours.rend(); ++m) shell("pactl unload-module " + *m);
    if (!original.empty())
        shell(R"(pactl load-module module-null-sink sink_name=cable_input rate=48000 format=float32le channels=2 )"
              R"("sink_properties='device.description=\"CABLE Input\"'")");
    EXPECT_EQ(modules_with("sink_name=cable_input").size(), original.size());
}
