// The web import commands through a dispatcher of their own, with a fake yt-dlp in the tools
// folder and fake web sites on 127.0.0.1, in a private application data folder.
#include "application/web_import/commands.hpp"
#include "application/web_import/preview_commands.hpp"
#include "application/web_import/youtube_commands.hpp"
#include "application/tools/binary_manager.hpp"
#include "application/engine/state.hpp"
#include "application/web_import/downloads.hpp"
#include "application/web_import/resolver.hpp"
#include "application/web_import/ytdlp.hpp"
#include "fake_web.hpp"
#include "wav_fixture.hpp"
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tsn::json::Value;
using namespace tsn::web_import;

namespace {

// Drops events, so the tests judge a command by its reply, its files and the shared states.
class NullEmitter final : public tsn::lib::Emitter {
public:
    void emit(std::string_view, std::string) override {}
};


// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected bytes.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test its own data folder, filled with a fake tool, and sends commands through a real
// dispatcher. The folder name holds the process id and the test name, so test processes running
// side by side do not share files. Environment variables and tool deadlines belong to the whole
// process: SetUp writes the variables again for each test, and TearDown puts the deadlines back.
class WebImportCommands : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("h9-commands-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would bring its old runs.log along
        // and upset the run counts.
        fs::remove_all(home);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        data = home / "com.tessarindo.app";
        bin = data / "binaries";
        fs::create_directories(bin / "yt-dlp-onedir");
        fs::copy_file(fs::path(std::getenv("TSN_SOURCE_DIR")) / "tests/web_import/fake-yt-dlp",
                      bin / "yt-dlp-onedir" / "yt-dlp_linux");
        // An empty file is enough where ffmpeg merely has to be present. Tests that really run it
        // put a script or a link in its place.
        std::ofstream(bin / "ffmpeg") << "";
        web_import_test::write_silence_wav(home / "audio.wav", 1.0);
        ::setenv("FAKE_YTDLP_AUDIO", (home / "audio.wav").c_str(), 1);
        ::setenv("FAKE_YTDLP_LOG", (home / "runs.log").c_str(), 1);
        ::setenv("FAKE_YTDLP_MODE", "ok", 1);
        manage_web_import_states(states);
        states.manage(tsn::engine::AppState::create());
        auto& r = dispatcher.registry();
        register_web_import_commands(r);
        register_web_preview_commands(r);
        register_youtube_commands(r);
    }
    void TearDown() override {
        // A deadline of 300 ms left behind by one test would cut off the tool runs of the next.
        ytdlp_deadlines() = {};
        fs::remove_all(home);
    }

    // Turns the asynchronous reply into a blocking call: the responder fulfils a promise and this
    // thread waits up to 30 seconds for it. The promise is shared with the responder, so a reply
    // that arrives after the wait has ended still finds it alive.
    tsn::lib::Reply call(const std::string& name, const Value& args) {
        auto done = std::make_shared<std::promise<tsn::lib::Reply>>();
        auto answer = done->get_future();
        tsn::lib::Invocation inv;
        inv.command = name;
        inv.arguments = args;
        inv.responder = tsn::lib::Responder([done](tsn::lib::Reply r) { done->set_value(std::move(r)); });
        dispatcher.dispatch(std::move(inv));
        if (answer.wait_for(30s) != std::future_status::ready) return tsn::lib::fail("test: no answer in time");
        return answer.get();
    }
    // Uses EXPECT because ASSERT cannot return from a function with a value. After a failure the
    // test goes on with the parsed error text.
    Value ok(const std::string& name, const Value& args) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.json;
        return Value::parse(r.json);
    }
    // An unexpected success comes back as marked text, so the caller's comparison fails and prints
    // the reply.
    std::string error(const std::string& name, const Value& args) {
        auto r = call(name, args);
        if (r.ok) return "(succeeded) " + r.json;
        return Value::parse(r.json).get<std::string>();
    }
    // The argument lines of the fake's runs.
    std::vector<std::string> runs() const {
        // Before the first run there is no log, which gives an empty list, the same as no runs.
        std::ifstream in(home / "runs.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // With the error code a missing folder yields the end iterator, so it counts as 0 files and
    // does not throw.
    std::size_t files_in(const std::string& folder) const {
        std::error_code ec;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(data / "temp" / folder, ec), {}));
    }

    // The order matters: the dispatcher is built from the states, the emitter and the runtime, so
    // it comes after them and is destroyed before them.
    fs::path home, data, bin;
    tsn::lib::ManagedStates states;
    NullEmitter emitter;
    tsn::lib::Runtime runtime{tsn::lib::Runtime::Options{4, 8}};
    tsn::lib::Dispatcher dispatcher{tsn::lib::AppHandle(states, emitter, runtime)};
};

