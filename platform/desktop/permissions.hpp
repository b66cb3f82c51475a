#pragma once
// Which built-in "plugin:<name>|<command>" commands a page may call, and the URL scopes that
// bound the HTTP client and the URL opener. The application's own commands (no "plugin:"
// prefix) are not checked here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::desktop {

// "*" matches within one path segment (no "/"), "**" across segments; everything else literally.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct Grant {
    std::vector<std::string> windows;  // glob patterns of window labels
    bool local_only = true;            // only pages served by the application itself
    std::optional<int> scope;          // a key of `PermissionSet::scopes`
};

struct PermissionSet {
    std::map<std::string, std::vector<Grant>, std::less<>> grants;  // by full command name
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    std::map<int, UrlScope> scopes;
    std::map<std::string, UrlScope, std::less<>> global_scopes;  // by plugin name

    // Grants `commands` of `plugin` to window `window`, local pages only.
    void grant(std::string_view plugin, const std::vector<std::string_view>& commands, std::string_view window,
               std::optional<int> scope = std::nullopt);
};

// Who is calling: the window's label and whether the page is the app's own.
struct Caller {
    std::string window = "main";
    bool local = true;
};

struct AclDecision {
    bool allowed = false;
    std::string error;                  // "Command <name> not allowed by ACL"
    std::vector<UrlScope> scopes;       // the command's scope and its plugin's global scope
};

AclDecision check_permission(const PermissionSet& set, std::string_view command, const Caller& caller);

// An address passes when an `allow` entry of any scope matches it and no `deny` entry does.
bool scopes_allow(const std::vector<UrlScope>& scopes, std::string_view url);

std::string acl_refusal(std::string_view command);
std::string not_found(std::string_view command);

}  // namespace tsn::desktop
