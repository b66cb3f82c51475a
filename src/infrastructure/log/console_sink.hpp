#pragma once
// Log lines on standard output, with colour codes unless NO_COLOR is set to a non-empty text.

#include "infrastructure/log/logger.hpp"

#include <atomic>
#include <cstdio>

namespace tsn::log {

bool console_colour_from_environment();

class ConsoleSink final : public Sink {
public:
    ConsoleSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}
    void write(const Event& event) noexcept override;

private:
    std::FILE* out_;
    bool colour_;
    std::atomic<bool> failing_{false};
};

}  // namespace tsn::log
