#pragma once
// The process's logger for tests that check log lines: every record is kept.
#include "logging/capture_sink.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace host_test {

// Installs the capturing logger on first use; `take` answers and clears what was logged under
// `target`.
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }
    std::vector<tsn::log::testing::Captured> take(std::string_view target) {
        std::lock_guard lock(mu_);
        std::vector<tsn::log::testing::Captured> out;
        for (auto& c : records_)
            if (c.target == target) out.push_back(std::move(c));
        records_.clear();
        return out;
    }

private:
    LogCapture() {
        std::vector<std::unique_ptr<tsn::log::Sink>> sinks;
        sinks.push_back(std::make_unique<tsn::log::testing::CaptureSink>(records_, mu_));
        tsn::log::install(std::make_unique<tsn::log::Logger>(tsn::log::Filter::defaults(), std::move(sinks)));
    }
    std::mutex mu_;
    std::vector<tsn::log::testing::Captured> records_;
};

}  // namespace host_test
