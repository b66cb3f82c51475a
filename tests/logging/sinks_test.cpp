#include "capture_sink.hpp"
#include "infrastructure/log/front_end_log.hpp"
#include "infrastructure/log/log_file.hpp"
#include "infrastructure/log/logger.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tsn::log;
using tsn::log::testing::at_utc;
using tsn::log::testing::Captured;
using tsn::log::testing::CaptureSink;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tsn-logging-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(FileSink, WritesTheDayFileAndRollsOverAtMidnightUtc) {
    TempDir dir;
    Clock::time_point now = at_utc(2026, 1, 31, 23, 59, 59, 999'999);
    std::string error;
    auto file = FileSink::open(dir.path(), now, &error);
    ASSERT_TRUE(file) << error;
    FileSink* sink = file.get();
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::move(file));
    Logger logger(Filter::defaults(), std::move(sinks), [&] { return now; });

    logger.record(Level::Info, "tessarindo_lib::a", "before midnight", {});
    now = at_utc(2026, 2, 1, 0, 0, 0, 0);
    logger.record(Level::Warn, "tessarindo_lib::a", "after midnight", {{"n", 1}});
    ASSERT_TRUE(sink->drain(std::chrono::seconds(5)));

    EXPECT_EQ(lines_of(dir.path() / "tessarindo.log.2026-01-31"),
              std::vector<std::string>{"2026-01-31T23:59:59.999999Z  INFO tessarindo_lib::a: before midnight"});
    EXPECT_EQ(lines_of(dir.path() / "tessarindo.log.2026-02-01"),
              std::vector<std::string>{"2026-02-01T00:00:00.000000Z  WARN tessarindo_lib::a: after midnight n=1"});
}

TEST(FileSink, AFullQueueDropsLinesInsteadOfWaiting) {
    TempDir dir;
    std::string error;
    auto sink = FileSink::open(dir.path(), Clock::now(), &error, 8);
    ASSERT_TRUE(sink) << error;
    const Fields none;
    constexpr int kLines = 50'000;
    for (int i = 0; i < kLines; ++i) {
        const std::string message = "line " + std::to_string(i);
        sink->write(Event{Level::Info, "t", message, none, Clock::now(), {}});
    }
    ASSERT_TRUE(sink->drain(std::chrono::seconds(10)));
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        for (const auto& l : lines_of(entry.path())) {
            EXPECT_NE(l.find(" INFO t: line "), std::string::npos) << l;
            ++written;
        }
    }
    EXPECT_GT(sink->dropped(), 0u);
    EXPECT_EQ(written + sink->dropped(), static_cast<std::size_t>(kLines));
}

TEST(FileSink, AFolderThatCannotHoldTheFileIsReported) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(FileSink::open(dir.path() / "missing", Clock::now(), &error));
    EXPECT_NE(error.find("tessarindo.log."), std::string::npos) << error;
}

TEST(Logger, TheFilterGuardsEverySinkAndSinksRunInOrder) {
    std::vector<Captured> seen;
    std::mutex mu;
    std::vector<std::string> order;
    struct Marker final : Sink {
        std::vector<std::string>& order;
        std::string name;
        Marker(std::vector<std::string>& o, std::string n) : order(o), name(std::move(n)) {}
        void write(const Event&) noexcept override { order.push_back(name); }
    };
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<Marker>(order, "first"));
    sinks.push_back(std::make_unique<CaptureSink>(seen, mu));
    sinks.push_back(std::make_unique<Marker>(order, "last"));
    Logger logger(Filter::defaults(), std::move(sinks));

    logger.record(Level::Debug, "platform::desktop", "refused", {});
    EXPECT_TRUE(order.empty());
    logger.record(Level::Debug, "tessarindo_lib::a", "kept", {{"message", 42}, {"n", 1}});
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "42");
    ASSERT_EQ(seen[0].fields.size(), 1u);
    EXPECT_EQ(seen[0].fields[0].name, "n");
}

struct EmittedEvents {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events;

    EmitFn emitter() {
        return [this](std::string_view name, std::string payload) {
            std::lock_guard lock(mu);
            events.emplace_back(std::string(name), std::move(payload));
            cv.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
    }
};

TEST(FrontEndSink, TheRingKeepsTheLastThousandAndNeverTheFrontEndsOwnRecords) {
    RecentLogs ring;
    AppLog channel;
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<FrontEndSink>(ring, channel));
    Logger logger(Filter::defaults(), std::move(sinks));

    for (int i = 0; i < 1001; ++i) {
        logger.record(Level::Info, "tessarindo_lib::a", "record " + std::to_string(i), {});
        logger.record(Level::Warn, kWebviewTarget, "from the page", {});
    }
    const auto entries = ring.snapshot();
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.front().message, "record 1");
    EXPECT_EQ(entries.back().message, "record 1000");
    for (const auto& e : entries) EXPECT_EQ(e.target, "tessarindo_lib::a");
}

TEST(FrontEndSink, RecordsBeforeTheAppLogThreadStayInTheRingOnly) {
    RecentLogs ring;
    EmittedEvents emitted;
    {
        AppLog channel;
        std::vector<std::unique_ptr<Sink>> sinks;
        sinks.push_back(std::make_unique<FrontEndSink>(ring, channel));
        Logger logger(Filter::defaults(), std::move(sinks));

        logger.record(Level::Info, "tessarindo_lib::a", "early", {});
        ASSERT_TRUE(channel.spawn(emitted.emitter()));
        EXPECT_FALSE(channel.spawn(emitted.emitter()));
        for (int i = 0; i < 3; ++i) logger.record(Level::Info, "tessarindo_lib::a", "late " + std::to_string(i), {});
        logger.record(Level::Info, kWebviewTarget, "own", {});
        ASSERT_TRUE(emitted.wait_for(3));
    }
    EXPECT_EQ(ring.snapshot().size(), 4u);
    std::lock_guard lock(emitted.mu);
    ASSERT_EQ(emitted.events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(emitted.events[i].first, "app-log");
        EXPECT_NE(emitted.events[i].second.find("\"message\":\"late " + std::to_string(i) + "\""), std::string::npos)
            << emitted.events[i].second;
    }
}

}  // namespace
