// Computations other parts of the program run over records.
#include "records/computations.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tr = tsn::records;
namespace json = tsn::json;

// Three rules at once: devices that are not virtual outputs drop out, a lower rank comes first,
// and devices of equal rank keep the order they had in the list.
TEST(Computations, VirtualOutputsByPriority) {
    // The test supplies the ranking, so the function must take its order from this callback. A
    // name with neither word gets the largest value and sorts last.
    auto rank = [](std::string_view name) -> std::uint64_t {
        if (name.find("VB") != std::string_view::npos) return 1;
        if (name.find("Voicemeeter") != std::string_view::npos) return 3;
        return std::numeric_limits<std::uint64_t>::max();
    };
    using DT = tr::DeviceType;
    // "VB capture" would rank 1 by name, so its absence from the result shows that the device type
    // filters as well as the name. "Speakers" is left out for being physical, although it is the
    // default.
    const std::vector<tr::AudioDevice> devices{
        tr::make_audio_device("Voicemeeter In", DT::OutputVirtual, false),
        tr::make_audio_device("Other virtual", DT::OutputVirtual, false),
        tr::make_audio_device("Speakers", DT::OutputPhysical, true),
        tr::make_audio_device("VB capture", DT::InputVirtual, false),
        tr::make_audio_device("Voicemeeter Aux", DT::OutputVirtual, false),
        tr::make_audio_device("VB cable", DT::OutputVirtual, false),
    };
    std::vector<std::string> names;
    for (const auto& d : tr::virtual_outputs_by_priority(devices, rank)) names.push_back(d.name);
    // The ranks of the kept devices are 3, max, 3, 1 in input order. "Voicemeeter In" must stay
    // ahead of "Voicemeeter Aux", which a sort that is not stable would not guarantee.
    EXPECT_EQ(names, (std::vector<std::string>{"VB cable", "Voicemeeter In", "Voicemeeter Aux", "Other virtual"}));
}

TEST(Computations, Levels) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> ten(10, 1.0f);
    // The first ten values are skipped, so a series of exactly ten leaves nothing to measure and
    // the level is minus infinity.
    EXPECT_EQ(tr::series_level_db(ten), -inf);
    std::vector<float> eleven(10, 5.0f);
    eleven.push_back(0.0f);
    // The ten fives are skipped and a single zero remains. It gives a finite floor instead of
    // minus infinity: -200 dB is 10*log10(1e-20).
    EXPECT_FLOAT_EQ(tr::series_level_db(eleven), -200.0f);
    eleven.back() = nan;
    // A NaN after the skipped part lands on the same floor and does not spread into the result.
    EXPECT_FLOAT_EQ(tr::series_level_db(eleven), -200.0f);
    std::vector<float> series(10, 9.0f);
    series.insert(series.end(), {0.1f, 0.1f});
    // The nines are skipped and the two 0.1 values give 10*log10(0.1) = -10. The values are thus
    // powers, not amplitudes.
    EXPECT_NEAR(tr::series_level_db(series), -10.0f, 1e-5);

    using Frame = std::vector<std::optional<float>>;
    auto power = [](const Frame& f, std::size_t band) { return f[band]; };
    const std::vector<Frame> frames{{1.0f, std::nullopt}, {10.0f, 100.0f}, {100.0f, std::nullopt}};
    // The third argument is the number of leading frames to skip. Band 0 holds 1, 10, 100; without
    // the first frame, 10 and 100 become 10 dB and 20 dB.
    EXPECT_EQ(tr::band_levels(frames, 0, 1, power), (std::vector<float>{10.0f, 20.0f}));
    EXPECT_EQ(tr::band_levels(frames, 1, 1, power), std::nullopt);  // the last frame lacks it
    // Skipping all three frames gives an empty list, not nullopt: a band missing from skipped
    // frames does not count as missing.
    EXPECT_EQ(tr::band_levels(frames, 1, 3, power), std::vector<float>{});
}

