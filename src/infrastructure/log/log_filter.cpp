/*
 * Decides which records are logged, by rules that pair a target prefix with the most detailed
 * level allowed. A Filter comes from the built-in defaults or from directive text such as
 * "info,tessarindo_lib=debug", which replaces the defaults entirely. Both ways give it a rule with
 * an empty target, which serves targets that no other rule covers. enabled() then lets the longest
 * matching rule decide.
 */
#include "infrastructure/log/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tsn::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Ignores case, so "WARN" equals "warn"; numbers are not accepted. "off" gives 0, below Error at
// 1, so a rule with it lets no level through.
std::optional<int> parse_level(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") return 0;
    if (lower == "error") return static_cast<int>(Level::Error);
    if (lower == "warn") return static_cast<int>(Level::Warn);
    if (lower == "info") return static_cast<int>(Level::Info);
    if (lower == "debug") return static_cast<int>(Level::Debug);
    if (lower == "trace") return static_cast<int>(Level::Trace);
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

}  // namespace

// The name must end at a module boundary: `tessarindo::x` is within `tessarindo`, but
// `tessarindo_lib` is not.
bool target_within(std::string_view target, std::string_view module) noexcept {
    if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) return false;
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

Filter Filter::defaults() {
    Filter f;
    f.rules_ = {
        {"", static_cast<int>(Level::Info)},
        {"tessarindo", static_cast<int>(Level::Debug)},
        {"tessarindo_lib", static_cast<int>(Level::Debug)},
        {kFrameworkTarget, static_cast<int>(Level::Info)},
        {kUpdaterTarget, static_cast<int>(Level::Info)},
        {kWebviewLayerTarget, static_cast<int>(Level::Info)},
        {kAudioHostTarget, static_cast<int>(Level::Info)},
        {kWebviewTarget, static_cast<int>(Level::Trace)},
    };
    return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    bool has_default = false;
    while (true) {
        const auto comma = text.find(',');
        // Without a comma, find() gives npos and substr() takes the whole rest. Empty pieces are
        // skipped, so "info,,warn" is valid.
        const std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(piece);
                // One bad piece rejects the whole text instead of applying half of it.
                if (!level) return std::nullopt;
                f.rules_.push_back({"", *level});
                has_default = true;
            } else {
                const std::string_view target = trim(piece.substr(0, eq));
                // The split is at the first `=`, so in "a=b=info" the level part is "b=info" and
                // parsing fails.
                auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                f.rules_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Blank text or bare commas count as no filter, so from_environment() uses the defaults.
    if (f.rules_.empty()) return std::nullopt;
    // Without a bare level, other targets are held to errors: "tessarindo=debug" alone silences
    // warnings from everything else.
    if (!has_default) f.rules_.insert(f.rules_.begin(), {"", static_cast<int>(Level::Error)});
    return f;
}

Filter Filter::from_environment() {
    if (const char* v = std::getenv(kFilterVariable))
        if (auto parsed = parse(v)) return std::move(*parsed);
    return defaults();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    // Later rules of the same length win, so a repeated directive keeps its last level.
    const Rule* best = nullptr;
    for (const auto& rule : rules_) {
        // An empty target must skip the check, since target_within() with an empty module would
        // reject ordinary names.
        if (!rule.target.empty() && !target_within(target, rule.target)) continue;
        if (!best || rule.target.size() >= best->target.size()) best = &rule;
    }
    // With rules of Info for all and Debug for `tessarindo_lib`, a Debug record from
    // `tessarindo_lib::x` passes (4 <= 4) and a Trace record does not (5 > 4). No matching rule
    // means no record.
    return best && static_cast<int>(level) <= best->max_level;
}

}  // namespace tsn::log
