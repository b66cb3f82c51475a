#include "application/web_import/download.hpp"
#include "fake_web.hpp"
#include "wav_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tsn::web_import;
using namespace std::chrono_literals;
using web_import_test::FakeWeb;

namespace {

// A folder that lives as long as the object. Process id and object address together keep the names
// of folders in use apart.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("h9-download-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
    // Counts everything in the folder, so a partial file under an unknown name is noticed too.
    std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {})); }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Serves `body` as byte ranges: `known_total` false writes "*" for the length, `ignore_from`
// answers 200 with the whole body to a range starting there, `short_by` cuts each 206 body.
struct RangeSite {
    std::string body;
    bool known_total = true;
    std::optional<std::size_t> ignore_from{};
    std::size_t short_by = 0;
};

// Logs the range and the user agent, then picks the answer: 200 for the range to be ignored, 416
// for a start beyond the body, otherwise 206.
std::string range_answer(const RangeSite& site, const std::string& head, std::vector<std::string>& log) {
    std::size_t first = 0, last = 0;
    const auto at = head.find("Range: bytes=");
    // Without a Range header both numbers stay 0, and the log shows "0-0".
    if (at != std::string::npos) std::sscanf(head.c_str() + at, "Range: bytes=%zu-%zu", &first, &last);
    const auto ua = head.find("User-Agent: ");
    // 12 is the length of "User-Agent: ", so the agent alone is logged, up to the end of its line.
    log.push_back(std::to_string(first) + "-" + std::to_string(last) +
                  (ua == std::string::npos ? "" : " " + head.substr(ua + 12, head.find("\r\n", ua) - ua - 12)));
    // Content-Length is taken from the body actually sent. A body cut by short_by is therefore
    // complete as HTTP and differs from its Content-Range alone.
    auto reply = [](const std::string& status, const std::string& headers, const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: audio/mp4\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
    };
    if (site.ignore_from && first == *site.ignore_from) return reply("200 OK", "", site.body);
    if (first >= site.body.size()) return reply("416 Range Not Satisfiable", "", "");
    // The client may ask past the end: for 250 bytes, 200-299 is answered as 200-249. The 416
    // check comes first, so the body is not empty here and size() - 1 cannot wrap.
    last = std::min(last, site.body.size() - 1);
    const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                              (site.known_total ? std::to_string(site.body.size()) : "*") + "\r\n";
    // With short_by 1 the first range announces bytes 0-99 but carries 99 of them.
    return reply("206 Partial Content", range, site.body.substr(first, last - first + 1 - site.short_by));
}