TEST(Computations, FloatLists) {
    struct Case {
        const char* text;
        std::vector<float> values;
        std::string error;
    };
    // Blanks around a number are trimmed, blanks inside it are an error. A trailing comma leaves
    // an empty last piece, and empty text counts as one empty piece, so both report the empty
    // string.
    const Case cases[] = {
        {" 1.5 , 2,3\t", {1.5f, 2.0f, 3.0f}, ""},
        {"-0.25,1e-3,+4,.5,5.", {-0.25f, 0.001f, 4.0f, 0.5f, 5.0f}, ""},
        {"1,,2", {}, "erb_widths: cannot parse float from empty string"},
        {"1,2,", {}, "erb_widths: cannot parse float from empty string"},
        {"", {}, "erb_widths: cannot parse float from empty string"},
        {"1,x", {}, "erb_widths: invalid float literal"},
        {"1 2", {}, "erb_widths: invalid float literal"},
        {"0x10", {}, "erb_widths: invalid float literal"},
    };
    for (const auto& c : cases) {
        auto r = tr::float_list("erb_widths", c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.values) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(Computations, SamplesAndDigests) {
    std::vector<float> s{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(), 1.5f, -7.0f, 0.25f};
    tr::sanitize_samples(s);
    // Values that are not finite become 0 and do not go to the nearest limit; finite ones are
    // clamped to -1..1, so 1.5 turns into 1.
    EXPECT_EQ(s, (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 0.25f}));
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    EXPECT_EQ(tr::hex_text(std::span(bytes, 2)), "00ab");
    std::string out = "x";
    tr::append_hex(out, bytes);
    tr::append_hex(out, {});
    EXPECT_EQ(out, "x00ab7f");
}

TEST(Computations, SyncLists) {
    std::map<std::string, tr::RecordState> records;
    records["sound/"] = {std::nullopt, json::Value(nullptr), 1, 1};
    records["sound/a"] = {std::nullopt, json::Value::object(), 1, 1};
    records["sound/b"] = {json::Value::object(), std::nullopt, 1, 1};
    records["folder/f"] = {std::nullopt, json::Value::object(), 1, 1};
    records["sounds"] = {std::nullopt, json::Value::object(), 1, 1};
    // An entry counts when its second slot is filled, and a stored JSON null fills it, hence the
    // empty id from "sound/". "sound/b" has just the first slot, and "sounds" lacks the slash of
    // the prefix.
    EXPECT_EQ(tr::sound_ids_with_cloud_content(records), (std::set<std::string>{"", "a"}));

    const auto items = tr::duration_repair_items(
        json::Value::parse(R"({"b/c":{"duration":2,"path":"/x/b.mp3"},".a":{"duration":"3"},"ok":{"duration":1.5,"path":3},"z":7})"),
        "/data/sounds");
    // Each key gives an item, in byte order of the ids. Wrongly typed members become nullopt
    // instead of failing, and even "z", whose value is a number, is kept.
    ASSERT_EQ(items.size(), 4u);
    // Neither ".a" nor "b/c" gets a normalized file, whereas the plain ids "ok" and "z" map to the
    // id plus ".wav" in the sounds folder.
    EXPECT_EQ(items[0], (tr::DurationRepairItem{".a", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(items[1], (tr::DurationRepairItem{"b/c", 2.0, std::filesystem::path("/x/b.mp3"), std::nullopt}));
    EXPECT_EQ(items[2], (tr::DurationRepairItem{"ok", 1.5, std::nullopt, std::filesystem::path("/data/sounds/ok.wav")}));
    EXPECT_EQ(items[3].normalized_file, std::filesystem::path("/data/sounds/z.wav"));

    // On a shared id the first list wins, so "a" keeps Ctrl+A; ids found just in the second list
    // are appended.
    EXPECT_EQ(tr::merge_shortcut_lists({{"a", "Ctrl+A"}}, {{"a", "Ctrl+B"}, {"b", "Ctrl+C"}}),
              (std::vector<tr::ShortcutPair>{{"a", "Ctrl+A"}, {"b", "Ctrl+C"}}));
    EXPECT_EQ(tr::merge_shortcut_lists({}, {{"b", "X"}}), (std::vector<tr::ShortcutPair>{{"b", "X"}}));

    // Keys: upper-cased text; "bad" has none. "Busy" is refused by the system.
    auto key_of = [](const std::string& s) -> std::optional<std::string> {
        if (s.find("bad") != std::string::npos) return std::nullopt;
        std::string k = s;
        for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return k;
    };
    auto registrable = [](const std::string& s) { return s != "Busy"; };
    const std::vector<std::string> kept{"bad kept", "ctrl+a"};
    // Shortcuts are compared by key, not by text: "Ctrl+A" and "ctrl+a" both become "CTRL+A". The
    // kept entry without a key is passed over.
    EXPECT_EQ(tr::check_shortcut("Ctrl+A", kept, key_of, registrable), tr::RemovalReason::AlreadyUsed);
    // A missing key is reported ahead of a clash, even though the very same text is in the kept
    // list.
    EXPECT_EQ(tr::check_shortcut("bad kept", kept, key_of, registrable), tr::RemovalReason::InvalidCombination);
    EXPECT_EQ(tr::check_shortcut("Busy", kept, key_of, registrable), tr::RemovalReason::RegistrationRefused);
    EXPECT_EQ(tr::check_shortcut("Ctrl+B", kept, key_of, registrable), std::nullopt);

    EXPECT_EQ(tr::to_text(tr::removed_shortcuts_of("p", {{"s1", "X", tr::RemovalReason::AlreadyUsed}})),
              R"([{"profile_id":"p","sound_id":"s1","shortcut":"X","reason":"already_used"}])");
}
