#pragma once
// One call of the front end and its way back.
//
// `Reply` is an answer: resolved with a JSON value or rejected with one, both as compact JSON text.
//   ok()                 resolves with null
//   ok(value)            resolves with anything the record core writes: bool, numbers, strings,
//                        vectors, optionals, json::Value, records (keys in declared order)
//   fail("text")         rejects with the text as a JSON string
//   fail_value(v)        rejects with another JSON value (the account actions' error object)
//
// `Responder` settles the page's pending call exactly once, from any thread: the first
// `answer` wins and later ones return false. Copies share one call. When the last copy goes away
// unanswered, the call is rejected with "The command ended without an answer", so no page
// promise is left pending.
//
// `Invocation` carries the command name exactly as sent, the arguments object and the responder.
// `bytes_payload` marks a call whose body was raw bytes instead of a JSON object. `attached` holds
// bytes sent beside the arguments object, not written into it: they are the command's argument of
// the bytes kind, which the object then must not hold.

#include "records/codec.hpp"
#include "json/json_text.hpp"

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsn::lib {

struct Reply {
    bool ok = true;
    std::string json = "null";  // compact JSON text
};

inline Reply ok() { return {}; }
template <class T>
Reply ok(const T& value) {
    return Reply{true, records::to_text(value)};
}
inline Reply ok(const char* text) { return ok(std::string(text)); }
inline Reply fail(std::string message) {
    std::string out;
    json::append_string(out, message);
    return Reply{false, std::move(out)};
}
inline Reply fail_value(const json::Value& error) { return Reply{false, json::write_compact(error)}; }

class Responder {
public:
    using Sink = std::function<void(Reply)>;

    Responder() = default;  // answers go nowhere
    explicit Responder(Sink sink);

    // Settles the call; false when it was already settled.
    bool answer(Reply reply) const;
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct Invocation {
    std::string command;
    json::Value arguments = json::Value::object();
    bool bytes_payload = false;
    std::optional<std::vector<std::uint8_t>> attached;
    Responder responder;
};

}  // namespace tsn::lib