TEST_F(WebImportCommands, YoutubeSearchRunsOneFlatSearchAndFiltersHits) {
    // The query is tidied before use: outer white space goes and the inner run of three spaces
    // becomes one, giving "dog bark".
    const Value hits = ok("youtube_search", {{"query", " \tdog   bark "}});
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0], "--flat-playlist|--dump-single-json|--skip-download|--no-warnings|--ignore-config|--|"
                         "ytsearch12:dog bark");
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    EXPECT_EQ(hits[0]["videoId"], "aaaaaaaaaaa");
    EXPECT_EQ(hits[0]["title"], "First");
    EXPECT_EQ(hits[0]["duration"], 61.5);
    EXPECT_EQ(hits[0]["channel"], "Chan");
    EXPECT_EQ(hits[0]["url"], "https://www.youtube.com/watch?v=aaaaaaaaaaa");
    // This hit shows the values for missing details: a fixed title, and null rather than 0 for the
    // duration.
    EXPECT_EQ(hits[1]["title"], "Untitled");
    EXPECT_TRUE(hits[1]["duration"].is_null());

    // The length is judged after trimming, so " a " counts as one character and is too short.
    EXPECT_EQ(error("youtube_search", {{"query", " a "}}), "invalid_query");
    // A leading dash is allowed: the text comes after "--" and behind the ytsearch12: prefix, so
    // the tool cannot take it for an option.
    EXPECT_EQ(ok("youtube_search", {{"query", "-rf now"}}).size(), 2u);
    EXPECT_EQ(runs().back().substr(runs().back().rfind('|')), "|ytsearch12:-rf now");
    ::setenv("FAKE_YTDLP_MODE", "private", 1);
    EXPECT_EQ(error("youtube_search", {{"query", "dog"}}), "Video not accessible (private or deleted)");
    ::setenv("FAKE_YTDLP_MODE", "hang", 1);
    // The fake now hangs, so the deadline is what ends the search. 300 ms keeps the test short.
    ytdlp_deadlines().search = 300ms;
    EXPECT_EQ(error("youtube_search", {{"query", "dog"}}), "YouTube search timed out");
    fs::remove_all(bin / "yt-dlp-onedir");
    // Counted after the timed-out search, so an unchanged number shows that nothing was started
    // once the tool was gone.
    const auto before = runs().size();
    EXPECT_EQ(error("youtube_search", {{"query", "dog"}}), "tools_missing");
    EXPECT_EQ(runs().size(), before);
}

