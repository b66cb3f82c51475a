#pragma once
// Which records pass: rules of target and highest level; of the rules whose target is the record's
// target or one of its parents (`a` covers `a::b`), the longest wins.
//
// The environment variable TESSARINDO_LOG holds comma-separated `level` or `target=level`
// directives ("debug", "tessarindo_lib::application=trace,warn"); levels are trace, debug, info,
// warn, error or off in any letter case. Without a bare level, other targets keep errors only.

#include "infrastructure/log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::log {

inline constexpr const char* kFilterVariable = "TESSARINDO_LOG";

// Targets of the platform layers in the default table.
inline constexpr const char* kFrameworkTarget = "platform::desktop";
inline constexpr const char* kUpdaterTarget = "platform::desktop::updater";
inline constexpr const char* kWebviewLayerTarget = "platform::desktop::webview";
inline constexpr const char* kAudioHostTarget = "audio_host";
// The front end's own records.
inline constexpr const char* kWebviewTarget = "webview";

class Filter {
public:
    struct Rule {
        std::string target;  // empty: every target
        int max_level;       // 0 = off, else the highest Level value let through
    };

    // The built-in table: own modules at debug, the front end's records at trace, the rest at info.
    static Filter defaults();
    // Nothing when the text does not parse.
    static std::optional<Filter> parse(std::string_view text);
    // The variable when it is set and parses, else the defaults.
    static Filter from_environment();

    bool enabled(Level level, std::string_view target) const noexcept;
    const std::vector<Rule>& rules() const { return rules_; }

private:
    std::vector<Rule> rules_;
};

// True when `target` is `module` or lies under it (`module::...`).
bool target_within(std::string_view target, std::string_view module) noexcept;

}  // namespace tsn::log