// Fetches `site` in ranges of 100 bytes; the ranges asked for land in `log`.
Result<std::uint64_t> fetch_ranges(const RangeSite& site, const fs::path& dest, std::uint64_t max,
                                   std::vector<std::string>& log, std::optional<std::string> agent = {}) {
    std::mutex mu;
    web_import_test::RawWeb raw([&](const std::string& head) {
        // Keeps the log whole should two requests be answered at the same time.
        std::lock_guard lock(mu);
        return range_answer(site, head, log);
    });
    DownloadNetwork net;
    net.allowed_private = {"127.0.0.1"};
    // The link names no port, so this leads it to the port the test server was given.
    net.connect_port = static_cast<std::uint16_t>(raw.port());
    net.resolve = [](const std::string&) { return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"}); };
    // Set for this one fetch and reset before returning, so that the next test does not connect to
    // a server that is gone.
    set_download_network(net);
    auto client = build_download_client([](const Url&) { return true; });
    auto r = download_to_temp_file(**client, *parse_url("http://media.example/v"), dest, CancelToken{}, agent, max, 100);
    set_download_network({});
    return r;
}

// A name whose first addresses take no connection (an IPv6 address nothing listens on, another
// loopback address) is still fetched from the address that answers; when none answers, the
// download fails with the connection error.
TEST(GuardedGet, TriesEachCheckedAddressInTurn) {
    web_import_test::RawWeb raw([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    });
    struct Case {
        std::vector<std::string> addresses;
        bool ok;
    };
    // The address that answers comes last, first and not at all. The first case passes only if two
    // failed connections do not end the download.
    for (const Case& c : {Case{{"::1", "127.0.0.2", "127.0.0.1"}, true}, Case{{"127.0.0.1", "::1"}, true},
                          Case{{"::1", "127.0.0.2"}, false}}) {
        DownloadNetwork net;
        net.allowed_private = {"127.0.0.1", "127.0.0.2", "::1"};
        net.connect_port = static_cast<std::uint16_t>(raw.port());
        net.resolve = [addresses = c.addresses](const std::string&) {
            return Result<std::vector<std::string>>(addresses);
        };
        set_download_network(net);
        auto client = build_download_client([](const Url&) { return true; });
        std::string body;
        // Neither callback objects: an empty optional lets the answer and each piece of the body
        // through.
        const auto r = guarded_get(
            **client, *parse_url("http://media.example/a.mp3"), {}, CancelToken{},
            [](const HttpResponse&) { return std::optional<std::string>(); },
            [&](const char* d, std::size_t n) {
                body.append(d, n);
                return std::optional<std::string>();
            });
        set_download_network({});
        if (c.ok) {
            EXPECT_EQ(r.outcome, Outcome::Ok) << r.text;
            EXPECT_EQ(body, "hello");
        } else {
            EXPECT_EQ(r.outcome, Outcome::Failed);
            // rfind from position 0 tests the beginning alone; the connection error after it
            // depends on the system.
            EXPECT_EQ(http_error_text(r, "download").rfind("The download failed: ", 0), 0u);
        }
    }
}

// Sets up one path for each kind of answer, so a test picks a behaviour by its path. The client
// refuses the host refused.example, while private.example and gone.example pass that rule and fail
// at their address.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        web.route_all_hosts({{"private.example", "192.168.1.1"}, {"gone.example", ""}});
        auto c = build_download_client([](const Url& u) { return u.host != "refused.example"; });
        client = *c;
        web.server.Get("/sound.mp3", [](const httplib::Request&, httplib::Response& res) {
            // The odd case and the parameter are deliberate parts of the answer: the type still
            // has to count as audio.
            res.set_content(std::string(1000, 'a'), "Audio/MPEG; charset=binary");
        });
        web.server.Get("/page.mp3", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html></html>", "text/html");
        });
        web.server.Get("/untyped.mp3", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("x", "");
        });
        web.server.Get("/missing.mp3", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        web.server.Get("/stream.mp3", [](const httplib::Request&, httplib::Response& res) {
            // Sends five pieces of 1000 bytes without announcing a length, so the limit can be
            // applied only while the body is read.
            res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= 5000) {
                    sink.done();
                    return true;
                }
                // The temporary string lives until the end of the statement, so its data is valid
                // during the write.
                sink.write(std::string(1000, 'b').data(), 1000);
                return true;
            });
        });
        web.server.Get("/slow.mp3", [](const httplib::Request&, httplib::Response& res) {
            // Never ends by itself: 4 bytes go out every 50 ms until the client hangs up and the
            // sink is no longer writable.
            res.set_chunked_content_provider("audio/mpeg", [](std::size_t, httplib::DataSink& sink) {
                sink.write("abcd", 4);
                std::this_thread::sleep_for(50ms);
                return sink.is_writable();
            });
        });
        web.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // The number is the count of redirects still to come: /hop/3 goes through 2 and 1 to
            // 0, which serves the audio.
            const int n = std::stoi(req.matches[1]);
            if (n == 0) res.set_content("ok", "audio/ogg");
            else res.set_redirect("http://next.example/hop/" + std::to_string(n - 1));
        });
        web.server.Get("/to-refused", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://refused.example/sound.mp3");
        });
        web.server.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://private.example/sound.mp3");
        });
    }

    Url at(const std::string& path, const std::string& host = "sounds.example") {
        return *parse_url("http://" + host + path);
    }
    // No user agent and no range size, so the file is fetched in a single request. The default
    // limit is 1 MiB.
    Result<std::uint64_t> fetch(const std::string& path, std::uint64_t max = 1 << 20, const std::string& host = "sounds.example") {
        return download_to_temp_file(*client, at(path, host), dest, CancelToken{}, std::nullopt, max, std::nullopt);
    }

    FakeWeb web;
    Folder folder;
    // Built from folder.path, so folder has to be declared before it.
    fs::path dest = folder.path / "out.mp3";
    std::shared_ptr<const DownloadClient> client;
};

