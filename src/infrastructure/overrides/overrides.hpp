#pragma once
// Settings that tests point at their fakes through the environment: the cloud service
// (TSN_CLOUD_API_BASE), the update endpoint, its public key and the program an update replaces
// (TSN_UPDATE_ENDPOINT, TSN_UPDATER_PUBKEY, TSN_UPDATE_INSTALL_PATH), the tool sources
// (TSN_TOOLS_*), the program that opens the browser (TSN_URL_OPENER), and the sound server
// control program and system script the cable uses (TSN_PACTL, TSN_PULSE_SYSTEM_SCRIPT). They decide which code
// is trusted and where the account's tokens go, so a normal start ignores them: they count only
// in a process that called `honour_test_overrides` (the test programs, and the app started with
// its automation switch).

#include <optional>
#include <string>

namespace tsn::overrides {

void honour_test_overrides(bool on = true);

// The variable's value when overrides are honoured and it is set and not empty.
std::optional<std::string> test_override(const char* name);

// The override, else `fallback`.
std::string test_override_or(const char* name, std::string fallback);

}  // namespace tsn::overrides
