/*
 * Decides whether a caller may run a command and which URLs that command may reach.
 * `check_permission` needs a matching grant and no matching denial, then collects the URL scopes
 * that apply; `scopes_allow` later tests an address against them. Commands are looked up by their
 * full name, the form that `PermissionSet::grant` builds.
 */
#include "platform/desktop/permissions.hpp"

namespace tsn::desktop {

namespace {

bool glob(std::string_view p, std::string_view s) {
    // Window labels: "*" matches anything.
    if (p.empty()) return s.empty();
    if (p[0] == '*') {
        // Tries each length for the star, including none: "doc-*" against "doc-12" succeeds once
        // the star has taken both digits and nothing is left on either side.
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (glob(p.substr(1), s.substr(i))) return true;
        return false;
    }
    return !s.empty() && p[0] == s[0] && glob(p.substr(1), s.substr(1));
}

bool grant_matches(const Grant& g, const Caller& caller) {
    if (g.local_only && !caller.local) return false;
    for (const auto& w : g.windows)
        if (glob(w, caller.window)) return true;
    return false;
}

bool any_matches(const std::vector<Grant>* grants, const Caller& caller) {
    if (!grants) return false;
    for (const auto& g : *grants)
        if (grant_matches(g, caller)) return true;
    return false;
}

template <class Map>
const std::vector<Grant>* lookup(const Map& m, std::string_view key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    if (pattern.empty()) return url.empty();
    // Has to come before the single star, which would otherwise take the first "*" and stop at a
    // slash.
    if (pattern.starts_with("**")) {
        for (std::size_t i = 0; i <= url.size(); ++i)
            if (url_pattern_matches(pattern.substr(2), url.substr(i))) return true;
        return false;
    }
    if (pattern[0] == '*') {
        for (std::size_t i = 0; i <= url.size(); ++i) {
            if (i > 0 && url[i - 1] == '/') break;
            if (url_pattern_matches(pattern.substr(1), url.substr(i))) return true;
        }
        return false;
    }
    return !url.empty() && pattern[0] == url[0] && url_pattern_matches(pattern.substr(1), url.substr(1));
}

void PermissionSet::grant(std::string_view plugin, const std::vector<std::string_view>& commands,
                          std::string_view window, std::optional<int> scope) {
    for (auto c : commands) {
        std::string name = "plugin:" + std::string(plugin) + "|" + std::string(c);
        grants[name].push_back(Grant{{std::string(window)}, true, scope});
    }
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }
std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

AclDecision check_permission(const PermissionSet& set, std::string_view command, const Caller& caller) {
    AclDecision d;
    // A denial wins over any grant. A command without an entry has no grants and is refused.
    if (!any_matches(lookup(set.grants, command), caller) || any_matches(lookup(set.denied, command), caller)) {
        d.error = acl_refusal(command);
        return d;
    }
    d.allowed = true;
    // The lookup cannot be null here, since a grant has just matched. Every matching grant adds
    // its scope, not just the first; an id without an entry in `scopes` adds nothing.
    for (const auto& g : *lookup(set.grants, command)) {
        if (!grant_matches(g, caller) || !g.scope) continue;
        if (auto it = set.scopes.find(*g.scope); it != set.scopes.end()) d.scopes.push_back(it->second);
    }
    // "plugin:<name>|..." → the plugin's global scope.
    auto bar = command.find('|');
    if (command.starts_with("plugin:") && bar != std::string_view::npos) {
        // The prefix is 7 characters long: in "plugin:http|fetch" the bar is at 11, so 4
        // characters, "http", are taken.
        auto plugin = command.substr(7, bar - 7);
        if (auto it = set.global_scopes.find(plugin); it != set.global_scopes.end()) d.scopes.push_back(it->second);
    }
    return d;
}

bool scopes_allow(const std::vector<UrlScope>& scopes, std::string_view url) {
    bool allowed = false;
    for (const auto& s : scopes) {
        // A deny match ends the search at once, even if an earlier scope allowed the address. With
        // no scopes at all, nothing is allowed.
        for (const auto& d : s.deny)
            if (url_pattern_matches(d, url)) return false;
        for (const auto& a : s.allow)
            if (url_pattern_matches(a, url)) allowed = true;
    }
    return allowed;
}

}  // namespace tsn::desktop
