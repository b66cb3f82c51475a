/*
 * Carries log lines from the recording threads to one file per UTC day. FileSink::write() formats
 * a line and queues it; the writer thread in run() joins lines of the same day into batches and
 * hands them to DailyFile, which switches files when the day changes. Once the thread runs, only
 * it uses the DailyFile, so that class needs no lock. The counters queued_ and written_ let
 * drain() wait for progress without touching the queue.
 */
#include "infrastructure/log/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>

namespace tsn::log {

DailyFile::DailyFile(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

DailyFile::~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DailyFile::path_of(std::int64_t day) const {
    return dir_ / (prefix_ + "." + utc_date_text(day));
}

bool DailyFile::open(std::int64_t day, std::string* error) {
    const auto path = path_of(day);
    // Append mode keeps what an earlier run wrote that day, 0600 limits the file to its owner, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // The old file is closed only after the new one opened, so a failed open leaves fd_ and day_
    // as they were and the next write tries again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    day_ = day;
    return true;
}

void DailyFile::write(std::int64_t day, std::string_view data) {
    std::string error;
    if (day != day_ && !open(day, &error)) {
        if (!failing_) std::fprintf(stderr, "log file: cannot open %s\n", error.c_str());
        failing_ = true;
        return;
    }
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!failing_) std::fprintf(stderr, "log file: cannot write: %s\n", std::strerror(errno));
            failing_ = true;
            return;
        }
        // The system may take only part of the data: if 60 of 100 bytes were written, the loop
        // goes on with the other 40.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Cleared only after a complete write, so the next failure is reported again.
    failing_ = false;
}

std::unique_ptr<FileSink> FileSink::open(const std::filesystem::path& dir, Clock::time_point today,
                                         std::string* error, std::size_t queue_lines) {
    auto file = std::make_unique<DailyFile>(dir, kLogFilePrefix);
    // Opening here, before the thread exists, lets the caller learn of an unusable directory.
    if (!file->open(utc_day(today), error)) return nullptr;
    return std::unique_ptr<FileSink>(new FileSink(std::move(file), queue_lines));
}

// writer_ is declared last in the class, so the queue and the atomics are ready before run()
// starts.
FileSink::FileSink(std::unique_ptr<DailyFile> file, std::size_t queue_lines)
    : file_(std::move(file)), queue_(queue_lines), writer_([this] { run(); }) {}

FileSink::~FileSink() {
    stopping_.store(true);
    signal_.fetch_add(1);
    signal_.notify_one();
    writer_.join();
}

void FileSink::write(const Event& event) noexcept {
    try {
        // The day comes from the event's time, not from when the line is written, so a line queued
        // just before midnight still goes to its own day's file.
        Line line{utc_day(event.time), format_line(event, false)};
        if (!queue_.try_push(std::move(line))) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queued_.fetch_add(1, std::memory_order_relaxed);
        wake();
    } catch (...) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

void FileSink::wake() noexcept {
    // Pairs with the fence in run(): either the writer sees the line, or we see it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed)) {
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_one();
    }
}

void FileSink::run() {
    std::string batch;
    std::int64_t batch_day = 0;
    std::uint64_t in_batch = 0;
    auto flush = [&] {
        if (in_batch == 0) return;
        file_->write(batch_day, batch);
        batch.clear();
        // Raised after the file write, and also when that write failed, so drain() does not wait
        // on lines that were given up.
        written_.fetch_add(in_batch, std::memory_order_release);
        in_batch = 0;
    };
    Line line;
    while (true) {
        while (queue_.try_pop(line)) {
            // Checked before the line is added, so a batch can pass 262,144 bytes by up to one
            // line. A batch never mixes days.
            if (in_batch && (line.day != batch_day || batch.size() > 256 * 1024)) flush();
            batch_day = line.day;
            batch += line.text;
            ++in_batch;
            // Swapping with a new string releases the buffer, which clear() would keep.
            std::string().swap(line.text);
        }
        flush();
        if (stopping_.load()) {
            if (queue_.try_pop(line)) {
                batch_day = line.day;
                batch = std::move(line.text);
                in_batch = 1;
                continue;
            }
            return;
        }
        // Read before sleeping_ is set: a wake() that sees the flag changes signal_ from this
        // value, and the wait below returns at once.
        const std::uint32_t seen = signal_.load(std::memory_order_acquire);
        sleeping_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // Looks once more, because a line pushed before sleeping_ became visible brings no
        // wake-up. The batch is empty after flush(), so the line can be moved in.
        if (queue_.try_pop(line)) {
            sleeping_.store(false, std::memory_order_relaxed);
            batch_day = line.day;
            batch = std::move(line.text);
            in_batch = 1;
            continue;
        }
        signal_.wait(seen, std::memory_order_acquire);
        sleeping_.store(false, std::memory_order_relaxed);
    }
}

bool FileSink::drain(std::chrono::milliseconds timeout) noexcept {
    // Only clocks, atomics and nanosleep: usable from a crash handler.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The goal is fixed on entry, so lines counted later do not prolong the wait.
    const std::uint64_t target = queued_.load(std::memory_order_acquire);
    while (written_.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

}  // namespace tsn::log
