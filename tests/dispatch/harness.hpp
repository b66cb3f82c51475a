#pragma once
// A dispatcher with its own runtime and states, and a blocking call helper.
#include "lib/dispatcher.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn::test {

// An emitter that keeps every event it is given.
class RecordingEmitter final : public lib::Emitter {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), std::move(payload));
    }
    // The payloads of one event, in order.
    std::vector<std::string> payloads(const std::string& event) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [name, payload] : events_)
            if (name == event) out.push_back(payload);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Dispatches one call and waits for its answer.
inline lib::Reply call_and_wait(lib::Dispatcher& dispatcher, const std::string& name, const std::string& args = "{}",
                                bool bytes = false, std::optional<std::vector<std::uint8_t>> attached = std::nullopt) {
    auto done = std::make_shared<std::promise<lib::Reply>>();
    auto answer = done->get_future();
    lib::Invocation inv;
    inv.command = name;
    inv.arguments = json::Value::parse(args);
    inv.bytes_payload = bytes;
    inv.attached = std::move(attached);
    inv.responder = lib::Responder([done](lib::Reply r) { done->set_value(std::move(r)); });
    dispatcher.dispatch(std::move(inv));
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return lib::fail("test: no answer in time");
    return answer.get();
}

struct DispatchHarness {
    lib::ManagedStates states;
    lib::NullEmitter emitter;
    lib::Runtime runtime{lib::Runtime::Options{4, 8}};
    lib::Dispatcher dispatcher{lib::AppHandle(states, emitter, runtime)};

    lib::Registry& registry() { return dispatcher.registry(); }

    // Dispatches one call and waits for its answer.
    lib::Reply call(const std::string& name, const std::string& args = "{}", bool bytes = false) {
        return call_and_wait(dispatcher, name, args, bytes);
    }

    // The rejection's text (the JSON string unquoted), or "" when the call resolved.
    std::string error_of(const std::string& name, const std::string& args = "{}", bool bytes = false) {
        const lib::Reply r = call(name, args, bytes);
        if (r.ok) return "";
        const auto v = json::Value::parse(r.json);
        return v.is_string() ? v.get<std::string>() : r.json;
    }
};

}  // namespace tsn::test
