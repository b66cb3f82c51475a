#pragma once
// "check_for_update" and "install_update": the application's own updates.

#include "application/updates/app_updater.hpp"
#include "records/updates.hpp"

#include <functional>
#include <string>

namespace tsn::lib {
class Registry;
}

namespace tsn::updates {

// The build version of the back end, logged with the checks.
inline constexpr const char* kBuildVersion = "26.1.0";

records::Result<records::UpdateCheckDto> check_for_update(const UpdaterSettings& settings);
// Installs the offered update and then calls `restart`; answers only a failure (or, when
// `restart` returns, success).
records::Result<bool> install_update(const UpdaterSettings& settings, const std::function<void()>& restart);

void register_update_commands(lib::Registry& registry);

}  // namespace tsn::updates
