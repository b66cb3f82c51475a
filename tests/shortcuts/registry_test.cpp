/*
 * Tests the shortcut registry without a desktop: a simulated facility takes the key registrations,
 * delivers presses on demand and can mark a combination as held elsewhere. Presses travel from the
 * facility into the registry and come out through its emit callback, which the fixture collects in
 * a vector. The registering and switching calls return an optional error text, so EXPECT_FALSE on
 * them means success. Later tests drive the same registry by command name with JSON arguments, and
 * check the installation token kept on disk below XDG_DATA_HOME.
 */
#include "application/shortcuts/commands.hpp"

#include "infrastructure/paths/paths.hpp"
#include "platform/store/key_value_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ps = tsn::platform::shortcuts;
using tsn::shortcuts::ShortcutRegistry;

namespace {

// Only for texts that parse: std::get throws on any other result. Malformed texts such as
// "Ctrl+Nope" therefore go straight to the registry as strings.
ps::Shortcut sc(const char* text) { return std::get<ps::Shortcut>(ps::parse(text)); }

// The registry is declared last, so it is destroyed before the facility and the event list it
// uses. Its callback captures `this`, so a Fixture must stay where it was built; a copy would
// still write into the original's events.
struct Fixture {
    ps::SimulatedFacility facility;
    std::vector<std::pair<std::string, tsn::json::Value>> events;
    ShortcutRegistry registry{facility, [this](const std::string& e, const tsn::json::Value& p) {
                                  events.emplace_back(e, p);
                              }};
};

TEST(ShortcutRegistry, PressEmitsOnceAndReleaseNothing) {
    Fixture f;
    EXPECT_TRUE(f.registry.get_global_hotkeys_enabled());
    EXPECT_FALSE(f.registry.register_global_shortcut("pad-1", "Ctrl+Alt+K"));
    // Delivered in lower case though registered as "Ctrl+Alt+K": matching works on the parsed
    // combination, while the event below carries the text as it was registered.
    EXPECT_TRUE(f.facility.deliver(sc("ctrl+alt+k"), ps::ShortcutState::Pressed));
    f.facility.deliver(sc("Ctrl+Alt+K"), ps::ShortcutState::Released);
    // An ASSERT, since the lines below index events[0] and must not run on an empty vector.
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].first, "global-shortcut-triggered");
    EXPECT_EQ(tsn::json::write_compact(f.events[0].second), R"({"shortcut":"Ctrl+Alt+K","soundId":"pad-1"})");
}

TEST(ShortcutRegistry, ErrorsLeaveTheMapAlone) {
    Fixture f;
    EXPECT_EQ(f.registry.register_global_shortcut("a", "Ctrl+Nope").value_or(""),
              "Invalid shortcut 'Ctrl+Nope': unknown key 'Nope'");
    // The second way to fail: this text parses, but the facility refuses it.
    f.facility.hold_elsewhere(sc("Ctrl+J"));
    EXPECT_EQ(f.registry.register_global_shortcut("a", "Ctrl+J").value_or(""),
              "Failed to register shortcut: the combination is held by another application");
    EXPECT_TRUE(f.registry.registrations().empty());
    EXPECT_EQ(f.registry.unregister_global_shortcut("Ctrl+Nope").value_or(""),
              "Invalid shortcut 'Ctrl+Nope': unknown key 'Nope'");
    EXPECT_FALSE(f.registry.unregister_global_shortcut("Ctrl+L"));  // not in the map: fine
}

TEST(ShortcutRegistry, SwitchingOffAndOnKeepsTheList) {
    Fixture f;
    ASSERT_FALSE(f.registry.register_global_shortcut("a", "Ctrl+1"));
    // Switching off releases the combination at the facility but leaves the entry in the
    // registry's map.
    ASSERT_FALSE(f.registry.set_global_hotkeys_enabled(false));
    EXPECT_FALSE(f.facility.is_registered(sc("Ctrl+1")));

    // While off any text is accepted and only the map changes; a second sound replaces the first.
    EXPECT_FALSE(f.registry.register_global_shortcut("b", "not a shortcut"));
    EXPECT_FALSE(f.registry.register_global_shortcut("c", "Ctrl+2"));
    EXPECT_FALSE(f.registry.register_global_shortcut("d", "Ctrl+2"));
    EXPECT_FALSE(f.facility.is_registered(sc("Ctrl+2")));

    // Taken as a baseline because Ctrl+1 was already registered once while on. The map now holds
    // "Ctrl+1", "not a shortcut" and "Ctrl+2", so switching on adds two calls for three entries.
    const int calls = f.facility.registration_calls();
    EXPECT_FALSE(f.registry.set_global_hotkeys_enabled(true));
    EXPECT_EQ(f.facility.registration_calls(), calls + 2);  // the unparsable entry is skipped
    // The entry that could not be parsed is passed over without an error, yet it stays in the
    // list.
    EXPECT_EQ(f.registry.registrations().size(), 3u);
    EXPECT_TRUE(f.facility.deliver(sc("Ctrl+2"), ps::ShortcutState::Pressed));
    ASSERT_EQ(f.events.size(), 1u);
    // Sound "d" took Ctrl+2 over from "c" while the registry was off, so one press gives one
    // event, for "d".
    EXPECT_EQ(f.events[0].second["soundId"], "d");

    // Already on: nothing registered twice.
    EXPECT_FALSE(f.registry.set_global_hotkeys_enabled(true));
    EXPECT_EQ(f.facility.registration_calls(), calls + 2);

    EXPECT_FALSE(f.registry.unregister_all_shortcuts());
    EXPECT_TRUE(f.registry.registrations().empty());
    EXPECT_FALSE(f.facility.is_registered(sc("Ctrl+1")));
}

