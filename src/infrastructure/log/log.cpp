#include "infrastructure/log/log.hpp"

#include "infrastructure/log/logger.hpp"
#include "infrastructure/paths/paths.hpp"
#include "json/json_text.hpp"

#include <algorithm>
#include <atomic>

namespace tsn::log {
namespace {

std::atomic<Logger*> g_logger{nullptr};

thread_local std::vector<const Span*> t_spans;

// The text a `message` field gives the message: texts as they are, other values as JSON text.
std::string message_text(const Field& f) {
    if (f.value.is_string()) return f.value.get<std::string>();
    return json::write_compact(f.value);
}

}  // namespace

Span::Span(std::string name, Fields fields) : name_(std::move(name)), fields_(std::move(fields)) {
    t_spans.push_back(this);
}

Span::~Span() {
    // Spans normally close innermost first; tolerate any order.
    auto it = std::find(t_spans.rbegin(), t_spans.rend(), this);
    if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

std::span<const Span* const> open_spans() noexcept { return {t_spans.data(), t_spans.size()}; }

Logger::Logger(Filter filter, std::vector<std::unique_ptr<Sink>> sinks, Now now)
    : filter_(std::move(filter)), sinks_(std::move(sinks)), now_(std::move(now)) {}

void Logger::record(Level level, std::string_view target, std::string message, Fields fields) noexcept {
    if (!filter_.enabled(level, target)) return;
    try {
        // A field named `message` stands in for the message; a later one replaces an earlier one.
        if (std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.name == "message"; })) {
            Fields rest;
            for (auto& f : fields) {
                if (f.name == "message") message = message_text(f);
                else rest.push_back(std::move(f));
            }
            fields = std::move(rest);
        }
        const Event event{level, target, message, fields, now_ ? now_() : Clock::now(), open_spans()};
        for (const auto& sink : sinks_) sink->write(event);
    } catch (...) {
        // Out of memory while preparing the record: it is lost.
    }
}

bool install(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
    logger.release();  // lives until the process ends
    return true;
}

Logger* installed() noexcept { return g_logger.load(std::memory_order_acquire); }

std::optional<std::filesystem::path> log_dir() {
    auto local = paths::local_data_dir();
    if (!local) return std::nullopt;
    return *local / "logs";
}

bool enabled(Level level, std::string_view target) noexcept {
    const Logger* logger = installed();
    return logger && logger->enabled(level, target);
}

void record(Level level, std::string_view target, std::string message, Fields fields) {
    if (Logger* logger = installed()) logger->record(level, target, std::move(message), std::move(fields));
}

}  // namespace tsn::log
