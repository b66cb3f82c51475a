/*
 * Offers the update check and the installation as two commands and turns their outcomes into
 * replies and log entries. Both operations first turn away a program in a build folder, then
 * create an Updater and ask it for an offer, so an installation repeats the check and does not
 * rely on an earlier answer. A packaged program gets instructions as text, while a self-contained
 * one is downloaded, replaced and restarted. When the restart returns, the command handler puts
 * the previous program back.
 */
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

// Shared by the check's log entries so that they all name the running build.
log::Field current_version() { return {"current_version", kBuildVersion}; }

// Logs as well as tests, so both operations leave the same trace when they stop here. It runs
// before Updater::create, so a build folder needs no valid endpoint or key.
bool in_build_tree(const UpdaterSettings& settings) {
    if (settings.installation.kind != Installation::Kind::BuildTree) return false;
    TSN_INFO_F(kTarget, (log::Fields{{"program", settings.install_path.string()}}),
               "The program runs from its build folder: no update is offered");
    return true;
}

}  // namespace

// Tells the user how to update and runs nothing itself. The package name appears twice, once for a
// graphical updater and once in the apt command.
std::string package_manager_text(const std::string& version, const std::string& package) {
    return "Version " + version + " comes through your package manager: update the package " + package +
           " with your software updater, or run: sudo apt update && sudo apt install --only-upgrade " + package;
}

// Has three outcomes: a failure with a text for the user, a result without an update, and a result
// with version and notes. A packaged program gets the same result as a self-contained one; the
// difference shows in install_update.
Result<UpdateCheckDto> check_for_update(const UpdaterSettings& settings) {
    using R = Result<UpdateCheckDto>;
    TSN_INFO(kTarget, "Starting update check");
    if (in_build_tree(settings)) return R::failure(kBuildTreeText);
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
        // The debug text may hold the whole manifest body, so it goes to the log, and the caller
        // gets the display text alone.
        TSN_ERROR_F(kTarget,
                    (log::Fields{log::display("error", e->display), log::debug_text("error_debug", e->debug), current_version()}),
                    "Update check failed");
        return R::failure("Update check failed: " + e->display);
    }
    // A reference into checked, which must therefore stay alive and unchanged while the offer is
    // used.
    const auto& offer = std::get<std::optional<UpdateOffer>>(checked);
    if (!offer) {
        TSN_INFO_F(kTarget, (log::Fields{current_version()}), "No update available - already on latest version");
        return UpdateCheckDto{false, std::nullopt, std::nullopt};
    }
    TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}, current_version()}), "Update available");
    return UpdateCheckDto{true, offer->version, offer->body};
}

// Success with a text means that the package manager has to do the update. Success without a text
// means that the files were replaced and restart returned; with restart_application that happens
// only when the new program could not be started, so the caller must then roll back.
Result<std::optional<std::string>> install_update(const UpdaterSettings& settings, const std::function<void()>& restart) {
    using R = Result<std::optional<std::string>>;
    TSN_INFO(kTarget, "Starting update installation");
    if (in_build_tree(settings)) return R::failure(kBuildTreeText);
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
    // A failure here, unlike in check_for_update, because the caller asked for an installation
    // that cannot take place.
    if (!offer) {
        TSN_WARN(kTarget, "No update available when trying to install");
        return R::failure("No update available");
    }
    // Must come before the download: an offer for a packaged program carries no address or
    // signature.
    if (settings.installation.kind == Installation::Kind::PackageManager) {
        // The package manager owns the program's file: it is told, and nothing here writes it.
        TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}, {"package", settings.installation.package}}),
                   "Update found, to be installed by the package manager");
        return std::optional<std::string>(package_manager_text(offer->version, settings.installation.package));
    }
    TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}}), "Update found, proceeding with download");
    TSN_INFO_F(kTarget, (log::Fields{{"version", offer->version}}), "Starting download and installation");
    // Lives outside the callback because the updater reports the size of each piece and not a
    // running sum.
    std::uint64_t received = 0;
    auto failed = updater.download_and_install(
        *offer,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            received += length;
            // Without a known, non-zero total there is no percentage to work out, but the bytes
            // above are still counted.
            if (!total || *total == 0) return;
            const double pct = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
            // More bytes than announced would give over 100, and converting a double beyond the
            // integer's range is undefined, hence the clamp. The fraction is cut off: 51 of 200
            // bytes is 25.5 and becomes 25.
            const auto percent = static_cast<std::uint32_t>(
                std::clamp(pct, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
            // Logs at whole percentages 0, 25, 50, 75 and 100. Several small pieces within the
            // same percent each log, and a large piece can jump over a step.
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
    // Runs after the new program is in place; with restart_application a successful call does not
    // come back, so the return below is reached on failure.
    restart();
    return std::optional<std::string>();
}

// The settings are built anew on every call, so each command works with the current overrides and
// installation kind.
void register_update_commands(lib::Registry& r) {
    r.add("check_for_update", [](lib::Call&) -> lib::Reply {
        auto checked = check_for_update(updater_settings());
        if (!checked) return lib::fail(checked.error());
        return lib::ok(*checked);
    });
    r.add("install_update", [](lib::Call&) -> lib::Reply {
        // Read once and shared by the installation, the restart and the rollback, so that all
        // three act on the same path even after the program file has been replaced.
        const UpdaterSettings settings = updater_settings();
        auto done = install_update(settings, [&] { restart_application(settings.install_path); });
        if (!done) return lib::fail(done.error());
        // A text here is the package manager's instruction and goes back as a normal reply; no
        // file was replaced, so there is nothing to roll back.
        if (*done) return lib::ok(**done);
        // The new program did not start: the running one goes back in its place.
        const int why = errno;
        const auto back = roll_back_update(settings.install_path);
        TSN_ERROR_F(kTarget, (log::Fields{log::display("error", std::string(std::strerror(why)))}),
                    "The updated program did not start");
        // The rollback returns a reason only when it failed, so a value here means that the new
        // program is still in place while the old process goes on running.
        if (back) return lib::fail("Failed to restart the application, and the previous version could not be put back: " + *back);
        return lib::fail("Failed to restart the application; the previous version was put back");
    });
}

}  // namespace tsn::updates