TEST(ShortcutRegistry, ProfileChecks) {
    Fixture f;
    // The key ignores letter case and modifier order and treats "control" as "Ctrl", so two
    // spellings of one combination compare equal. A text without a final key has none.
    EXPECT_EQ(ShortcutRegistry::shortcut_key("Ctrl+Shift+K"), ShortcutRegistry::shortcut_key("shift+control+k"));
    EXPECT_FALSE(ShortcutRegistry::shortcut_key("Ctrl+"));
    EXPECT_TRUE(f.registry.shortcut_registrable("Ctrl+K"));
    EXPECT_FALSE(f.facility.is_registered(sc("Ctrl+K")));  // the probe left nothing behind
    f.facility.hold_elsewhere(sc("Ctrl+M"));
    EXPECT_FALSE(f.registry.shortcut_registrable("Ctrl+M"));
    ASSERT_FALSE(f.registry.register_global_shortcut("x", "Ctrl+P"));
    EXPECT_TRUE(f.registry.shortcut_registrable("Ctrl+P"));  // held by us
    EXPECT_FALSE(f.registry.shortcut_registrable("bogus"));
}

}  // namespace

#include "dispatch/harness.hpp"

namespace {

TEST(ShortcutCommands, ThroughTheDispatcher) {
    ps::SimulatedFacility facility;  // outlives the registry the harness holds
    tsn::test::DispatchHarness h;
    h.states.manage(std::make_shared<ShortcutRegistry>(facility, tsn::shortcuts::emit_through(h.emitter)));
    tsn::shortcuts::register_shortcut_commands(h.registry());

    EXPECT_EQ(h.call("get_global_hotkeys_enabled").json, "true");
    // The integer 1 is not converted to true; the error names both the argument and the command.
    EXPECT_EQ(h.error_of("set_global_hotkeys_enabled", R"({"enabled":1})"),
              "invalid args `enabled` for command `set_global_hotkeys_enabled`: invalid type: integer `1`, expected a boolean");
    // A command that succeeds without a result answers with JSON null.
    EXPECT_EQ(h.call("register_global_shortcut", R"({"soundId":"s","shortcut":"Ctrl+K"})").json, "null");
    EXPECT_TRUE(facility.is_registered(sc("Ctrl+K")));
    EXPECT_EQ(h.error_of("register_global_shortcut", R"({"soundId":"s","shortcut":"Ctrl+"})"),
              "Invalid shortcut 'Ctrl+': missing key after '+'");
    EXPECT_EQ(h.call("unregister_all_shortcuts").json, "null");
    EXPECT_FALSE(facility.is_registered(sc("Ctrl+K")));
}

// A stored token the desktop could not take is replaced once, and the new one kept for the next
// start, so that the keys the user set on the desktop stay with this installation.
TEST(InstallationToken, AnUnusableStoredTokenIsReplacedAndKept) {
    namespace fs = std::filesystem;
    // Each entry is raw JSON, quotes included, because it is pasted unchanged behind the
    // "session_token" key. That lets 42 stand as a number instead of a string.
    const std::string bad[] = {R"("../../evil/../x")", "\"" + std::string(5000, 'a') + "\"", R"("")", "42",
                               R"("tessarindo_ab cd")"};
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tsn-token.XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied, because the pointer from getenv may no longer be valid after the setenv calls below.
    const std::string saved_value = saved ? saved : "";
    int n = 0;
    for (const std::string& stored : bad) {
        SCOPED_TRACE(stored.substr(0, 40));
        const fs::path data = root / std::to_string(n++);  // a folder of its own: stores are opened once per file
        fs::create_directories(data / tsn::paths::kAppIdentifier);
        const fs::path file = data / tsn::paths::kAppIdentifier / "shortcuts.json";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the token is read.
        std::ofstream(file) << R"({"session_token": )" << stored << "}";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        const std::string token = tsn::shortcuts::installation_token();
        EXPECT_TRUE(ps::valid_session_token(token)) << token;
        // The second call must return the replacement made by the first, not generate another.
        EXPECT_EQ(tsn::shortcuts::installation_token(), token);
        // What the next start reads.
        tsn::platform::KeyValueStore next(file);
        EXPECT_EQ(next.get("session_token").value_or(tsn::json::Value()), tsn::json::Value(token));
    }
    // A good one stays as it is.
    const fs::path data = root / "good";
    fs::create_directories(data / tsn::paths::kAppIdentifier);
    std::ofstream(data / tsn::paths::kAppIdentifier / "shortcuts.json") << R"({"session_token": "tessarindo_0a1b"})";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(tsn::shortcuts::installation_token(), "tessarindo_0a1b");
    // The environment belongs to the whole process, so later tests need the old value back, or no
    // variable at all if there was none.
    if (saved) ::setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(root);
}

}  // namespace
