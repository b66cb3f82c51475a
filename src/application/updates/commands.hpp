#pragma once
// "check_for_update" and "install_update": the application's own updates.

#include "application/updates/app_updater.hpp"
#include "records/updates.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tsn::lib {
class Registry;
}

namespace tsn::updates {

// The build version of the back end, logged with the checks.
inline constexpr const char* kBuildVersion = "26.1.0";

// Answered by both commands for a program in its build folder, which nothing offers to update.
inline constexpr const char* kBuildTreeText =
    "This program runs from its build folder, which updates do not replace: build a newer version to update it";

// The sentence for a program of the package manager: how the package manager gets `version`.
std::string package_manager_text(const std::string& version, const std::string& package);

records::Result<records::UpdateCheckDto> check_for_update(const UpdaterSettings& settings);
// Installs the offered update and then calls `restart`; answers a failure or, when `restart`
// returns, success without a text. For a program of the package manager nothing is downloaded
// or written: success with the sentence saying how the package manager gets the offer.
records::Result<std::optional<std::string>> install_update(const UpdaterSettings& settings,
                                                           const std::function<void()>& restart);

void register_update_commands(lib::Registry& registry);

}  // namespace tsn::updates
