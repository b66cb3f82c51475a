/*
 * Holds the signed-in session in plain members that a test can preset, inspect or make fail. Both
 * classes implement the interfaces the auth code stores through, and tests install a shared pair
 * of them as the session backing. A mutex guards each overridden method but not a test's direct
 * access to the public members, so that access needs a moment when no call runs on another thread.
 */
#pragma once
// In-memory stand-ins for "auth.json" and the credential store.

#include "application/auth/token_store.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace auth_test {

using tsn::auth::Error;
using tsn::auth::Result;

class MemoryAuthStore final : public tsn::auth::AuthStore {
public:
    std::optional<tsn::json::Value> value;
    // Counts successful sets and removals alike; a call that fails leaves it as it was.
    int writes = 0;
    Error get_error, set_error, remove_error;  // set: that call fails with the text, changing nothing

    Result<std::optional<tsn::json::Value>> get() override {
        std::lock_guard lock(mu_);
        if (get_error) return Result<std::optional<tsn::json::Value>>::failure(*get_error);
        return value;
    }
    Error set(const tsn::json::Value& v) override {
        std::lock_guard lock(mu_);
        if (set_error) return set_error;
        value = v;
        ++writes;
        return std::nullopt;
    }
    Error remove() override {
        std::lock_guard lock(mu_);
        if (remove_error) return remove_error;
        value.reset();
        ++writes;
        return std::nullopt;
    }

private:
    std::mutex mu_;
};

class MemoryKeychain final : public tsn::auth::Keychain {
public:
    // Broken fails all three calls. Forgetful accepts a set and keeps the text, yet get answers
    // that nothing is stored.
    enum class Mode { Working, Broken, Forgetful };
    std::optional<std::string> text;
    Mode mode = Mode::Working;
    int writes = 0;

    Result<std::optional<std::string>> get() override {
        std::lock_guard lock(mu_);
        if (mode == Mode::Broken) return Result<std::optional<std::string>>::failure("no secret service");
        if (mode == Mode::Forgetful) return std::optional<std::string>();
        return text;
    }
    Error set(const std::string& t) override {
        std::lock_guard lock(mu_);
        if (mode == Mode::Broken) return std::string("no secret service");
        text = t;
        ++writes;
        return std::nullopt;
    }
    // Unlike the removal in MemoryAuthStore, this one is not counted in writes.
    Error remove() override {
        std::lock_guard lock(mu_);
        if (mode == Mode::Broken) return std::string("no secret service");
        text.reset();
        return std::nullopt;
    }

private:
    std::mutex mu_;
};

inline tsn::auth::AuthSession sample_session(std::int64_t id = 7, std::string access = "a1", std::string refresh = "r1") {
    return {std::move(access), std::move(refresh), {id, "ada@example.com", "Ada", "L", "https://img/a.png"}};
}

}  // namespace auth_test
