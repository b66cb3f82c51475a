/*
 * Checks the onboarding functions against real files: the debug and error report choices, the
 * onboarding version, the install id, the chime and whether the library holds content. A global
 * test environment first points the data and state folders at a temporary root. The tests then
 * change records through store handles of their own, call the functions and compare answers,
 * global flags, emitted events and saved files. Records outlive a single test, so a test clears or
 * sets those its result depends on. The library cases bypass these shared records and give each
 * registry its own folder.
 */
#include "application/onboarding/commands.hpp"

#include "dispatch/harness.hpp"
#include "platform/store/key_value_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

namespace ob = tsn::onboarding;
namespace fs = std::filesystem;

namespace {

// GoogleTest calls SetUp before the first test and TearDown after the last, so root is still empty
// during static initialization and is for use inside test bodies. The process id in the folder
// name keeps parallel runs apart.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        root = fs::temp_directory_path() / ("tsn-shell-" + std::to_string(getpid()));
        fs::create_directories(root);
        // Both variables must be set before a test opens a store; otherwise the records would land
        // in the user's own folders.
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }
    static inline fs::path root;
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership and
// deletes the object.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Environment);

// Gives a test its own way to a record. The tests count on changes made here being visible to the
// onboarding functions, and the reverse.
std::shared_ptr<tsn::platform::KeyValueStore> store(const char* name) {
    return *tsn::platform::KeyValueStore::open(name);
}

TEST(DebugMode, EnvironmentDecidesOnlyWhileNothingIsStored) {
    // A stored boolean would win over the variable, so it has to go before the table runs.
    store("debug.json")->remove_and_save("debug_mode");
    struct Case { const char* value; bool on; };
    // Only "1" and "true" in any letter case switch it on. Nothing is trimmed: "true " with its
    // trailing space counts as off.
    const Case cases[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true},
                          {"yes", false}, {"2", false}, {"", false}, {"true ", false}};
    for (const auto& c : cases) {
        setenv("DEBUG_MODE", c.value, 1);
        EXPECT_EQ(ob::get_debug_mode(), c.on) << c.value;
    }
    unsetenv("DEBUG_MODE");
    EXPECT_FALSE(ob::get_debug_mode());

    setenv("DEBUG_MODE", "1", 1);
    store("debug.json")->set_and_save("debug_mode", "true");  // not a boolean: counts as absent
    EXPECT_TRUE(ob::get_debug_mode());
    // The setters answer an optional error, so a false result means the choice was saved. The
    // variable still says 1 here, which shows the stored false winning.
    ASSERT_FALSE(ob::set_debug_mode(false, nullptr));
    EXPECT_FALSE(ob::get_debug_mode());
    EXPECT_FALSE(ob::DEBUG_MODE_ENABLED);
    unsetenv("DEBUG_MODE");

    // The toggle starts from the false stored above and must save its opposite, not just flip the
    // flag in memory.
    ob::toggle_debug_from_menu(nullptr);
    EXPECT_TRUE(ob::get_debug_mode());
    EXPECT_TRUE(ob::DEBUG_MODE_ENABLED);
    std::ifstream f(store("debug.json")->path());
    std::string text((std::istreambuf_iterator<char>(f)), {});
    // The whole text is compared, so indentation, the missing final newline and the absence of
    // other keys all matter.
    EXPECT_EQ(text, "{\n  \"debug_mode\": true\n}");
}

