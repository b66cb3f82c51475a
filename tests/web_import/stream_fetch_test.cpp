/*
 * Checks that a preview stream is fetched with one limited range request and that refusals reach
 * both the caller and the reader. The fixture sends host names to a FakeWeb, whose handler for the
 * large file records the request headers. `pump` fills a stream buffer from it and `drain` empties
 * the buffer through its reader. The last case goes through fetch_preview_stream, which also
 * checks the address.
 */
#include "application/web_import/stream_fetch.hpp"
#include "fake_web.hpp"

#include <gtest/gtest.h>

using namespace tsn::web_import;
using web_import_test::FakeWeb;

namespace {

class StreamFetch : public ::testing::Test {
protected:
    void SetUp() override {
        web.route_all_hosts();
        client = *build_download_client(is_allowed_stream_url);
        web.server.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
            range = req.get_header_value("Range");
            agent = req.get_header_value("User-Agent");
            // The body is longer than the 2097152 bytes of the limit, so the limit and not the end
            // of the file decides how much arrives.
            res.set_content(std::string(3000000, 'x'), "audio/mp4");
        });
        web.server.Get("/html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>", "text/html"); });
        web.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    }
    Result<std::uint64_t> pump(const std::string& path, tsn::engine::PreviewStreamBuffer& buffer) {
        return pump_preview_stream(*client, *parse_url("http://rr1.googlevideo.com" + path), std::string("UA/2"),
                                   kPreviewStreamLimit, buffer, CancelToken{});
    }
    // An error ends the count just as the end of the stream does; the result is what had arrived
    // by then.
    static std::uint64_t drain(tsn::engine::PreviewStreamReader& reader) {
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t total = 0;
        while (true) {
            auto r = reader.read_bytes(buf);
            if (r.error || r.bytes == 0) return total;
            total += r.bytes;
        }
    }

    FakeWeb web;
    std::shared_ptr<const DownloadClient> client;
    std::string range, agent;
};

TEST_F(StreamFetch, TakesTheFirstTwoMebibytesWithOneRangedRequest) {
    auto parts = tsn::engine::PreviewStreamBuffer::create(kPreviewStreamLimit, tsn::engine::kPreviewStreamStall, {});
    // The pump returns before `drain` starts, so the buffer must hold the full limit without a
    // reader emptying it.
    auto counted = pump("/big", parts.guard.buffer());
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(*counted, kPreviewStreamLimit);
    // The end of a byte range is inclusive, so 2 * 1024 * 1024 bytes end at 2097151.
    EXPECT_EQ(range, "bytes=0-2097151");
    EXPECT_EQ(agent, "UA/2");
    EXPECT_EQ(drain(*parts.reader), kPreviewStreamLimit);
}

TEST_F(StreamFetch, RefusalsAreWorded) {
    const std::pair<std::string, std::string> cases[] = {
        {"/gone", "The preview stream failed (HTTP 403)"},
        {"/html", "The preview stream is not audio"},
    };
    for (const auto& [path, text] : cases) {
        auto parts = tsn::engine::PreviewStreamBuffer::create(kPreviewStreamLimit, tsn::engine::kPreviewStreamStall, {});
        auto r = pump(path, parts.guard.buffer());
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), text);
    }
    auto parts = tsn::engine::PreviewStreamBuffer::create(kPreviewStreamLimit, tsn::engine::kPreviewStreamStall, {});
    auto live = std::make_shared<tsn::engine::LiveStreamState>();
    // The reader is kept because the guard moves into the call below. The address has the host
    // that `pump` uses, but here it is refused for not being an allowed stream address, and the
    // waiting reader has to learn the same reason.
    auto reader = parts.reader;
    auto r = fetch_preview_stream(*client, *parse_url("http://rr1.googlevideo.com/big"), std::nullopt,
                                  std::move(parts.guard), live);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The preview stream is not on an allowed host");
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(reader->read_bytes(buf).error, "The preview stream is not on an allowed host");
}

}  // namespace
