#pragma once
// Process-wide choices read by logging and crash reporting. Both flags are false at start; the
// setup step and the debug and privacy commands set them. The install id is set at most once.
// Reading any of them takes no lock.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::log {

inline std::atomic<bool> DEBUG_MODE_ENABLED{false};
inline std::atomic<bool> ERROR_REPORTS_ENABLED{false};

class InstallIdCell {
public:
    // False (and nothing changes) when an id is already set.
    bool set(std::string id);
    // Nothing until set.
    std::optional<std::string_view> get() const noexcept;

private:
    std::atomic<const std::string*> id_{nullptr};
};

inline InstallIdCell INSTALL_ID;

}  // namespace tsn::log
