// Calls and events through the real web view under a private X server:
//   1,000 sequential invoke round trips, 1,000 in parallel, and 2,000 events emitted from a
//   worker thread until the page has them all (answers and events coalesced per main-loop turn).
//   desktop_webview_bench [calls] [events]

#include "desktop/xvfb.hpp"
#include "lib/app_context.hpp"
#include "platform/desktop/gtk_host.hpp"

#include <cstdio>
#include <thread>

// Starts a private X server, hosts the packed page in a real web view on it, and lets the page run
// the measurement through commands. The handler gives it the two counts (bench_plan), echoes
// arguments back (bench_echo), starts the event thread (bench_emit) and takes the timings
// (bench_report), which also quits the main loop. The main thread sits in host.run until then and
// prints from the report that the handler stored.
const tsn::desktop::PackedTable& tsn_bench_page_assets_table();

int main(int argc, char** argv) {
    using namespace tsn::desktop;
    using nlohmann::json;
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int events = argc > 2 ? std::atoi(argv[2]) : 2000;

    tsn::testing::Xvfb xvfb;
    if (!xvfb.start()) {
        std::fprintf(stderr, "bench: Xvfb is not available\n");
        return 1;
    }
    // Set before the host exists, because GTK reads these when it initialises. Forcing x11 keeps a
    // Wayland session from being chosen over the private display.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    AppConfig config = tsn::lib::app_config();
    PackedAssets assets(tsn_bench_page_assets_table());
    GtkHostOptions options;
    options.config = &config;
    options.assets = &assets;
    GtkHost host(options);
    json report;
    Bridge bridge(config, host, [&](AppCall call) {
        if (call.command == "bench_echo") {
            call.answer(true, json_text(call.args));
        } else if (call.command == "bench_plan") {
            call.answer(true, json_text(json{{"calls", calls}, {"events", events}}));
        } else if (call.command == "bench_emit") {
            int count = call.args.value("count", 0);
            // A thread of its own lets the command be answered without waiting for the loop, so
            // the first events may be emitted before the answer. count is copied because the
            // handler's local is gone once it returns.
            std::thread([&host, count] {
                for (int i = 0; i < count; ++i) host.emit("bench-tick", "{\"i\":" + std::to_string(i) + "}");
            }).detach();
            call.answer(true, "null");
        } else if (call.command == "bench_report") {
            report = call.args;
            call.answer(true, "null");
            host.quit();
        }
    });
    // Bounds the run at 120 s if the page never reports. report is then still null, and the
    // is_object check below turns that into exit code 1.
    std::thread watchdog([&host] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        host.quit();
    });
    watchdog.detach();
    if (auto error = host.run(bridge, {})) {
        std::fprintf(stderr, "bench: %s\n", error->c_str());
        return 1;
    }
    if (!report.is_object()) {
        std::fprintf(stderr, "bench: the page did not report\n");
        return 1;
    }
    double seq = report.value("sequential_ms", 0.0), par = report.value("parallel_ms", 0.0),
           ev = report.value("events_ms", 0.0);
    std::printf("invoke round trips, sequential: %d in %.1f ms (%.3f ms each)\n", calls, seq, seq / calls);
    std::printf("invoke round trips, parallel:   %d in %.1f ms\n", calls, par);
    // ev is in milliseconds, hence the factor: 2000 events in 50 ms give 40000 per second.
    std::printf("events from a worker thread:    %d in %.1f ms (%.0f per second)\n", events, ev, events / ev * 1000);
    return 0;
}
