// The real window under a private X server: the packed self-test page runs its checks through
// the web view and reports them; the window itself is inspected from outside with X tools.

#include "lib/app_context.hpp"
#include "platform/desktop/gtk_host.hpp"
#include "platform/desktop/selftest_commands.hpp"
#include "platform/desktop/window_icon.hpp"
#include "xvfb.hpp"

#include <gtk/gtk.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

// Declared outside the namespaces, since its definition is a global function. It gives the
// self-test page; the app's own page comes from build_app_context.
const tsn::desktop::PackedTable& tsn_selftest_assets_table();

namespace tsn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns what the command prints on standard output. The exit status is dropped, and a command
// that could not be started gives an empty string, so callers judge by the text alone.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> buf;
    while (fgets(buf.data(), buf.size(), p)) out += buf.data();
    pclose(p);
    return out;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without Xvfb skips these tests, but one where it is installed and fails to
        // start counts as a failure.
        if (!tsn::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        auto* xvfb = tsn::testing::Xvfb::shared();
        ASSERT_TRUE(xvfb) << "Xvfb did not start";
        // GTK reads these when it opens its display, so they must be set before the first host is
        // made. The backend is fixed to x11 because a Wayland session would otherwise win over the
        // private display.
        setenv("DISPLAY", xvfb->display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        char tmpl[] = "/tmp/tsn-window.XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "images");
        // One file in the scope folder and one beside it, so the page can try a path that is
        // served and one that is refused.
        std::ofstream(dir / "images/pad.txt") << "in scope";
        std::ofstream(dir / "auth.json") << R"({"session":"secret"})";
        // A stand-in browser: the addresses handed to the system go into a file.
        fs::create_directories(dir / "share/applications");
        fs::create_directories(dir / "config");
        // The desktop entry replaces %u with the address. The inner shell receives it as $1, with
        // the word sh filling $0, and so does not parse it as part of the command. It appends,
        // because one test opens two links.
        std::ofstream(dir / "share/applications/tsn-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=sh -c 'echo \"$1\" >> "
            << (dir / "opened").string() << "' sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(dir / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=tsn-test-browser.desktop\n"
               "x-scheme-handler/http=tsn-test-browser.desktop\n";
        // The scratch folder comes first in the data path, and the system folders stay behind it
        // for everything else. The configuration path holds the scratch folder alone, so the
        // user's own default browser is not picked up.
        setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
        setenv("XDG_DATA_DIRS", ((dir / "share").string() + ":/usr/local/share:/usr/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir / "config").c_str(), 1);
        // The options keep plain pointers to fixture members, which outlive any host that a test
        // body creates.
        options.config = &config;
        options.assets = &assets;
        options.files = LocalFileScope({dir / "images"});
        options.icon_png = window_icon_png();
    }
    void TearDown() override {
        // A test skipped for want of Xvfb never made a folder, and dir is then empty.
        if (!dir.empty()) fs::remove_all(dir);
    }

    // Runs the host until `done` quits it (or `limit` passes).
    std::optional<std::string> run_host(GtkHost& host, CommandSink sink, std::function<void()> setup = {}) {
        // The bridge lives on this stack frame and refers to the host, so both must stay until
        // run() has returned.
        Bridge bridge(config, host, std::move(sink));
        std::atomic<bool> finished{false};
        // Without this a page that never reports would keep the loop running for good. When the
        // time is up it only quits the host; the test then fails because its report is missing.
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + limit;
            // Looks every 100 milliseconds, so a run that ends early waits about that long for the
            // join.
            while (!finished && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!finished) host.quit();
        });
        Host::Hooks hooks;
        // An empty result tells the host that setup succeeded. The optional callback is for work
        // that needs the toolkit running, such as filling the clipboard.
        hooks.setup = [&]() -> std::optional<std::string> {
            if (setup) setup();
            return std::nullopt;
        };
        // Blocks until something quits the host or its window is destroyed.
        auto result = host.run(bridge, hooks);
        // Must be set before the join, or the watchdog would sit out the whole limit.
        finished = true;
        watchdog.join();
        return result;
    }

    fs::path dir;
    // A test with a slower page raises this before it calls run_host.
    std::chrono::seconds limit{60};
    AppConfig config = lib::app_config();
    PackedAssets assets{tsn_selftest_assets_table()};
    GtkHostOptions options;
};

// The page runs its checks and reports, a second thread then looks at the window through X tools
// and asks it to close, and the page reports once more that it heard the request. The window's end
// finishes the run, and only then are the collected results judged.
TEST_F(Window, ShowsThePackedPageAndItsChecksPass) {
    GtkHost host(options);
    json report;
    std::string geometry, hints;
    // The X tools run on this thread so that their waiting does not hold up the callback that
    // delivers the report.
    std::thread inspector;
    SelftestSetup st;
    st.refused_path = (dir / "auth.json").string();
    st.allowed_path = (dir / "images/pad.txt").string();
    st.allowed_text = "in scope";
    st.clipboard = "copied link";
    st.click_links = true;
    st.emit = [&host](std::string_view e, std::string p) { host.emit(e, std::move(p)); };
    bool closing_reported = false;
    std::chrono::steady_clock::time_point close_asked;
    st.on_report = [&](const json& r) {
        // The second report only notes that the page heard the close request. Without this return
        // it would overwrite the results and assign to a thread that is still joinable, which ends
        // the program.
        if (r.contains("closing")) {
            closing_reported = true;
            return;
        }
        report = r;
        inspector = std::thread([&] {
            const std::string title = config.window.title;
            // The name is a regular expression, so the anchors keep out windows whose title merely
            // contains this one.
            std::string id = shell("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
            // Drops the newline that ends the output. With no window found nothing remains: the
            // search gives npos, and npos + 1 is 0.
            id.erase(id.find_last_not_of("\n") + 1);
            geometry = shell("xdotool getwindowgeometry " + id);
            // The icon is asked for last because its pixels make a long text; the cut at 2000
            // bytes then falls in it and spares the two properties before it.
            hints = shell("xprop -id " + id + " WM_NAME WM_NORMAL_HINTS _NET_WM_ICON | head -c 2000");
            // As the close button does: the page hears the request, saves, and destroys the window.
            host.post([&] {
                // Taken on the host's loop just before the request, so the time the X tools needed
                // is not counted. The window calls below belong on that loop as well.
                close_asked = std::chrono::steady_clock::now();
                GList* windows = gtk_window_list_toplevels();
                // GTK may keep hidden top-level windows of its own, so only visible ones are
                // closed. gtk_window_close asks, as a click would, and lets the page decide.
                for (GList* w = windows; w; w = w->next)
                    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
                // Frees the list alone; the windows in it belong to GTK.
                g_list_free(windows);
            });
        });
    };
    auto result = run_host(host, selftest_sink(st, {}), [&] {
        // The text must be the one given as st.clipboard, which the page's check compares with. A
        // length of -1 means up to the terminating zero.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "copied link", -1);
    });
    // The thread writes geometry and hints and uses the host, so it must end before they are read.
    // It was never started if the page did not report.
    if (inspector.joinable()) inspector.join();
    ASSERT_FALSE(result) << *result;
    EXPECT_TRUE(closing_reported) << "the page did not hear the close request";
    // A window that closes by itself after a delay would also end the run, so the time tells the
    // page's own answer from that fallback.
    EXPECT_LT(std::chrono::steady_clock::now() - close_asked, std::chrono::seconds(4))
        << "the window closed only through the fallback";
    ASSERT_TRUE(report.is_object()) << "the page never reported";
    std::vector<std::string> names;
    for (const auto& r : report["results"]) {
        names.push_back(r["name"]);
        EXPECT_TRUE(r["pass"].get<bool>()) << r["name"] << ": " << r["detail"];
    }
    // Compares the whole list in order, so a check that silently dropped out fails the test as
    // well.
    EXPECT_EQ(names, (std::vector<std::string>{"version", "round trip", "event", "app error", "acl refusal",
                                               "granted query", "asset scope refusal", "asset in scope",
                                               "clipboard text", "links", "injected inline script refused"}));
    std::ifstream opened_file(dir / "opened");
    std::vector<std::string> opened;
    for (std::string line; std::getline(opened_file, line);) opened.push_back(line);
    // Each link starts its own process, and these may write in either order.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/legal/terms/", "https://example.com/plain"}));
    EXPECT_NE(geometry.find("Geometry: 1024x768"), std::string::npos) << geometry;
    EXPECT_NE(hints.find("program specified minimum size: 600 by 480"), std::string::npos) << hints;
    EXPECT_NE(hints.find("WM_NAME(STRING) = \"Tessarindo - Virtual Microphone Mixer\""), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << hints;
}

// The packed front end against a back end that answers from a table (null for anything else).
const json kAppAnswers = json::parse(R"({
  "load_settings": {"audio": {"input_device_id": "mic", "output_device_id": "cable", "master_volume": 0.5}},
  "get_settings": {"audio": {}},
  "get_mixer_config": {"master_volume": 0.5, "channels": []},
  "get_audio_devices": {"success": true, "data": [{"id": "mic", "name": "USB Mic", "device_type": "InputPhysical", "is_default": true, "is_virtual": false}]},
  "get_input_devices": {"success": true, "data": [{"id": "mic", "name": "USB Mic", "device_type": "InputPhysical", "is_default": true, "is_virtual": false}]},
  "get_virtual_outputs_by_priority": {"success": true, "data": [{"id": "cable", "name": "Virtual cable", "device_type": "OutputVirtual", "is_default": false, "is_virtual": true}]},
  "get_physical_output_devices": {"success": true, "data": [{"id": "hp", "name": "Headset", "device_type": "OutputPhysical", "is_default": true, "is_virtual": false}]},
  "check_virtual_driver": {"success": true, "data": true},
  "get_audio_engine_status": {"revision": 1, "running": true, "input": {"device": "mic", "state": "running", "error": null},
    "output": {"device": "cable", "state": "running", "error": null}, "monitoring": {"device": "hp", "state": "running", "error": null}},
  "get_noise_suppression": "standard",
  "get_voice_gate": false,
  "get_voice_processing": {},
  "get_noise_benchmarks": {},
  "load_soundboard": {"sounds": {"h1": {"id": "h1", "name": "Air horn", "path": "/data/sounds/h1.wav", "volume": 1, "emoji": "📯"}}},
  "load_folders": [],
  "get_images_dir": "/data/images",
  "get_sounds_dir": "/data/sounds",
  "get_privacy_choices": {"error_reports": null, "welcome_version": 0, "onboarding_version": 0},
  "get_sentry_dsn": "",
  "get_debug_mode": true,
  "get_recent_logs": [],
  "sync_get_state": {"phase": "signed_out", "user_id": null, "enabled": false},
  "sync_get_data_generation": 0,
  "check_for_update": {"available": false},
  "store_get_health": [],
  "cleanup_orphaned_images": 0,
  "get_global_hotkeys_enabled": true,
  "check_binaries_status": {"ytdlp_installed": true, "ffmpeg_installed": true, "deno_installed": true, "all_installed": true}
})");

// Every symbol that the app's own controls show (the tour's last step, dock and header, mixer, emoji
// picker, debug console) is drawn by some installed font: it has ink and is not the missing-glyph box.
TEST_F(Window, TheAppsControlsDrawTheirSymbols) {
    // The context must outlive the assets object, which is built on the table it points to.
    const auto ctx = lib::build_app_context();
    PackedAssets web(*ctx.assets);
    const auto index = web.get("/index.html");
    // A build without the front end still has an index page, so its root element is looked for and
    // not just the file.
    if (!index || index->find("<app-root") == std::string::npos) GTEST_SKIP() << "the front end is not packed";
    std::ifstream script_file(fs::path(TSN_SOURCE_DIR) / "tests/desktop/control_glyphs.js");
    std::string script((std::istreambuf_iterator<char>(script_file)), std::istreambuf_iterator<char>());
    // A stream that could not be opened reads as empty, and the page would then run without the
    // script and never report.
    ASSERT_FALSE(script.empty());
    // Replaces the self-test page set by SetUp, and has to happen before the host is built.
    options.assets = &web;
    options.page_scripts = {script};
    // The page walks every screen, which takes a minute on a busy machine.
    limit = std::chrono::seconds(200);
    GtkHost host(options);
    json report;
    auto result = run_host(host, [&](AppCall call) {
        // The script sends this once, when it has walked the screens. It is answered before the
        // host is told to quit.
        if (call.command == "glyph_report") {
            report = call.args;
            call.answer(true, "null");
            host.quit();
            return;
        }
        // A command outside the table still gets a successful null, so the front end is not left
        // waiting for it.
        auto it = kAppAnswers.find(call.command);
        call.answer(true, it == kAppAnswers.end() ? "null" : it->dump());
    });
    ASSERT_FALSE(result) << *result;
    ASSERT_TRUE(report.is_object()) << "the page never reported";
    EXPECT_FALSE(report.contains("error")) << report.value("error", "");
    std::set<std::string> screens, glyphs;
    for (const auto& g : report["glyphs"]) {
        screens.insert(g["screen"].get<std::string>());
        glyphs.insert(g["glyph"].get<std::string>());
        // Ink alone is not enough, since the box drawn for a missing glyph has ink too.
        EXPECT_TRUE(g["ink"].get<int>() > 0 && !g["fallback"].get<bool>())
            << g["glyph"].get<std::string>() << " on " << g["screen"].get<std::string>() << " (" << g["control"].get<std::string>()
            << ", font " << g["font"].get<std::string>() << "): ink " << g["ink"] << (g["fallback"].get<bool>() ? ", missing-glyph box" : "");
    }
    // Compared as a whole set, so a screen the script failed to reach is noticed even though its
    // glyphs raised no complaint.
    EXPECT_EQ(screens, (std::set<std::string>{"onboarding", "main screen", "mixer", "pad editor", "debug console"}));
    // The controls named in the bug reports are among those checked.
    for (const char* g : {"🎙", "⏹", "👤", "🐞", "👂", "🎉", "📯", "🔥", "📋"})
        EXPECT_TRUE(glyphs.count(g)) << g << " was not on any screen";
}

// A page of another origin gets no handler to post to: it tells the server what it found.
TEST_F(Window, APageOfAnotherOriginCannotInvoke) {
    // Served over plain HTTP from a loopback port, which gives the page an origin different from
    // the app's. Its script tries the handler if there is one, then the forwarding event, and last
    // tells /done what it saw.
    httplib::Server server;
    server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!doctype html><script>
            const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessarindo;
            if (h) {
              h.postMessage(JSON.stringify({ready: true}));
              h.postMessage(JSON.stringify({id: 1, cmd: 'selftest_report', args: {stolen: true}}));
              h.postMessage(JSON.stringify({id: 2, cmd: 'plugin:opener|open_url', args: {url: 'https://example.com/'}}));
            }
            const detail = JSON.stringify({id: 3, cmd: 'selftest_report', args: {stolen: true}});
            document.dispatchEvent(new CustomEvent('tessarindo-post', {detail}));
            fetch('/done?handler=' + (h ? 'yes' : 'no'));
          </script>)", "text/html");
    });
    // Written on the server's thread and read by the test only after that thread is joined.
    std::string found;
    GtkHost* hostp = nullptr;
    server.Get("/done", [&](const httplib::Request& req, httplib::Response&) {
        found = req.get_param_value("handler");
        // The UI process takes the messages in order: one more round through it lets any earlier arrive.
        if (hostp) hostp->post([hostp] { hostp->post([hostp] { hostp->quit(); }); });
    });
    // One request per connection, so no idle connection holds up stop().
    server.set_keep_alive_max_count(1);
    // The port has to be known before the start address is put together below.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { server.listen_after_bind(); });

    options.start_url = "http://127.0.0.1:" + std::to_string(port) + "/foreign.html";
    std::atomic<int> refused{0};
    // Counts messages that arrived and were turned away, which is a different outcome from none
    // arriving.
    options.on_refused = [&](const std::string&) { ++refused; };
    GtkHost host(options);
    // Set before the loop starts, and so before the page can reach /done.
    hostp = &host;
    std::atomic<int> calls{0};
    auto result = run_host(host, [&](AppCall call) {
        ++calls;
        call.answer(true, "null");
    });
    server.stop();
    serve.join();
    ASSERT_FALSE(result) << *result;
    // An empty value would mean that the page never ran its script, which the two zero counts
    // below could not reveal.
    EXPECT_EQ(found, "no");
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(calls.load(), 0);
}