TEST_F(WebImportCommands, YoutubeDownloadGoesThroughMetadataThenAudio) {
    const Value r = ok("web_download", {{"request", {{"kind", "youtube"}, {"videoId", "dQw4w9WgXcQ"}}}});
    const std::string watch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    // One run asks for title, duration and live status without downloading, and a second run
    // fetches the audio.
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_EQ(runs()[0], "--ignore-config|--no-download|--no-playlist|--js-runtimes|deno|-f|bestaudio/best|--print|"
                         "title|--print|duration|--print|live_status|--|" + watch);
    // Compares the tail of the line alone: the 4 is the length of "|--|", so the audio options
    // before it are left open.
    EXPECT_EQ(runs()[1].substr(runs()[1].size() - watch.size() - 4), "|--|" + watch);
    EXPECT_EQ(r["title"], "Fake Title");
    EXPECT_EQ(r["duration"], 12.5);
    EXPECT_EQ(r["source_key"], "youtube:dQw4w9WgXcQ");
    EXPECT_EQ(r["video_id"], "dQw4w9WgXcQ");
    const fs::path file = r["temp_path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), data / "temp" / "youtube");
    // The 11 characters of the video id and a dash; what follows the dash is left open.
    EXPECT_EQ(file.filename().string().substr(0, 12), "dQw4w9WgXcQ-");
    EXPECT_TRUE(fs::exists(file));

    // In turn: 10 characters, 12 characters, a leading space, and 11 characters with a dot among
    // them. An id is not trimmed or repaired.
    for (const char* bad : {"dQw4w9WgXc", "dQw4w9WgXcQQ", " dQw4w9WgXcQ", "dQw4w9WgX.Q"})
        EXPECT_EQ(error("web_download", {{"request", {{"kind", "youtube"}, {"videoId", bad}}}}), "Invalid YouTube URL");
    EXPECT_EQ(error("youtube_download", {{"url", "-https://youtu.be/dQw4w9WgXcQ"}}), "Invalid YouTube URL");
    // Still the two runs of the good download, so the bad ids and the bad link were refused before
    // the tool started.
    EXPECT_EQ(runs().size(), 2u);

    // This command takes a link where web_download takes an id. The id is read from the short form
    // and the time parameter is ignored.
    const Value direct = ok("youtube_download", {{"url", "https://youtu.be/dQw4w9WgXcQ?t=3"}});
    EXPECT_EQ(direct["video_id"], "dQw4w9WgXcQ");
    EXPECT_EQ(direct["title"], "Fake Title");
}

TEST_F(WebImportCommands, FailedYoutubeDownloadsAreWordedAndLeaveNothing) {
    struct Case {
        const char* mode;
        std::string error;
    };
    const Case cases[] = {
        {"private", "Video not accessible (private or deleted)"},
        {"toolarge", "This video is too large to import"},
        {"nofile", "Download completed but audio file was not created"},
    };
    for (const auto& c : cases) {
        ::setenv("FAKE_YTDLP_MODE", c.mode, 1);
        EXPECT_EQ(error("youtube_download", {{"url", "https://youtu.be/dQw4w9WgXcQ"}}), c.error) << c.mode;
        // Checked after each mode, so a file left by one failure cannot hide behind the next.
        EXPECT_EQ(files_in("youtube"), 0u) << c.mode;
    }
    // The mode is still "nofile", so the different message shows that the missing ffmpeg is
    // noticed before that outcome is reached.
    fs::remove(bin / "ffmpeg");
    EXPECT_EQ(error("youtube_download", {{"url", "https://youtu.be/dQw4w9WgXcQ"}}),
              "ffmpeg is not installed. Please install binaries first.");
}

// The result depends on the machine: without a browser to take cookies from there is nothing to
// retry with, so both outcomes are covered.
TEST_F(WebImportCommands, SignInRefusalsAreRetriedWithBrowserCookies) {
    ::setenv("FAKE_YTDLP_MODE", "age", 1);
    const auto browsers = cookie_browsers();
    auto r = call("youtube_download", {{"url", "https://youtu.be/dQw4w9WgXcQ"}});
    if (browsers.empty()) {
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(Value::parse(r.json),
                  "This video is age-restricted. Please sign in to YouTube in your browser and try again.");
        // No browser means no second attempt, so the refused metadata run stays the single one.
        EXPECT_EQ(runs().size(), 1u);
        return;
    }
    ASSERT_TRUE(r.ok) << r.json;
    ASSERT_EQ(runs().size(), 3u) << "metadata without cookies, with the first browser, then the download";
    // The trailing "|--|" in the pattern checks that the cookie option stands before the end of
    // the options, where the tool still reads it.
    EXPECT_NE(runs()[1].find("|--cookies-from-browser|" + browsers[0] + "|--|"), std::string::npos);
    // The download keeps the browser that worked for the metadata and does not begin again without
    // cookies.
    EXPECT_NE(runs()[2].find("|--cookies-from-browser|" + browsers[0] + "|--|"), std::string::npos);
}

TEST_F(WebImportCommands, LinkSiteLinksAreDownloadedByTheTool) {
    // The link is put into one standard form: http becomes https, the host is lower-cased and
    // loses its final dot, and the query is dropped. The source key is made from that form, so
    // differently written links to one video share a key.
    const Value r = ok("web_download", {{"request", {{"kind", "link"}, {"url", "http://Vimeo.com./123?x=1"}}}});
    EXPECT_EQ(runs().back().substr(runs().back().rfind("|--|")), "|--|https://vimeo.com/123");
    EXPECT_EQ(r["source_key"], url_source_key("https://vimeo.com/123"));
    EXPECT_TRUE(r["video_id"].is_null());
    EXPECT_EQ(fs::path(r["temp_path"].get<std::string>()).parent_path(), data / "temp" / "web");
    // A bare host names no video, so it is refused although the site is supported.
    EXPECT_EQ(error("web_download", {{"request", {{"kind", "link"}, {"url", "https://vimeo.com/"}}}}),
              "This link is not supported");
}

TEST_F(WebImportCommands, DirectLinksPassTheTargetCheck) {
    web_import_test::FakeWeb web;
    // These names get addresses of their own: two in private ranges, and an empty one that ends as
    // an unreachable site. sounds.example.com is not listed and reaches the fake server.
    web.route_all_hosts({{"private.example.com", "10.0.0.1"}, {"mixed.example.com", "192.168.1.1"},
                         {"gone.example.com", ""}});
    const std::string wav = read(home / "audio.wav");
    web.server.Get("/clips/.*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(wav, "audio/wav");
    });
    const std::string link = "http://sounds.example.com/clips/Air_Horn%21.wav#t";
    const Value r = ok("web_download", {{"request", {{"kind", "link"}, {"url", link}}}});
    // Made from the file name: %21 decodes to "!", the underscore becomes a space and the
    // extension goes.
    EXPECT_EQ(r["title"], "Air Horn!");
    EXPECT_NEAR(r["duration"].get<double>(), 1.0, 0.01);
    // The key leaves out the "#t" fragment, which is never part of what a server is asked for.
    EXPECT_EQ(r["source_key"], url_source_key("http://sounds.example.com/clips/Air_Horn%21.wav"));
    EXPECT_EQ(read(r["temp_path"].get<std::string>()), wav);

    // The first two hosts have ordinary names, so the refusal must come from the address they
    // resolve to. The last one is refused for its .aac ending on a host that otherwise works.
    const std::pair<std::string, std::string> refused[] = {
        {"http://private.example.com/a.wav", "This link points to a private network"},
        {"http://mixed.example.com/a.wav", "This link points to a private network"},
        {"http://gone.example.com/a.wav", "This site could not be reached"},
        {"http://sounds.example.com/a.aac", "This link is not supported"},
    };
    for (const auto& [url, text] : refused)
        EXPECT_EQ(error("web_download", {{"request", {{"kind", "link"}, {"url", url}}}}), text) << url;

    tsn::web_import::DownloadNetwork strict = download_network();
    // The very link that was downloaded above now fails: the fake server sits on loopback, and
    // this list was what let it through. The rest of the settings is copied, so nothing else
    // changes.
    strict.allowed_private.clear();
    set_download_network(strict);
    EXPECT_EQ(error("web_download", {{"request", {{"kind", "link"}, {"url", link}}}}),
              "This link points to a private network");
}

