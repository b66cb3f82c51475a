// The back end's warnings and errors on standard error, so that a failed test's output carries
// what the audio layer saw (a lane that never had buffers, a stream the server refused), or what
// TESSARINDO_LOG asks for.
#include "sound_server/warnings_to_stderr.hpp"

#include "infrastructure/log/console_sink.hpp"
#include "infrastructure/log/logger.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex watch_mutex;
std::function<void(std::string_view)> watcher;

class WatchSink final : public tsn::log::Sink {
public:
    void write(const tsn::log::Event& event) noexcept override {
        if (event.level != tsn::log::Level::Warn) return;
        std::lock_guard lock(watch_mutex);
        if (watcher) watcher(event.message);
    }
};

const bool kInstalled = [] {
    std::vector<std::unique_ptr<tsn::log::Sink>> sinks;
    sinks.push_back(std::make_unique<tsn::log::ConsoleSink>(stderr, false));
    sinks.push_back(std::make_unique<WatchSink>());
    const char* asked = std::getenv(tsn::log::kFilterVariable);
    const auto filter = tsn::log::Filter::parse(asked ? asked : "warn");
    return filter && tsn::log::install(std::make_unique<tsn::log::Logger>(*filter, std::move(sinks)));
}();

}  // namespace

namespace sound_server_test {

void watch_warnings(std::function<void(std::string_view)> seen) {
    std::lock_guard lock(watch_mutex);
    watcher = std::move(seen);
}

}  // namespace sound_server_test