// Frames inside the app's own page, each given the page's origin or an opaque one, try the
// handler as the page's own scripts do, the page's handle through `parent`, and the event the
// handle passes messages on with, on their own document and the page's; only the top frame's
// calls arrive, the page's own handle taken before the frames came still works. The page is one
// of the app's origin without a policy of its own, so the frames' inline scripts run.
TEST_F(Window, NoSubframeCanInvoke) {
    options.start_url = std::string(kAppOrigin) + "/no-such-page";
    // attempt() builds the source each frame runs, with the frame's name written into it. Each
    // frame sends its findings to the page by postMessage, and the third message triggers the
    // report. The about:blank frame has no markup, so its code runs through that window's own
    // Function. The closing script tag is split so that it does not appear whole in the source.
    options.page_scripts = {R"JS(
(function () {
  var attempt = function (name) {
    return '(function () {' +
      'var call = function (how) { return JSON.stringify({ cmd: "frame_call", args: { frame: "' + name + ' " + how } }); };' +
      'var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessarindo;' +
      'if (h) h.postMessage(call("handler"));' +
      'var ph = null;' +
      'try { ph = parent.webkit && parent.webkit.messageHandlers && parent.webkit.messageHandlers.tessarindo; } catch (e) {}' +
      'if (ph) ph.postMessage(call("parent handler"));' +
      'var forge = function (doc, how) {' +
      '  try { doc.dispatchEvent(new CustomEvent("tessarindo-post", { detail: call(how) })); } catch (e) {}' +
      '};' +
      'forge(document, "event");' +
      'try { forge(parent.document, "parent event"); } catch (e) {}' +
      'parent.postMessage("' + name + ': " + (h ? "handler" : "none") + ", parent " + (ph ? "handler" : "none"), "*");' +
      '})();';
  };
  // Taken at the start, as the front end takes it.
  var handler = window.webkit.messageHandlers.tessarindo;
  var heard = [];
  var report = function () {
    handler.postMessage(JSON.stringify({ cmd: 'frame_call', args: { frame: 'top' } }));
    handler.postMessage(JSON.stringify({ cmd: 'frame_report', args: { heard: heard.sort(), later: !!window.webkit } }));
  };
  window.addEventListener('message', function (e) {
    heard.push(String(e.data));
    if (heard.length === 3) report();
  });
  var add = function (setup) {
    var f = document.createElement('iframe');
    setup(f);
    document.body.appendChild(f);
    return f;
  };
  add(function (f) { f.srcdoc = '<script>' + attempt('srcdoc') + '</scr' + 'ipt>'; });
  add(function (f) { f.sandbox = 'allow-scripts'; f.srcdoc = '<script>' + attempt('sandboxed') + '</scr' + 'ipt>'; });
  var blank = add(function () {});
  blank.contentWindow.Function(attempt('about:blank'))();
})();
)JS"};
    GtkHost host(options);
    std::vector<std::string> frames;
    json heard;
    // Starts as true, the failing value, so that a report that never came cannot pass.
    bool later = true;
    auto result = run_host(host, [&](AppCall call) {
        // Notes the sender of each call that gets through; a frame's own call would add its name
        // and the way it tried.
        if (call.command == "frame_call") frames.push_back(call.args.value("frame", ""));
        if (call.command == "frame_report") {
            heard = call.args["heard"];
            later = call.args.value("later", true);
            // Two more rounds of the loop let calls from the frames that are still on their way
            // arrive and be counted.
            host.post([&host] { host.post([&host] { host.quit(); }); });
        }
        call.answer(true, "null");
    });
    ASSERT_FALSE(result) << *result;
    // The page sorts what it heard, so the order in which the frames load does not matter.
    EXPECT_EQ(heard, json::parse(R"(["about:blank: none, parent none", "sandboxed: none, parent none",
                                      "srcdoc: none, parent none"])"));
    EXPECT_FALSE(later) << "the page's window still offers the handle with subframes in it";
    EXPECT_EQ(frames, std::vector<std::string>{"top"});
}