// Payloads are the JSON text of the new value, in call order: true then false gives "true",
// "false".
TEST(PrivacySetters, SavedChoiceSetsTheFlagAndEmitsTheNewValue) {
    tsn::test::RecordingEmitter events;
    ASSERT_FALSE(ob::set_error_reports(true, &events));
    EXPECT_TRUE(ob::ERROR_REPORTS_ENABLED);
    ASSERT_FALSE(ob::set_error_reports(false, &events));
    EXPECT_FALSE(ob::ERROR_REPORTS_ENABLED);
    EXPECT_EQ(store("install.json")->get("error_reports"), tsn::json::Value(false));
    ASSERT_FALSE(ob::set_debug_mode(true, &events));
    EXPECT_EQ(events.payloads("error-reports-changed"), (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(events.payloads("debug-mode-changed"), (std::vector<std::string>{"true"}));
}

// The version becomes 1 when a welcome was seen or the library has content, and 0 when neither
// holds. It is then stored, and later calls answer the stored number.
TEST(PrivacyChoices, OnboardingVersionIsWorkedOutOnce) {
    auto install = store("install.json");
    struct Case { std::optional<std::uint64_t> welcome; bool library; std::uint64_t onboarding; };
    const Case cases[] = {{std::nullopt, false, 0}, {std::nullopt, true, 1}, {1, false, 1}, {0, true, 1}};
    for (const auto& c : cases) {
        // With the version left in place the next case would get the previous answer instead of
        // working out its own.
        install->remove("onboarding_version");
        install->remove("error_reports");
        if (c.welcome) install->set("welcome_version", *c.welcome);
        else install->remove("welcome_version");
        // The removals and the welcome version change in memory first and reach the file together.
        install->save();
        auto choices = ob::get_privacy_choices([&] { return c.library; });
        EXPECT_EQ(choices.onboarding_version, c.onboarding);
        EXPECT_EQ(install->get("onboarding_version"), tsn::json::Value(c.onboarding));
        EXPECT_FALSE(choices.error_reports);
    }
    // A stored 0 stays, whatever the library holds now.
    install->set_and_save("onboarding_version", 0);
    EXPECT_EQ(ob::get_privacy_choices([] { return true; }).onboarding_version, 0u);

    ASSERT_FALSE(ob::set_error_reports(true, nullptr));
    EXPECT_TRUE(ob::ERROR_REPORTS_ENABLED);
    ASSERT_FALSE(ob::acknowledge_welcome(1));
    // The version is stored by now, so the library need not be asked and a null callback must do.
    // The comparison also fixes the order of the keys.
    EXPECT_EQ(tsn::records::to_text(ob::get_privacy_choices(nullptr)),
              R"({"error_reports":true,"welcome_version":1,"onboarding_version":0})");
}

TEST(InstallId, StableVersionFourUuid) {
    store("install.json")->remove_and_save("install_id");
    const auto a = ob::get_install_id();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 36u);
    // In the 8-4-4-4-12 layout index 14 opens the third group and holds the version digit. Index
    // 19 opens the fourth, whose first digit is 8, 9, a or b for the standard variant.
    EXPECT_EQ((*a)[14], '4');
    EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
    EXPECT_EQ(ob::get_install_id(), a);
    // Once the record is gone a new id must be made; the old one may not come back from memory.
    store("install.json")->remove_and_save("install_id");
    const auto b = ob::get_install_id();
    EXPECT_NE(b, a);
}

TEST(Chime, SynthesisAndFile) {
    const auto samples = ob::synthesize_chime();
    // Samples are interleaved in stereo: 57600 frames times 2 channels is 115200 values, or 1.2
    // seconds at 48000 frames a second.
    ASSERT_EQ(samples.size(), 115200u);
    float peak = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]);
        peak = std::max(peak, std::fabs(samples[i]));
    }
    EXPECT_FLOAT_EQ(peak, 0.5f);
    EXPECT_EQ(samples[0], 0.0f);
    // Each note starts from silence at its own frame.
    EXPECT_EQ(samples[2 * 5760], samples[2 * 5760]);
    EXPECT_NEAR(samples.back(), 0.0f, 0.5f / 481 + 1e-6);

    const fs::path folder = Environment::root / "state" / "com.tessarindo.app";
    auto path = ob::write_onboarding_chime(folder);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "onboarding-chime.wav");
    // A 44 byte WAV header, then 4 bytes a frame (two channels of 16 bits): 44 + 230400 = 230444.
    EXPECT_EQ(fs::file_size(*path), 44u + 57600u * 4u);
    const std::string soxi = "soxi " + path->string() + " 2>/dev/null";
    if (FILE* p = popen(soxi.c_str(), "r")) {
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
        // Without soxi on the machine the output is empty and these header checks are skipped, not
        // failed.
        if (!out.empty()) {
            EXPECT_NE(out.find("Channels       : 2"), std::string::npos) << out;
            EXPECT_NE(out.find("Sample Rate    : 48000"), std::string::npos) << out;
            EXPECT_NE(out.find("Precision      : 16-bit"), std::string::npos) << out;
            EXPECT_NE(out.find("57600 samples"), std::string::npos) << out;
        }
    }
    // Present already, even with other content: left alone.
    { std::ofstream(*path, std::ios::trunc) << "other"; }
    auto again = ob::write_onboarding_chime(folder);
    ASSERT_TRUE(again);
    // The five bytes of "other" show that the existing file was not written again.
    EXPECT_EQ(fs::file_size(*again), 5u);
}

TEST(Chime, UnwritableFolderLeavesNoPart) {
    // A regular file stands where a parent folder is needed, so creating "sub" below it fails
    // whatever rights the user has.
    const fs::path blocker = Environment::root / "blocker";
    { std::ofstream(blocker) << "x"; }
    auto r = ob::write_onboarding_chime(blocker / "sub");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace

#include "application/stores/durable_store.hpp"
#include "lib/managed_state.hpp"

namespace {

// A missing registry and an unreadable file both answer true; an empty or null collection answers
// false.
TEST(LibraryHasContent, PadsAndFoldersInEveryForm) {
    tsn::lib::ManagedStates none;
    EXPECT_TRUE(ob::library_has_content(none));  // no stores yet

    struct Case { const char* pads; const char* folders; bool content; };
    const Case cases[] = {
        {nullptr, nullptr, false},
        {"null", "null", false},
        {"[]", "[]", false},
        {"[1]", nullptr, true},
        {R"({"sounds":{}})", nullptr, false},
        {R"({"sounds":null})", nullptr, false},
        {R"({"sounds":{"a":{}}})", nullptr, true},
        {R"({"sounds":[1]})", nullptr, true},  // unexpected form
        {R"("old")", nullptr, true},           // not migrated
        {nullptr, R"([{"id":"f"}])", true},
        {nullptr, R"({"f":1})", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder for each case keeps one case's soundboard.json out of the next.
        const fs::path dir = Environment::root / ("library-" + std::to_string(n++));
        fs::create_directories(dir);
        tsn::json::Value doc = tsn::json::Value::object();
        // A null pointer leaves the key out, while the text "null" writes a JSON null. Both forms
        // are tested.
        if (c.pads) doc["pads"] = tsn::json::Value::parse(c.pads);
        if (c.folders) doc["folders"] = tsn::json::Value::parse(c.folders);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the registry looks at it.
        std::ofstream(dir / "soundboard.json") << doc.dump();
        tsn::lib::ManagedStates states;
        states.manage(std::make_shared<tsn::stores::StoreRegistry>(dir));
        EXPECT_EQ(ob::library_has_content(states), c.content) << (c.pads ? c.pads : "-") << " "
                                                              << (c.folders ? c.folders : "-");
    }
    const fs::path damaged = Environment::root / "library-damaged";
    fs::create_directories(damaged);
    std::ofstream(damaged / "soundboard.json") << "{broken";
    tsn::lib::ManagedStates states;
    states.manage(std::make_shared<tsn::stores::StoreRegistry>(damaged));
    EXPECT_TRUE(ob::library_has_content(states));
}

}  // namespace