TEST_F(WebImportCommands, SoundSiteRequestsAreScreenedAndKeyed) {
    // The address belongs to another sound site than the kind says. A media link has to match the
    // kind of its own request.
    EXPECT_EQ(error("web_download", {{"request",
                                      {{"kind", "freesound"},
                                       {"url", "https://" + web_hosts().myinstants_www + "/previews/1.mp3"},
                                       {"title", "x"}}}}),
              "This media URL is not allowed");
    // Previews check the video id as downloads do.
    EXPECT_EQ(error("web_preview_fetch", {{"request", {{"kind", "youtube"}, {"videoId", "abc?"}}}}),
              "Invalid YouTube URL");
}

TEST_F(WebImportCommands, DownloadIdsCancelRunningAndEarlyImports) {
    const Value yt = {{"kind", "youtube"}, {"videoId", "dQw4w9WgXcQ"}};
    // 65 characters are one too many; the 64-character id further down is accepted.
    EXPECT_EQ(error("web_download", {{"request", yt}, {"downloadId", std::string(65, 'a')}}), "Invalid download id");
    EXPECT_EQ(error("web_download_cancel", {{"downloadId", "a.b"}}), "Invalid download id");

    // Nothing runs under this id yet, so the cancel is remembered, stops the next download with
    // the id and is used up by it.
    ok("web_download_cancel", {{"downloadId", "early"}});
    EXPECT_EQ(error("web_download", {{"request", yt}, {"downloadId", "early"}}), "cancelled");
    EXPECT_TRUE(ok("web_download", {{"request", yt}, {"downloadId", "early"}}).is_object())
        << "an early cancel counts once";

    ::setenv("FAKE_YTDLP_MODE", "hang", 1);
    // call() blocks until the reply, so the hanging download needs a thread of its own.
    auto running = std::async(std::launch::async, [&] {
        return error("web_download", {{"request", yt}, {"downloadId", std::string(64, 'r')}});
    });
    auto registry = states.get<DownloadRegistry>();
    // Waits up to 5 seconds for the id to be registered. Without this the request below could take
    // the id first, and the cancel could be kept as an early one.
    for (int i = 0; i < 500 && !registry->active(std::string(64, 'r')); ++i) std::this_thread::sleep_for(10ms);
    // A second request with an id in use is refused and leaves the running one alone, which is
    // cancelled separately below.
    EXPECT_EQ(error("web_download", {{"request", yt}, {"downloadId", std::string(64, 'r')}}), "Already downloading");
    ok("web_download_cancel", {{"downloadId", std::string(64, 'r')}});
    EXPECT_EQ(running.get(), "cancelled");
    EXPECT_EQ(files_in("youtube"), 1u) << "only the one finished download";
    // The id is released once the reply is there, so it can be used again.
    EXPECT_FALSE(registry->active(std::string(64, 'r')));

    // Only the 64 latest early cancels are kept.
    for (int i = 0; i < 65; ++i) registry->cancel("id" + std::to_string(i));
    ::setenv("FAKE_YTDLP_MODE", "ok", 1);
    // 65 cancels are one more than fits: id0, the oldest, has been pushed out and downloads
    // normally, while id64 below is still remembered.
    EXPECT_TRUE(ok("web_download", {{"request", yt}, {"downloadId", "id0"}}).is_object());
    EXPECT_EQ(error("web_download", {{"request", yt}, {"downloadId", "id64"}}), "cancelled");
    EXPECT_TRUE(ok("web_download", {{"request", yt}, {"downloadId", nullptr}}).is_object()) << "null is no id";
}