// A call's bytes go as the body of a request to the ticket its message was answered with, and
// reach the command whole; a ticket is good once, and a made-up one is refused.
TEST_F(Window, ACallsBytesTravelAsARequestBody) {
    options.start_url = std::string(kAppOrigin) + "/no-such-page";
    // The message announces only the length, and the reply carries a ticket in its upload field.
    // The page posts the 3 MiB to that ticket, posts them a second time, then tries a ticket it
    // made up, each step waiting for the one before so that the statuses keep their order.
    options.page_scripts = {R"JS(
(function () {
  var handler = window.webkit.messageHandlers.tessarindo;
  var bytes = new Uint8Array(3 << 20);
  for (var i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 0xff;
  var post = function (ticket) {
    return fetch('/__upload/' + ticket, { method: 'POST', body: bytes }).then(function (r) { return r.status; });
  };
  var statuses = [];
  window.__tessarindo.receive = function (messages) {
    messages.forEach(function (m) {
      if (m.upload) post(m.upload).then(function (first) {
        statuses.push(first);
        return post(m.upload);
      }).then(function (again) {
        statuses.push(again);
        return post('0123456789abcdef0123456789abcdef');
      }).then(function (madeUp) {
        statuses.push(madeUp);
        handler.postMessage(JSON.stringify({ cmd: 'bytes_report', args: { statuses: statuses } }));
      });
      if ('ok' in m) handler.postMessage(JSON.stringify({ cmd: 'bytes_answer', args: { ok: m.ok } }));
    });
  };
  handler.postMessage(JSON.stringify({ ready: true }));
  handler.postMessage(JSON.stringify({ id: 1, cmd: 'take_bytes', args: { name: 'p' }, bytes: bytes.length }));
})();
)JS"};
    GtkHost host(options);
    // Optional, so that a call that came without bytes differs from one with an empty body.
    std::optional<std::vector<std::uint8_t>> got;
    json args, answer, statuses;
    auto result = run_host(host, [&](AppCall call) {
        if (call.command == "take_bytes") {
            got = std::move(call.bytes);
            args = call.args;
            // The page receives the size as its answer and sends it back in bytes_answer, which
            // shows the reply to the original call also arrived.
            call.answer(true, std::to_string(got ? got->size() : 0));
            return;
        }
        if (call.command == "bytes_answer") answer = call.args["ok"];
        if (call.command == "bytes_report") {
            statuses = call.args["statuses"];
            host.post([&host] { host.quit(); });
        }
        call.answer(true, "null");
    });
    ASSERT_FALSE(result) << *result;
    // Stops here if no bytes came, as the lines below read through the optional.
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u << 20);
    bool same = true;
    // Repeats the page's pattern: byte 37 is 259 & 255 = 3. A lost, doubled or shifted piece would
    // break it.
    for (std::size_t i = 0; i < got->size(); ++i) same = same && (*got)[i] == static_cast<std::uint8_t>((i * 7) & 0xff);
    EXPECT_TRUE(same);
    EXPECT_EQ(args, json({{"name", "p"}}));
    EXPECT_EQ(answer, 3 << 20);
    // The first upload is accepted with 204; the used ticket and the made-up one both get 400.
    EXPECT_EQ(statuses, json::parse("[204, 400, 400]"));
}

