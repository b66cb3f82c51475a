/*
 * Looks up environment overrides behind one process-wide switch; while it is off, each lookup acts
 * as if the variable were unset.
 */
#include "infrastructure/overrides/overrides.hpp"

#include <atomic>
#include <cstdlib>

namespace tsn::overrides {

namespace {
// Constant-initialised, so another file's static initialiser can switch it on without being
// overwritten later.
std::atomic<bool> honoured{false};
}

void honour_test_overrides(bool on) { honoured.store(on); }

std::optional<std::string> test_override(const char* name) {
    if (!honoured.load()) return std::nullopt;
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

std::string test_override_or(const char* name, std::string fallback) {
    auto value = test_override(name);
    return value ? std::move(*value) : std::move(fallback);
}

}  // namespace tsn::overrides