TEST_F(Downloads, SingleRequestChecksStatusTypeAndSize) {
    struct Case {
        std::string path;
        std::uint64_t max;
        std::string error;  // empty: success
    };
    // The limit is inclusive: 1000 bytes pass with 1000 and fail with 999. The stream repeats this
    // at 5000 and 4999 without an announced length.
    const Case cases[] = {
        {"/sound.mp3", 1000, ""},
        {"/stream.mp3", 5000, ""},
        {"/sound.mp3", 999, "This file is too large"},
        {"/stream.mp3", 4999, "This file is too large"},
        {"/page.mp3", 1000, "This link is not an audio file"},
        {"/untyped.mp3", 1000, "This link is not an audio file"},
        {"/missing.mp3", 1000, "The download failed (HTTP 404)"},
    };
    for (const auto& c : cases) {
        // Removes the file of the case before, otherwise the empty-folder check would count it.
        fs::remove(dest);
        auto r = fetch(c.path, c.max);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            EXPECT_EQ(fs::file_size(dest), *r) << c.path;
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
            EXPECT_EQ(folder.entries(), 0u) << c.path << ": no partial file, no destination";
        }
    }
}

TEST_F(Downloads, AFailedDownloadLeavesAnOlderFileAlone) {
    std::ofstream(dest) << "old";
    // The old content survives because the destination is replaced after a complete download, not
    // while one is under way.
    EXPECT_FALSE(fetch("/page.mp3"));
    EXPECT_EQ(read(dest), "old");
    ASSERT_TRUE(fetch("/sound.mp3"));
    EXPECT_EQ(read(dest), std::string(1000, 'a'));
}

TEST_F(Downloads, RedirectsAreCheckedAtEveryHop) {
    EXPECT_TRUE(fetch("/hop/3")) << "three redirects are followed";
    struct Case {
        std::string path, error;
    };
    // Four redirects are one too many. The refused host breaks the client's own rule, while the
    // private one passes it and is stopped by its address, hence the different message.
    const Case cases[] = {
        {"/hop/4", "The download was redirected to a place that is not allowed"},
        {"/to-refused", "The download was redirected to a place that is not allowed"},
        {"/to-private", "The download failed: This link points to a private network"},
    };
    for (const auto& c : cases) {
        auto r = fetch(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    auto unreachable = fetch("/sound.mp3", 1 << 20, "gone.example");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error(), "The download failed: This site could not be reached");
}

TEST_F(Downloads, LoopbackIsRefusedUnlessAllowed) {
    // Copies the current settings and takes away the loopback exemption alone, so the same request
    // that works elsewhere must now fail.
    DownloadNetwork net = download_network();
    net.allowed_private.clear();
    set_download_network(net);
    auto r = fetch("/sound.mp3");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The download failed: This link points to a private network");
    // Literal addresses are checked without a name lookup in between; the IPv6 one is written in
    // brackets, as in a link.
    for (const char* literal : {"127.0.0.1", "[::1]", "10.0.0.1"}) {
        auto target = check_download_target(literal);
        ASSERT_FALSE(target) << literal;
        EXPECT_EQ(target.error(), kPrivateNetwork);
    }
    // Only the check is made here; nothing is sent to this address.
    EXPECT_TRUE(check_download_target("8.8.8.8"));
}

TEST(RangeDownloads, RangesAreFetchedInOrderWithTheUserAgent) {
    Folder folder;
    std::vector<std::string> log;
    auto r = fetch_ranges({std::string(250, 'k')}, folder.path / "a.m4a", 1000, log, "agent/1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 250u);
    EXPECT_EQ(read(folder.path / "a.m4a"), std::string(250, 'k'));
    // 250 bytes in steps of 100 take three requests. The last asks up to 299 although the file
    // ends at 249, and the known total makes a fourth needless.
    EXPECT_EQ(log, (std::vector<std::string>{"0-99 agent/1", "100-199 agent/1", "200-299 agent/1"}));
}

TEST(RangeDownloads, RangeAnswersAreChecked) {
    struct Case {
        const char* name;
        RangeSite site;
        std::uint64_t max;
        std::string error;
        std::uint64_t bytes;
        // Counted for failures as well, which shows that the download stops at the first bad
        // answer.
        std::size_t requests;
    };
    // With an unknown total, 200 bytes need a third request whose 416 means the end, while 150
    // bytes end with the second range, which brings 50. A whole body answers the first range well
    // enough, but at offset 100 it would repeat bytes already written. A total of 250 above a
    // limit of 249 is refused at the first answer, before the sizes add up.
    const Case cases[] = {
        {"unknown total, ends with 416", {std::string(200, 'u'), false}, 1000, "", 200, 3},
        {"unknown total, short last range", {std::string(150, 'u'), false}, 1000, "", 150, 2},
        {"whole body to the first range", {std::string(250, 'w'), true, 0}, 1000, "", 250, 1},
        {"whole body to the second range", {std::string(250, 'i'), true, 100}, 1000,
         "The download failed (unexpected range)", 0, 2},
        {"range body cut short", {std::string(250, 's'), true, {}, 1}, 1000, "The download was cut short", 0, 1},
        {"total above the limit", {std::string(250, 'b')}, 249, "This file is too large", 0, 1},
    };
    for (const auto& c : cases) {
        Folder folder;
        std::vector<std::string> log;
        auto r = fetch_ranges(c.site, folder.path / "a.m4a", c.max, log);
        EXPECT_EQ(log.size(), c.requests) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, c.bytes) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            EXPECT_EQ(folder.entries(), 0u) << c.name;
        }
    }
}

