/*
 * Finds the command of each invocation, runs its handler on the calling thread or on a runtime
 * pool, and turns failures into error replies. Registry keeps one slot per catalogue row; invoke
 * picks the slot and passes it to run, which checks attached bytes, calls the wrapper and sends
 * its reply unless the handler took the responder. When the slot is empty, not_available judges
 * the arguments by kind alone. Registration has to end before the first invocation, as the slots
 * are read without a lock.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>

#include "records/node.hpp"

namespace tsn::lib {

std::string not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string state_not_managed_message(std::string_view param, std::string_view command) {
    return "state not managed for field `" + std::string(param) + "` on command `" + std::string(command) +
           "`. Register the state with `ManagedStates::manage` before using this command";
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

std::string not_available_message(std::string_view command) {
    return std::string(command) + " is not available yet";
}

namespace detail {

// Callers must test cause before the pointer: nullptr with an empty cause means an absent key,
// while a bytes payload sets the cause and so fails even an optional argument. A key given as null
// is present, and the pointer leads to that null.
const json::Value* find_argument(const Call& call, const ArgSpec& a, std::string& cause) {
    if (call.bytes_payload()) {
        cause = "command " + std::string(call.command()) + " expected a value for key " + std::string(a.key) +
                " but the IPC call used a bytes payload";
        return nullptr;
    }
    const json::Value& args = call.arguments();
    // Arguments that are not an object count as having no keys, so a required one gives the
    // missing key text.
    if (!args.is_object()) return nullptr;
    auto it = args.find(a.key);
    return it == args.end() ? nullptr : &*it;
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace detail

namespace {

using records::Kind;
using records::Node;

std::string invalid_type(const Node& n, std::string_view expected) {
    return "invalid type: " + n.unexpected() + ", expected " + std::string(expected);
}

template <class T>
std::string reader_cause(const json::Value& v) {
    auto r = records::from_value<T>(v);
    return r ? std::string() : r.error();
}

// A record's JSON form: an object, or the array form the record core also reads.
std::string record_shape_cause(const json::Value& v, std::string_view type) {
    // Only the outer shape is checked, since the record's C++ type is not known here; wrong fields
    // pass.
    const Node n(v);
    if (n.kind() == Kind::Object || n.kind() == Kind::Array) return {};
    return invalid_type(n, "struct " + std::string(type));
}

// Accepts a name as a string or as the single key of an object whose value is null. With
// kConflictChoices, "cloud" and {"cloud": null} both pass, while {"cloud": 1} fails with "expected
// unit".
std::string choice_cause(const json::Value& v, const ArgSpec& a) {
    const Node n(v);
    std::string_view name;
    if (n.kind() == Kind::String) {
        name = n.str();
    } else if (n.kind() == Kind::Object) {
        // Has to come before members[0] is read, since an empty object has no first member.
        if (n.size() != 1) return "invalid value: " + n.unexpected() + ", expected map with a single key";
        const auto members = n.members();
        if (members[0].second.kind() != Kind::Null) return invalid_type(members[0].second, "unit");
        name = members[0].first;
    } else {
        return invalid_type(n, "string or map");
    }
    for (auto c : a.choices)
        if (c == name) return {};
    return "unknown variant `" + std::string(name) + "`, expected " +
           records::detail::expected_names(a.choices.data(), a.choices.size());
}

// The reader's cause for a value of the argument's kind, read without the handler's own type.
std::string kind_cause(const json::Value& v, const ArgSpec& a) {
    switch (a.kind) {
        case ArgKind::Text: return reader_cause<std::string>(v);
        case ArgKind::OptText: return reader_cause<std::optional<std::string>>(v);
        case ArgKind::Flag: return reader_cause<bool>(v);
        case ArgKind::F32: return reader_cause<float>(v);
        case ArgKind::F64: return reader_cause<double>(v);
        case ArgKind::OptF32: return reader_cause<std::optional<float>>(v);
        case ArgKind::OptF64: return reader_cause<std::optional<double>>(v);
        case ArgKind::U32: return reader_cause<std::uint32_t>(v);
        case ArgKind::U64: return reader_cause<std::uint64_t>(v);
        case ArgKind::OptU64: return reader_cause<std::optional<std::uint64_t>>(v);
        case ArgKind::Texts: return reader_cause<std::vector<std::string>>(v);
        case ArgKind::Bytes: return reader_cause<std::vector<std::uint8_t>>(v);
        case ArgKind::Json: return {};
        case ArgKind::Record: return record_shape_cause(v, a.type);
        case ArgKind::OptRecord: return v.is_null() ? std::string() : record_shape_cause(v, a.type);
        case ArgKind::Records: {
            if (!v.is_array()) return invalid_type(Node(v), "a sequence");
            for (const auto& item : v)
                if (auto c = record_shape_cause(item, a.type); !c.empty()) return c;
            return {};
        }
        case ArgKind::Choice: return choice_cause(v, a);
    }
    return {};
}

// A command with no handler yet: its arguments are still read as the table says.
Reply not_available(Call& call) {
    for (const ArgSpec& a : call.spec().args()) {
        if (a.kind == ArgKind::Bytes && call.attached_bytes()) continue;
        std::string cause;
        const json::Value* v = detail::find_argument(call, a, cause);
        if (cause.empty()) {
            if (!v) {
                // Only the optional kinds may be left out. A Json argument may be null, but its
                // key must be there.
                if (a.optional()) continue;
                cause = detail::missing_key_cause(call.command(), a.key);
            } else {
                cause = kind_cause(*v, a);
                if (cause.empty()) continue;
            }
        }
        return fail(invalid_args_message(a.key, call.command(), cause));
    }
    return fail(not_available_message(call.command()));
}

void run(const CommandSpec& spec, const AppHandle& app, const std::shared_ptr<const detail::Wrapper>& wrapper,
         Invocation& invocation) {
    Call call(spec, app, invocation);
    if (invocation.attached) {
        // Attached bytes stand for the one argument of the bytes kind, given no other way.
        const auto& args = spec.args();
        // When the command has no argument of this kind, there is no key to name, so the error
        // text below uses the word bytes instead.
        auto bytes = std::find_if(args.begin(), args.end(), [](const ArgSpec& a) { return a.kind == ArgKind::Bytes; });
        std::string cause;
        if (bytes == args.end()) cause = "command " + std::string(spec.name) + " takes no bytes";
        else if (invocation.arguments.is_object() && invocation.arguments.contains(bytes->key))
            cause = "the bytes came both attached and in the arguments";
        if (!cause.empty()) {
            invocation.responder.answer(
                fail(invalid_args_message(bytes == args.end() ? "bytes" : bytes->key, spec.name, cause)));
            return;
        }
    }
    Reply reply;
    // Exceptions stop here, so the front end still gets an answer and nothing unwinds into the
    // thread that ran the handler.
    try {
        reply = wrapper ? (*wrapper)(call) : not_available(call);
    } catch (const std::exception& e) {
        invocation.responder.answer(fail(e.what()));
        return;
    } catch (...) {
        invocation.responder.answer(fail("The command failed with an unknown error"));
        return;
    }
    // Once the responder is taken, the handler's own code answers, so sending this reply too would
    // answer twice.
    if (!call.responder_taken()) invocation.responder.answer(std::move(reply));
}

}  // namespace

// One empty slot per row, at the position command_index gives. The vector keeps this size, so
// references returned by wrapper() stay valid.
Registry::Registry() : wrappers_(catalogue().size()) {}

// Has to run before put, which overwrites its slot without asking. A misspelt name or a second
// handler stops set-up here.
const CommandSpec& Registry::checked_spec(std::string_view name) const {
    const CommandSpec* spec = find_command(name);
    if (!spec) throw std::logic_error("no command named " + std::string(name) + " in the catalogue");
    if (wrappers_[command_index(*spec)]) throw std::logic_error(std::string(name) + " already has a handler");
    return *spec;
}

// Shared ownership lets each queued task hold on to the handler without copying the function.
void Registry::put(const CommandSpec& spec, detail::Wrapper wrapper) {
    wrappers_[command_index(spec)] = std::make_shared<const detail::Wrapper>(std::move(wrapper));
}

bool Registry::has(std::string_view name) const {
    const CommandSpec* spec = find_command(name);
    return spec && wrappers_[command_index(*spec)];
}

const std::shared_ptr<const detail::Wrapper>& Registry::wrapper(const CommandSpec& spec) const {
    return wrappers_[command_index(spec)];
}

bool Dispatcher::invoke(Invocation&& invocation) {
    const CommandSpec* spec = find_command(invocation.command);
    if (!spec) return false;
    const auto& wrapper = registry_.wrapper(*spec);
    if (spec->mode == Mode::Now) {
        Invocation inv = std::move(invocation);
        run(*spec, app_, wrapper, inv);
    } else {
        // The task owns the invocation and a share of the wrapper, and spec points into the static
        // table, so nothing refers back to the caller. It is mutable because the handler's wrapper
        // may move the attached bytes out.
        auto task = [spec, app = app_, wrapper, inv = std::move(invocation)]() mutable { run(*spec, app, wrapper, inv); };
        if (spec->long_running) {
            app_.runtime().spawn_long(std::move(task));
        } else {
            app_.runtime().spawn(std::move(task));
        }
    }
    return true;
}

void Dispatcher::dispatch(Invocation invocation) {
    // std::move is only a cast here, and invoke moves nothing before the name is found, so after
    // false the command and responder are still intact.
    if (!invoke(std::move(invocation))) invocation.responder.answer(fail(not_found_message(invocation.command)));
}

}  // namespace tsn::lib
