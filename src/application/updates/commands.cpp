#include "application/updates/commands.hpp"

#include "infrastructure/log/log.hpp"
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <limits>

namespace tsn::updates {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::commands::updates";

using records::Result;
using records::UpdateCheckDto;

log::Field current_version() { return {"current_version", kBuildVersion}; }

}  // namespace

Result<UpdateCheckDto> check_for_update(const UpdaterSettings& settings) {
    using R = Result<UpdateCheckDto>;
    TSN_INFO(kTarget, "Starting update check");
    auto created = Updater::create(settings);
    if (auto* e = std::get_if<UpdaterError>(&created)) {
        TSN_ERROR_F(kTarget, (log::Fields{log::display("error", e->display)}), "Failed to create updater instance");
        return R::failure(e->display);
    }
    const Updater& updater = std::get<Updater>(created);
    TSN_DEBUG(kTarget, "Updater instance created successfully");
    TSN_DEBUG(kTarget, "Checking for updates from remote endpoint");
    auto checked = updater.check();
    if (auto* e = std::get_if<UpdaterError>(&checked)) {
        TSN_ERROR_F(kTarget,
                    (log::Fields{log::display("error", e->display), log::debug_text("error_debug", e->debug), current_version()}),
                    "Update check failed");
        return R::failure("Update check failed: " + e->display);
    }
    const auto& offer = std::get<std::optional<UpdateOffer>>(checked);
    if (!offer) {
        TSN_INFO_F(kTarget, (log::Fields{current_version()}), "No update available - already on latest version");
        return UpdateCheckDto{false, std::nullopt, std::nullopt};
    }
    TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}, current_version()}), "Update available");
    return UpdateCheckDto{true, offer->version, offer->body};
}

Result<bool> install_update(const UpdaterSettings& settings, const std::function<void()>& restart) {
    using R = Result<bool>;
    TSN_INFO(kTarget, "Starting update installation");
    auto created = Updater::create(settings);
    if (auto* e = std::get_if<UpdaterError>(&created)) {
        TSN_ERROR_F(kTarget, (log::Fields{log::display("error", e->display)}), "Failed to create updater instance for installation");
        return R::failure("Failed to initialize updater: " + e->display);
    }
    const Updater& updater = std::get<Updater>(created);
    TSN_DEBUG(kTarget, "Updater instance created for installation");
    TSN_DEBUG(kTarget, "Checking for update before installation");
    auto checked = updater.check();
    if (auto* e = std::get_if<UpdaterError>(&checked)) {
        TSN_ERROR_F(kTarget, (log::Fields{log::display("error", e->display)}), "Failed to check for update during installation");
        return R::failure("Failed to check for update: " + e->display);
    }
    const auto& offer = std::get<std::optional<UpdateOffer>>(checked);
    if (!offer) {
        TSN_WARN(kTarget, "No update available when trying to install");
        return R::failure("No update available");
    }
    TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}}), "Update found, proceeding with download");
    TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}}), "Starting download and installation");
    std::uint64_t received = 0;
    auto failed = updater.download_and_install(
        *offer,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            received += length;
            if (!total || *total == 0) return;
            const double pct = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
            const auto percent = static_cast<std::uint32_t>(
                std::clamp(pct, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
            if (percent % 25 == 0)
                TSN_DEBUG_F(kTarget,
                            (log::Fields{{"downloaded_bytes", received}, {"total_bytes", *total}, {"percent", percent}}),
                            "Download progress");
        },
        [] { TSN_INFO(kTarget, "Download complete, starting installation"); });
    if (failed) {
        TSN_ERROR_F(kTarget, (log::Fields{log::display("error", failed->display), log::debug_text("error_debug", failed->debug)}),
                    "Failed to download and install update");
        return R::failure("Failed to install update: " + failed->display);
    }
    TSN_INFO(kTarget, "Update installed successfully, restarting application");
    restart();
    return true;
}

void register_update_commands(lib::Registry& r) {
    r.add("check_for_update", [](lib::Call&) -> lib::Reply {
        auto checked = check_for_update(updater_settings());
        if (!checked) return lib::fail(checked.error());
        return lib::ok(*checked);
    });
    r.add("install_update", [](lib::Call&) -> lib::Reply {
        const UpdaterSettings settings = updater_settings();
        auto done = install_update(settings, [&] { restart_application(settings.install_path); });
        if (!done) return lib::fail(done.error());
        // The new program did not start: the running one goes back in its place.
        const int why = errno;
        const auto back = roll_back_update(settings.install_path);
        TSN_ERROR_F(kTarget, (log::Fields{log::display("error", std::string(std::strerror(why)))}),
                    "The updated program did not start");
        if (back) return lib::fail("Failed to restart the application, and the previous version could not be put back: " + *back);
        return lib::fail("Failed to restart the application; the previous version was put back");
    });
}

}  // namespace tsn::updates