TEST_F(Downloads, CancellingMidBodyRemovesThePartialFile) {
    CancelToken token;
    // The slow body has no end, so this cancel is what stops the download. It comes after 200 ms,
    // when some pieces have been sent.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    auto r = download_to_temp_file(*client, at("/slow.mp3"), dest, token, std::nullopt, 1 << 20, std::nullopt);
    // Joined before any ASSERT: an early return with the thread still joinable would terminate the
    // process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(folder.entries(), 0u);
}

TEST_F(Downloads, DeadlineTellsATimeOutFromAUserCancel) {
    // The token is never cancelled here, so the 200 ms deadline ends the endless body and must be
    // reported as a time-out.
    auto timed = download_with_deadline(*client, at("/slow.mp3"), dest, CancelToken{}, 1 << 20, 200ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), "The download timed out");

    CancelToken parent;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        parent.cancel();
    });
    // The same body with a far deadline of 10 seconds: the parent's cancel after 100 ms comes
    // first and keeps its own message.
    auto cancelled = download_with_deadline(*client, at("/slow.mp3"), dest, parent, 1 << 20, 10s);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_EQ(folder.entries(), 0u);
    // A download that finishes in time is not touched by the deadline.
    EXPECT_TRUE(download_with_deadline(*client, at("/sound.mp3"), dest, CancelToken{}, 1 << 20, 10s));
}


TEST(DurationLimit, MeasuresAndRemovesRefusedFiles) {
    Folder folder;
    const fs::path wav = folder.path / "a.wav";
    web_import_test::write_silence_wav(wav, 2);
    auto d = check_duration_limit(wav);
    ASSERT_TRUE(d) << d.error();
    // The reply is the measured length in seconds, which the caller can use.
    EXPECT_NEAR(*d, 2.0, 0.01);

    // The name says mp3 but the content is text, so the refusal rests on the content. The refused
    // file is deleted as well, which spares the caller the cleanup.
    const fs::path junk = folder.path / "b.mp3";
    std::ofstream(junk) << "<html>not audio</html>";
    auto refused = check_duration_limit(junk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This file is not a supported audio file");
    EXPECT_FALSE(fs::exists(junk));
}

}  // namespace
