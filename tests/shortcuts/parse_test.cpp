/*
 * Checks how shortcut text is parsed: two helpers reduce the variant from ps::parse to a refusal
 * message or a numeric identity, which the tests compare with tables of spellings and errors.
 */
#include "platform/shortcuts/shortcut.hpp"

#include <gtest/gtest.h>

namespace ps = tsn::platform::shortcuts;

namespace {

// An empty result means the text was accepted.
std::string error_of(const char* text) {
    auto r = ps::parse(text);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

// A refused text fails the test but yields 0, so the caller's loop goes on.
std::uint64_t id_of(const char* text) {
    auto r = ps::parse(text);
    EXPECT_TRUE(std::holds_alternative<ps::Shortcut>(r)) << text << ": " << error_of(text);
    return std::holds_alternative<ps::Shortcut>(r) ? std::get<ps::Shortcut>(r).id() : 0;
}

TEST(ShortcutParse, SpellingsOfOneCombinationShareAnIdentity) {
    const std::vector<std::vector<const char*>> groups = {
        {"Ctrl+Shift+K", "shift+ctrl+k", "Control+Shift+KeyK", "CommandOrControl+Shift+K"},
        {"Alt+2", "Option+Digit2", "alt+2"},
        {"Cmd+Space", "Super+space", "Meta+Space"},
        {"Ctrl+Minus", "Ctrl+-"},
        {"Ctrl+ArrowUp", "Ctrl+Up"},
        {"Shift+F5", "shift+f5"},
    };
    // One identity per group: insert reports false if an earlier group already had it, so
    // different combinations must not collide.
    std::set<std::uint64_t> seen;
    for (const auto& group : groups) {
        const std::uint64_t first = id_of(group[0]);
        for (const char* spelling : group) EXPECT_EQ(id_of(spelling), first) << spelling;
        EXPECT_TRUE(seen.insert(first).second) << group[0];
    }
    EXPECT_NE(id_of("Ctrl+K"), id_of("Ctrl+Shift+K"));
    // Checked only by the expectation inside id_of: the second plus is the key, whereas "Ctrl+"
    // alone is refused below.
    id_of("Ctrl++");
}

TEST(ShortcutParse, Refusals) {
    struct Case { const char* text; const char* error; };
    const Case cases[] = {
        {"", "empty shortcut"},
        {"Ctrl+", "missing key after '+'"},
        {"Hyper+K", "unknown modifier 'Hyper'"},
        {"Ctrl+Ctrl+K", "modifier 'Ctrl' given twice"},
        {"Ctrl+Shift", "'Shift' is a modifier, not a key"},
        {"Ctrl+Banana", "unknown key 'Banana'"},
        {"Ctrl+F25", "unknown key 'F25'"},
        {"Ctrl+F99999999999999999999", "unknown key 'F99999999999999999999'"},
        {"Ctrl+Alt+F1", "'Ctrl+Alt+F1' is reserved by the system for switching consoles"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
    // F1 is refused with Ctrl+Alt but accepted here, so the modifiers decide.
    EXPECT_EQ(error_of("Ctrl+Shift+F1"), "");
}

}  // namespace
