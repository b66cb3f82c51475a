// The tessarindo executable: the desktop window around the back end.

#include "application/updates/app_updater.hpp"
#include "application/onboarding/commands.hpp"
#include "infrastructure/crash/crash_reports.hpp"
#include "infrastructure/log/log.hpp"
#include "infrastructure/log/logger.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "infrastructure/paths/paths.hpp"
#include "lib/app_core.hpp"
#include "lib/run.hpp"
#include "platform/desktop/gtk_host.hpp"
#include "platform/desktop/inspection.hpp"
#include "platform/desktop/window_icon.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>

namespace {

// Events of the back end go to whichever host runs the window.
class HostEmitter final : public tsn::lib::Emitter {
public:
    void attach(tsn::desktop::Host* host) { host_.store(host); }
    void emit(std::string_view event, std::string payload) override {
        if (auto* host = host_.load()) host->emit(event, std::move(payload));
    }

private:
    std::atomic<tsn::desktop::Host*> host_{nullptr};
};

tsn::desktop::Menu app_menu(const tsn::desktop::AppConfig& config) {
    using tsn::desktop::MenuItem;
    return {{config.product_name, {{MenuItem::Kind::Item, "toggle_debug", "Toggle Debug Mode"}}},
            {"Edit", tsn::desktop::standard_edit_items()}};
}

}  // namespace

int main(int argc, char** argv) {
    // Only the user's own command line starts a window that tests drive; before any thread.
    const bool automation = std::find(argv + std::min(argc, 1), argv + argc, std::string_view("--automation")) != argv + argc;
    tsn::desktop::close_inspection(automation);
    if (automation) tsn::overrides::honour_test_overrides();

    // Declared first so that the window host outlives the back end, whose threads emit to it.
    std::shared_ptr<tsn::desktop::Host> window;
    HostEmitter emitter;
    std::unique_ptr<tsn::lib::AppCore> core;
    std::unique_ptr<tsn::desktop::PackedAssets> assets;
    tsn::desktop::AppConfig config;

    tsn::lib::RunHooks hooks;
    hooks.init_crash_reports = [] {
        return std::shared_ptr<void>(std::make_shared<tsn::crash::CrashReportGuard>(tsn::crash::init_crash_reports()));
    };
    hooks.init_logging = [] { tsn::log::init_logging(); };
    hooks.build_context = [] { return tsn::lib::build_app_context(); };
    hooks.make_host = [&](const tsn::lib::AppContext& context) -> std::shared_ptr<tsn::desktop::Host> {
        config = context.config;
        assets = std::make_unique<tsn::desktop::PackedAssets>(*context.assets);
        tsn::desktop::GtkHostOptions options;
        options.config = &config;
        options.assets = assets.get();
        std::vector<std::filesystem::path> roots;
        if (auto data = tsn::paths::app_data_dir())
            for (const auto& folder : config.local_file_folders) roots.push_back(*data / folder);
        options.files = tsn::desktop::LocalFileScope(std::move(roots));
        if (auto local = tsn::paths::local_data_dir()) options.website_data = *local / "webview";
        options.icon_png = tsn::desktop::window_icon_png();
        options.argv.assign(argv, argv + argc);
        // Tests drive the window with the engine's WebDriver.
        options.automation = automation;
        window = std::make_shared<tsn::desktop::GtkHost>(std::move(options));
        return window;
    };
    hooks.setup = [&](tsn::desktop::Host& host) -> std::optional<std::string> {
        emitter.attach(&host);
        core = std::make_unique<tsn::lib::AppCore>(emitter);
        tsn::lib::SetupHooks setup;
        setup.set_menu = [&host, &config]() -> std::optional<std::string> {
            host.set_menu(app_menu(config));
            return std::nullopt;
        };
        auto failed = core->setup(setup);
        // This program started: the one an update replaced is no longer needed to go back to.
        if (!failed) tsn::updates::forget_previous_program(tsn::updates::update_install_path());
        return failed;
    };
    hooks.menu_event = [&emitter](tsn::desktop::Host&, std::string_view item) {
        if (item == "toggle_debug") tsn::onboarding::toggle_debug_from_menu(&emitter);
    };
    hooks.invoke_handler = [&core](tsn::desktop::AppCall call) {
        tsn::lib::Invocation invocation;
        invocation.command = std::move(call.command);
        invocation.arguments = std::move(call.args);
        invocation.attached = std::move(call.bytes);
        invocation.responder = tsn::lib::Responder(
            [answer = std::move(call.answer)](tsn::lib::Reply reply) { answer(reply.ok, std::move(reply.json)); });
        if (!core) {
            invocation.responder.answer(tsn::lib::fail("The application is not set up yet"));
            return;
        }
        core->dispatcher().dispatch(std::move(invocation));
    };
    // The back end's threads live until the process ends: nothing is torn down at exit.
    tsn::lib::end_process(tsn::lib::run(std::move(hooks)));
}
