#pragma once
// What the shortcut tests share: the registry's events, awaited by condition, and a shell helper.

#include "application/shortcuts/commands.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace shortcut_test {

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// What a desktop script's "start" printed as "export NAME=value" lines, as "NAME=value".
inline std::vector<std::string> exports_of(const std::string& printed) {
    std::vector<std::string> env;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("export ", 0) == 0) env.push_back(line.substr(7));
    return env;
}

// NAME's value in "NAME=value" entries; empty where it has none.
inline std::string value_of(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return {};
}

// The last of "focused" / "unfocused" that the other window (focus_window.py) wrote to its log.
inline std::string last_focus(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (line == "focused" || line == "unfocused") last = line;
    return last;
}

// Whether the other window's last word comes to be `state` within `patience`.
inline bool focus_comes_to(const std::filesystem::path& log, const std::string& state,
                           std::chrono::steady_clock::duration patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (last_focus(log) != state) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the desktop portal at `portal` hands the shortcuts of CreateSession on to its back end
// and the back end's answer back: up to 1.16.0; later ones bind through BindShortcuts alone.
inline bool portal_binds_at_creation(const std::string& portal = "/usr/libexec/xdg-desktop-portal") {
    int major = 0, minor = 0, micro = 0;
    const std::string out = run(portal + " --version 2>/dev/null");
    if (std::sscanf(out.c_str(), "xdg-desktop-portal %d.%d.%d", &major, &minor, &micro) != 3) return false;
    return major < 1 || (major == 1 && (minor < 16 || (minor == 16 && micro == 0)));
}

struct Event {
    std::string name;
    tsn::json::Value payload;
};

// The route a desktop facility settles on, awaited. Outlives the facility it is given to.
class Route {
public:
    tsn::platform::shortcuts::RouteListener listener() {
        return [this](const std::string& route) {
            std::lock_guard lock(mu_);
            route_ = route;
            cv_.notify_all();
        };
    }
    std::optional<std::string> now() {
        std::lock_guard lock(mu_);
        return route_;
    }
    std::string wait(std::chrono::milliseconds within = std::chrono::seconds(30)) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, within, [this] { return route_.has_value(); });
        return route_.value_or("(no route within the wait)");
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> route_;
};

// The events the registry emits, awaited by condition.
class Events {
public:
    tsn::shortcuts::EmitFn emitter() {
        return [this](const std::string& name, const tsn::json::Value& payload) {
            std::lock_guard lock(mu_);
            events_.push_back({name, payload});
            taken_.push_back(false);
            cv_.notify_all();
        };
    }
    // The first event not taken yet that matches, within `within`; it is taken.
    std::optional<Event> wait(const std::function<bool(const Event&)>& match,
                              std::chrono::milliseconds within = std::chrono::seconds(30)) {
        std::unique_lock lock(mu_);
        std::optional<Event> found;
        cv_.wait_for(lock, within, [&] {
            for (size_t i = 0; i < events_.size(); ++i)
                if (!taken_[i] && match(events_[i])) {
                    found = events_[i];
                    taken_[i] = true;
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t count(const std::string& name) {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& e : events_) n += e.name == name;
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<bool> taken_;
};

inline auto status(const std::string& sound, const std::string& state) {
    return [sound, state](const Event& e) {
        return e.name == tsn::shortcuts::kShortcutStatusEvent && e.payload["soundId"] == sound &&
               e.payload["state"] == state;
    };
}

inline auto triggered(const std::string& sound) {
    return [sound](const Event& e) { return e.name == "global-shortcut-triggered" && e.payload["soundId"] == sound; };
}

}  // namespace shortcut_test
