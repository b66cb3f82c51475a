// The floor of the window's cost: the same web view, settings and event path as the application,
// showing a bare page that draws a small wave on a canvas for each event, as the level ribbon does.
// Events come every INTERVAL ms from a thread, as the engine's level reports do. Runs on $DISPLAY
// until SECONDS have passed (0: until killed); render-cost measures it beside the application.
//   desktop_page_floor [interval_ms] [seconds]

#include "lib/app_context.hpp"
#include "platform/desktop/gtk_host.hpp"
#include "platform/desktop/inspection.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

const tsn::desktop::PackedTable& tsn_bench_floor_assets_table();

int main(int argc, char** argv) {
    using namespace tsn::desktop;
    // Keeps the inspector's server for render-cost --timeline, made safe to start as the window's is.
    close_inspection(true);
    const int interval = argc > 1 ? std::atoi(argv[1]) : 33;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 0;
    if (interval <= 0 || seconds < 0) {
        std::fprintf(stderr, "usage: desktop_page_floor [interval_ms] [seconds]\n");
        return 2;
    }
    AppConfig config = tsn::lib::app_config();
    config.window.title = "Page floor";
    PackedAssets assets(tsn_bench_floor_assets_table());
    GtkHostOptions options;
    options.config = &config;
    options.assets = &assets;
    GtkHost host(options);
    std::atomic<bool> done{false};
    std::thread ticker;
    Bridge bridge(config, host, [&](AppCall call) {
        if (call.command != "floor_start") {
            call.answer(false, "\"unknown command\"");
            return;
        }
        call.answer(true, "null");
        if (ticker.joinable()) return;
        ticker = std::thread([&] {
            auto next = std::chrono::steady_clock::now();
            for (long i = 0; !done.load(); ++i) {
                next += std::chrono::milliseconds(interval);
                std::this_thread::sleep_until(next);
                host.emit("floor-level", "{\"level\":" + std::to_string((i * 37) % 100 / 100.0) + "}");
            }
        });
    });
    std::thread timer;
    if (seconds > 0)
        timer = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            host.quit();
        });
    auto error = host.run(bridge, {});
    done = true;
    if (ticker.joinable()) ticker.join();
    if (timer.joinable()) timer.join();
    if (error) {
        std::fprintf(stderr, "page floor: %s\n", error->c_str());
        return 1;
    }
    return 0;
}
