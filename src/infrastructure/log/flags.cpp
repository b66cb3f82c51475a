/*
 * Publishes the install id through one atomic pointer.
 */
#include "infrastructure/log/flags.hpp"

namespace tsn::log {

bool InstallIdCell::set(std::string id) {
    auto* value = new std::string(std::move(id));
    const std::string* expected = nullptr;
    // Only the first caller swaps out the null pointer. The stored string is never freed or
    // replaced, so views from get stay valid.
    if (id_.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return true;
    delete value;
    return false;
}

std::optional<std::string_view> InstallIdCell::get() const noexcept {
    const std::string* value = id_.load(std::memory_order_acquire);
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

}  // namespace tsn::log