TEST_F(WebImportCommands, PreviewFilesReplaceEachOtherAndAreCleanedUp) {
    const Value req = {{"kind", "youtube"}, {"videoId", "dQw4w9WgXcQ"}};
    const std::string first = ok("web_preview_fetch", {{"request", req}}).get<std::string>();
    // The tool is asked for seconds 0 to 12 alone, not for the whole audio.
    EXPECT_NE(runs().back().find("|--download-sections|*0-12|"), std::string::npos);
    EXPECT_EQ(fs::path(first).filename().string().substr(0, 8), "preview-");
    const std::string second = ok("web_preview_fetch", {{"request", req}, {"downloadId", "p1"}}).get<std::string>();
    // A new preview removes the one before it, also when it comes with a download id, so one
    // preview file exists at a time.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    // Lacks the "preview-" prefix, so the cleanup must pass it by.
    std::ofstream(data / "temp" / "web" / "keep.mp3") << "x";
    // The reply is the number of files removed: the second preview. What then remains in the
    // folder is keep.mp3.
    EXPECT_EQ(ok("web_import_cleanup", Value::object()), 1);
    EXPECT_EQ(files_in("web"), 1u);

    ::setenv("FAKE_YTDLP_MODE", "toolarge", 1);
    EXPECT_EQ(error("web_preview_fetch", {{"request", req}}), "This preview is too large");
    ::setenv("FAKE_YTDLP_MODE", "private", 1);
    EXPECT_EQ(error("web_preview_fetch", {{"request", req}}), "Video not accessible (private or deleted)");
    EXPECT_EQ(files_in("web"), 1u) << "no leftovers of the failed previews";
    fs::remove(bin / "ffmpeg");
    // A preview reports missing ffmpeg by this short code, whereas youtube_download answers with a
    // full sentence.
    EXPECT_EQ(error("web_preview_fetch", {{"request", req}}), "tools_missing");
}

TEST_F(WebImportCommands, WarmUpRunsOncePerInstallation) {
    EXPECT_TRUE(ok("web_import_warm_up", Value::object()).is_null());
    EXPECT_TRUE(ok("web_import_warm_up", Value::object()).is_null());
    // The command may reply before the tool has run, so the log is polled for up to 5 seconds.
    for (int i = 0; i < 500 && runs().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Gives a wrongly started second run time to reach the log before the exact comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs(), std::vector<std::string>{"--version"});
    // Counts as a new installation, after which the next warm-up runs the tool again.
    tsn::tools::TOOL_INSTALL_LOCK.count_install();
    ok("web_import_warm_up", Value::object());
    for (int i = 0; i < 500 && runs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runs().size(), 2u);
}

