#pragma once
// The daily log file "tessarindo.log.YYYY-MM-DD" (UTC date of the record) and its writer thread.
// Lines are formatted on the recording thread and handed over through a bounded queue; when the
// queue is full the line is dropped, so recording never waits for the disk.

#include "infrastructure/log/bounded_queue.hpp"
#include "infrastructure/log/logger.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tsn::log {

inline constexpr const char* kLogFilePrefix = "tessarindo.log";
inline constexpr std::size_t kFileQueueLines = 128'000;

// Appends to the file of the day, opening the next day's file when the day changes.
class DailyFile {
public:
    DailyFile(std::filesystem::path dir, std::string prefix);
    ~DailyFile();
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;

    // Opens (creating when missing) the file of `day`; false with the reason on failure.
    bool open(std::int64_t day, std::string* error);
    // Writes `data` into the file of `day`; complains once on standard error per run of failures.
    void write(std::int64_t day, std::string_view data);
    std::filesystem::path path_of(std::int64_t day) const;

private:
    std::filesystem::path dir_;
    std::string prefix_;
    std::int64_t day_ = -1;
    int fd_ = -1;
    bool failing_ = false;
};

class FileSink final : public Sink {
public:
    // Opens the file of `today` at once; false with `error` when it cannot be opened.
    static std::unique_ptr<FileSink> open(const std::filesystem::path& dir, Clock::time_point today,
                                          std::string* error, std::size_t queue_lines = kFileQueueLines);
    ~FileSink() override;  // writes what is queued, then stops the writer

    void write(const Event& event) noexcept override;

    // Waits until every queued line is written; false on timeout.
    bool drain(std::chrono::milliseconds timeout) noexcept;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Line {
        std::int64_t day = 0;
        std::string text;
    };
    FileSink(std::unique_ptr<DailyFile> file, std::size_t queue_lines);
    void run();
    void wake() noexcept;

    std::unique_ptr<DailyFile> file_;
    BoundedQueue<Line> queue_;
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> signal_{0};
    std::thread writer_;
};

}  // namespace tsn::log