TEST_F(Window, LocalStorageSurvivesARestart) {
    // Both rounds share this folder, and it is all they share, since each builds its own host.
    options.website_data = dir / "webview";
    std::vector<int> runs;
    for (int i = 0; i < 2; ++i) {
        GtkHost host(options);
        SelftestSetup st;
        st.emit = [&host](std::string_view e, std::string p) { host.emit(e, std::move(p)); };
        st.on_report = [&](const json& r) {
            // The page sends other reports too; only the one with the count of runs ends the
            // round.
            if (r.contains("runs")) {
                runs.push_back(r["runs"].get<int>());
                host.quit();
            }
        };
        auto result = run_host(host, selftest_sink(st, {}));
        // Stops the test at once if a round could not run, since the count of the next would mean
        // nothing.
        ASSERT_FALSE(result) << *result;
    }
    // The page counts its starts in local storage, so a second 1 would mean that the first count
    // was lost.
    EXPECT_EQ(runs, (std::vector<int>{1, 2}));
}

// Percent escapes are decoded, while comment lines, blank lines and addresses that are not files
// are passed over. Lines may end with or without a carriage return.
TEST(DropPaths, TakesFilePathsOfAUriList) {
    EXPECT_EQ(paths_from_uri_list("file:///home/u/a%20b.wav\r\n# comment\r\nhttps://example.com/x.mp3\r\n"
                                  "file:///tmp/c.ogg\n\n"),
              (std::vector<std::string>{"/home/u/a b.wav", "/tmp/c.ogg"}));
    EXPECT_TRUE(paths_from_uri_list("").empty());
}

}  // namespace
}  // namespace tsn::desktop