TEST_F(WebImportCommands, CancelAndTrimOnlyTouchImportTempFiles) {
    fs::create_directories(data / "temp" / "youtube");
    const fs::path temp = data / "temp" / "youtube" / "x.mp3";
    std::ofstream(temp) << "x";
    std::ofstream(home / "outside.mp3") << "x";
    // The file exists but lies outside the import folders. The path is refused and the file must
    // survive.
    EXPECT_EQ(error("youtube_cancel", {{"tempPath", (home / "outside.mp3").string()}}),
              "This file is not an import temp file");
    EXPECT_TRUE(fs::exists(home / "outside.mp3"));
    EXPECT_TRUE(ok("youtube_cancel", {{"tempPath", temp.string()}}).is_null());
    EXPECT_FALSE(fs::exists(temp));
    // Cancelling twice is no error, so a caller need not know whether the file is still there.
    EXPECT_TRUE(ok("youtube_cancel", {{"tempPath", temp.string()}}).is_null()) << "already gone";

    // Goes through error(), so a trim that succeeds by mistake shows up as a mismatch.
    auto trim = [&](const fs::path& p, double a, double b) {
        return error("youtube_trim_and_import",
                     {{"tempPath", p.string()}, {"startSeconds", a}, {"endSeconds", b}, {"name", ""}});
    };
    // The file was removed by the cancel above, so these four messages also show that the range is
    // checked before the file. A start below 0, an empty range, 0.4 seconds and 300.5 seconds each
    // break one rule.
    EXPECT_EQ(trim(temp, -1, 2), "Invalid trim range");
    EXPECT_EQ(trim(temp, 2, 2), "Invalid trim range");
    EXPECT_EQ(trim(temp, 0, 0.4), "Selection must be at least 0.5 seconds");
    EXPECT_EQ(trim(temp, 0, 300.5), "Selection must be at most 5 minutes");
    EXPECT_EQ(trim(home / "outside.mp3", 0, 1), "This file is not an import temp file");
    {
        // The inner block closes the script before it is run: its text has to be flushed, and
        // Linux refuses to execute a file that is open for writing.
        std::ofstream script(bin / "ffmpeg");
        script << "#!/bin/sh\necho 'WARNING: slow' >&2\necho 'Invalid data found' >&2\nexit 1\n";
    }
    // A file made by ofstream has no execute permission.
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    std::ofstream(temp) << "x";
    // The message takes the last line ffmpeg wrote to its error output and leaves out the warning
    // before it.
    EXPECT_EQ(trim(temp, 0, 1), "Failed to trim audio: Invalid data found");
    EXPECT_TRUE(fs::exists(temp)) << "a failed trim keeps the download";
    fs::remove(bin / "ffmpeg");
    EXPECT_EQ(trim(temp, 0, 1), "ffmpeg is not installed. Please install binaries first.");
    // -ss stands before -i, so ffmpeg seeks in the input and counts time from there. The end is
    // therefore given as a length: 20 - 12.5 = 7.5 seconds.
    EXPECT_EQ(ffmpeg_trim_args(12.5, 20, "in", "out"),
              (std::vector<std::string>{"-y", "-ss", "12.500", "-i", "in", "-to", "7.500", "-c:a", "libmp3lame", "-q:a",
                                        "0", "out"}));
}

TEST_F(WebImportCommands, TrimCutsWithFfmpegAndImportsTheCut) {
    // This test cuts real audio and needs ffmpeg in /usr/bin. The empty file has to go first,
    // because create_symlink fails when the name is taken.
    fs::remove(bin / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
    fs::create_directories(data / "temp" / "youtube");
    const fs::path temp = data / "temp" / "youtube" / "clip.wav";
    web_import_test::write_silence_wav(temp, 3.0);
    const Value r = ok("youtube_trim_and_import",
                       {{"tempPath", temp.string()}, {"startSeconds", 0.5}, {"endSeconds", 2.0}, {"name", "Cut"}});
    EXPECT_EQ(r["name"], "Cut");
    // 2.0 - 0.5 = 1.5 seconds; the tolerance leaves room for the padding that MP3 encoding adds.
    EXPECT_NEAR(r["duration"].get<double>(), 1.5, 0.1);
    // Unlike a failed trim, a finished one removes the download, and the next line shows that no
    // cut file stays beside it.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(files_in("youtube"), 0u);
}

}  // namespace

