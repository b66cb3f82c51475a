// The back end's warnings and errors on standard error, so that a failed test's output carries
// what the audio layer saw (a lane that never had buffers, a stream the server refused), or what
// TESSARINDO_LOG asks for.
#include "infrastructure/log/console_sink.hpp"
#include "infrastructure/log/logger.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const bool kInstalled = [] {
    std::vector<std::unique_ptr<tsn::log::Sink>> sinks;
    sinks.push_back(std::make_unique<tsn::log::ConsoleSink>(stderr, false));
    const char* asked = std::getenv(tsn::log::kFilterVariable);
    const auto filter = tsn::log::Filter::parse(asked ? asked : "warn");
    return filter && tsn::log::install(std::make_unique<tsn::log::Logger>(*filter, std::move(sinks)));
}();

}  // namespace