namespace {

// The video and the download id vary between the tests; the device, pad and volume are fixed.
Value play_args(const std::string& id, const std::string& download_id) {
    return {{"videoId", id}, {"deviceName", "default"}, {"padId", "pad-1"}, {"volume", 5.0}, {"downloadId", download_id}};
}

TEST_F(WebImportCommands, PreviewPlayFallsBackToAFileWhenTheStreamFails) {
    // The id is checked before any tool run, as the empty log shows.
    EXPECT_EQ(error("web_preview_play", play_args("short", "d1")), "Invalid YouTube URL");
    EXPECT_TRUE(runs().empty());
    // The fake answers the resolution with nothing, so the stream road fails and the file road
    // runs; without a preview engine the file cannot be played.
    EXPECT_EQ(error("web_preview_play", play_args("dQw4w9WgXcQ", "d1")), "Preview engine not initialized");
    // The stream resolution and then the preview file, in that order.
    ASSERT_EQ(runs().size(), 2u);
    EXPECT_NE(runs()[0].find("|--print|"), std::string::npos);
    EXPECT_NE(runs()[1].find("|--download-sections|*0-12|"), std::string::npos);
    // The failure must release the id, since the same one is used again below.
    EXPECT_FALSE(states.get<DownloadRegistry>()->active("d1"));

    // A cached stream needs no resolution run; one that is not m4a goes straight to the file road.
    ResolvedStream webm;
    webm.video_id = "aaaaaaaaaaa";
    webm.ext = "webm";
    webm.url = *parse_url("https://rr1.googlevideo.com/videoplayback?expire=1");
    // Placed in the cache by hand with a life of 600 seconds, so the next play finds it without
    // asking the tool.
    states.get<StreamResolver>()->cache().insert(std::make_shared<const ResolvedStream>(webm), std::chrono::seconds(600),
                                                 StreamCache::Clock::now());
    EXPECT_EQ(error("web_preview_play", play_args("aaaaaaaaaaa", "d1")), "Preview engine not initialized");
    // One more run than before, and it is the preview file: neither a resolution nor a stream
    // attempt took place through the tool.
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_NE(runs()[2].find("|--download-sections|*0-12|"), std::string::npos);
}

TEST_F(WebImportCommands, PreviewPlayIsCancelledByItsDownloadIdAndByANewerPreview) {
    ::setenv("FAKE_YTDLP_MODE", "hang", 1);
    // The fake hangs, so this deadline ends the resolutions and bounds the wait at the end of the
    // test.
    ytdlp_deadlines().stream = 1s;
    auto first = std::async(std::launch::async, [&] { return error("web_preview_play", play_args("dQw4w9WgXcQ", "p1")); });
    auto registry = states.get<DownloadRegistry>();
    // p1 has to be registered first, or the duplicate request below would become the running
    // preview itself.
    for (int i = 0; i < 500 && !registry->active("p1"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(error("web_preview_play", play_args("dQw4w9WgXcQ", "p1")), "Already downloading");
    auto second = std::async(std::launch::async, [&] { return error("web_preview_play", play_args("aaaaaaaaaaa", "p2")); });
    // Nobody cancels p1 by its id, so this reply can come from the start of p2 alone.
    EXPECT_EQ(first.get(), "cancelled") << "a newer preview cancels one that is starting";
    // Waits for p2 so that the cancel meets a running preview and is not stored as an early
    // cancel.
    for (int i = 0; i < 500 && !registry->active("p2"); ++i) std::this_thread::sleep_for(10ms);
    ok("web_download_cancel", {{"downloadId", "p2"}});
    EXPECT_EQ(second.get(), "cancelled");
    // The resolutions go on by themselves until the tool's deadline.
    auto resolver = states.get<StreamResolver>();
    // Cancelling a preview does not stop its resolution. The test waits for both, because TearDown
    // deletes the folder the tool runs in and resets the deadlines.
    for (int i = 0; i < 500 && (resolver->pending("dQw4w9WgXcQ") || resolver->pending("aaaaaaaaaaa")); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(resolver->pending("dQw4w9WgXcQ"));
}

}  // namespace

namespace {

TEST_F(WebImportCommands, WebSoundSearchChecksTheQueryAndTheSession) {
    // One character after trimming, a source in the wrong case and page 6 are each refused before
    // the session is looked at; the valid request after them gets as far as the sign-in error.
    EXPECT_EQ(error("web_sounds_search", {{"query", " a "}, {"source", "all"}, {"page", 1}}), "invalid_query");
    EXPECT_EQ(error("web_sounds_search", {{"query", "dog"}, {"source", "All"}, {"page", 1}}), "invalid_query");
    EXPECT_EQ(error("web_sounds_search", {{"query", "dog"}, {"source", "all"}, {"page", 6}}), "invalid_query");
    EXPECT_EQ(error("web_sounds_search", {{"query", "dog"}, {"source", "all"}, {"page", 1}}), "sign_in_required");
    EXPECT_EQ(error("web_preview_prefetch", {{"videoIds", {"dQw4w9WgXcQ"}}}), "sign_in_required");
    // The refused prefetch must not leave a resolution going in the background.
    EXPECT_FALSE(states.get<StreamResolver>()->pending("dQw4w9WgXcQ"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(WebImportCommands, ResolutionAndPreviewRunsWordTheirFailures) {
    const fs::path preview = data / "temp" / "web" / "preview-0123abcd.mp3";
    // The preview function is called directly here, without the command around it, so the test
    // makes the folder itself.
    fs::create_directories(preview.parent_path());
    ::setenv("FAKE_YTDLP_MODE", "private", 1);
    EXPECT_EQ(resolve_youtube_stream("dQw4w9WgXcQ", CancelToken{}).error(), "Video not accessible (private or deleted)");
    ::setenv("FAKE_YTDLP_MODE", "hang", 1);
    // Streams and previews have separate deadlines and separate messages, so both are shortened.
    ytdlp_deadlines().stream = 300ms;
    ytdlp_deadlines().preview = 300ms;
    EXPECT_EQ(resolve_youtube_stream("dQw4w9WgXcQ", CancelToken{}).error(), "Resolving the YouTube stream timed out");
    EXPECT_EQ(create_ytdlp_preview("https://www.youtube.com/watch?v=dQw4w9WgXcQ", preview, CancelToken{}),
              "The preview timed out");
    CancelToken cancelled;
    // Cancelled before the call while the fake still hangs: the answer must be the cancel and not
    // the time-out.
    cancelled.cancel();
    EXPECT_EQ(resolve_youtube_stream("dQw4w9WgXcQ", cancelled).error(), "cancelled");
    fs::remove_all(bin / "yt-dlp-onedir");
    EXPECT_EQ(resolve_youtube_stream("dQw4w9WgXcQ", CancelToken{}).error(), "tools_missing");
}

TEST_F(WebImportCommands, ACachedStreamThatFailsFallsBackToTheTool) {
    web_import_test::FakeWeb web;
    // Sends the media host to the fake server too, so the cached address can be tried without
    // leaving the machine.
    web.route_all_hosts();
    ResolvedStream cached;
    cached.video_id = "dQw4w9WgXcQ";
    cached.title = "Cached";
    // With m4a the cached stream qualifies for the direct fetch, the fast road that the download
    // tries first.
    cached.ext = "m4a";
    cached.url = *parse_url("https://rr1.googlevideo.com/videoplayback?expire=1");
    auto resolver = states.get<StreamResolver>();
    resolver->cache().insert(std::make_shared<const ResolvedStream>(cached), std::chrono::seconds(600),
                             StreamCache::Clock::now());
    const Value yt = {{"kind", "youtube"}, {"videoId", "dQw4w9WgXcQ"}};

    // An early cancel for c1, so the download below is cancelled as soon as it starts.
    ok("web_download_cancel", {{"downloadId", "c1"}});
    EXPECT_EQ(error("web_download", {{"request", yt}, {"downloadId", "c1"}}), "cancelled");
    EXPECT_TRUE(runs().empty()) << "a cancelled fast road does not fall back";

    // The fake site speaks no TLS, so the direct fetch fails and yt-dlp takes over.
    const Value r = ok("web_download", {{"request", yt}});
    // The title comes from the tool and not from the cached entry ("Cached"), so the whole result
    // was fetched anew.
    EXPECT_EQ(r["title"], "Fake Title");
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_TRUE(resolver->cached_stream("dQw4w9WgXcQ")) << "only HTTP 403 and 410 drop the cached stream";
}

}  // namespace
