#pragma once
// Command dispatch: routes each front-end invocation to the handler of its command.
//
// An area plugs its commands in with one registration function, called while the application is
// set up (before the first invocation); one line in the area's CMake fragment has `AppCore` call
// it (see src/lib/app.cmake):
//
//   void register_log_commands(tsn::lib::Registry& r) {
//       r.add("get_recent_logs", [](tsn::lib::Call&) { return tsn::lib::ok(recent_entries()); });
//       r.add("log_from_webview", [](tsn::lib::Call& call, std::string level, std::string message) {
//           ...
//           return tsn::lib::ok();
//       });
//       r.add("register_global_shortcut",
//             [](tsn::lib::Call& call, tsn::lib::State<ShortcutRegistry> registry, std::string sound_id,
//                std::string shortcut) -> tsn::lib::Reply { ... });
//   }
//
// A handler is `Reply (Call&, states..., arguments...)`: first one `State<T>` per managed state
// that the catalogue lists for the command, then one parameter per argument, in the catalogue's
// order, of the C++ type of its kind (catalogue.hpp): `bool`, `std::string`,
// `std::optional<std::string>`, `float`, `std::uint64_t`, a record type, an enumeration, ... The
// dispatcher takes the states and reads the arguments before the handler runs; the first failure
// rejects the call with its text and the handler does not run:
//   "state not managed for field `{param}` on command `{command}`. ..."
//   "invalid args `{key}` for command `{command}`: {cause}", the cause one of
//     "command {command} missing required key {key}"
//     "command {command} expected a value for key {key} but the IPC call used a bytes payload"
//     the record core's reader texts ("invalid type: integer `1`, expected a boolean", ...).
// `add` throws std::logic_error when the name is not in the catalogue, already has a handler, or
// the parameters do not match the catalogue's states and argument kinds.
//
// "now" commands run on the thread that calls `Dispatcher::invoke` (the main thread); task
// commands run on the runtime's task pool, one task per invocation, concurrently; the long-running
// ones (`CommandSpec::long_running`) on its long-work pool, so they never hold a task worker. A handler
// answers by returning its `Reply`; one that answers later takes the responder with
// `call.take_responder()` and answers from any thread (what it returns is then ignored). An
// exception escaping a handler rejects the call with the exception's text. A command with no
// handler yet reads its arguments as its kinds say and then answers "{command} is not available yet".

#include "lib/catalogue.hpp"
#include "lib/emitter.hpp"
#include "lib/invocation.hpp"
#include "lib/managed_state.hpp"
#include "lib/runtime.hpp"
#include "records/codec.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tsn::lib {

// What every handler reaches through the invocation: the managed states, the front end's events
// and the runtime. Cheap to copy; the three must outlive every task.
class AppHandle {
public:
    AppHandle(ManagedStates& states, Emitter& emitter, Runtime& runtime)
        : states_(&states), emitter_(&emitter), runtime_(&runtime) {}
    ManagedStates& states() const { return *states_; }
    Emitter& emitter() const { return *emitter_; }
    Runtime& runtime() const { return *runtime_; }

private:
    ManagedStates* states_;
    Emitter* emitter_;
    Runtime* runtime_;
};

// One invocation as its handler sees it.
class Call {
public:
    Call(const CommandSpec& spec, AppHandle app, Invocation& invocation) : spec_(&spec), app_(app), inv_(&invocation) {}

    const CommandSpec& spec() const { return *spec_; }
    std::string_view command() const { return spec_->name; }
    const AppHandle& app() const { return app_; }

    // For an answer given later, from any thread. The handler's return value is then ignored.
    Responder take_responder() {
        taken_ = true;
        return inv_->responder;
    }
    bool responder_taken() const { return taken_; }

    const json::Value& arguments() const { return inv_->arguments; }
    bool bytes_payload() const { return inv_->bytes_payload; }
    std::optional<std::vector<std::uint8_t>>& attached_bytes() const { return inv_->attached; }

private:
    const CommandSpec* spec_;
    AppHandle app_;
    Invocation* inv_;
    bool taken_ = false;
};

// The texts of the dispatcher's own failures.
std::string not_found_message(std::string_view name);
std::string state_not_managed_message(std::string_view param, std::string_view command);
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause);
std::string not_available_message(std::string_view command);

namespace detail {

template <class T>
struct is_state : std::false_type {};
template <class T>
struct is_state<State<T>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};

// True when C++ type T reads the argument `a`.
template <class T>
bool fits(const ArgSpec& a) {
    using records::is_enum_def;
    using records::is_record;
    switch (a.kind) {
        case ArgKind::Text: return std::is_same_v<T, std::string>;
        case ArgKind::OptText: return std::is_same_v<T, std::optional<std::string>>;
        case ArgKind::Flag: return std::is_same_v<T, bool>;
        case ArgKind::F32: return std::is_same_v<T, float>;
        case ArgKind::F64: return std::is_same_v<T, double>;
        case ArgKind::OptF32: return std::is_same_v<T, std::optional<float>>;
        case ArgKind::OptF64: return std::is_same_v<T, std::optional<double>>;
        case ArgKind::U32: return std::is_same_v<T, std::uint32_t>;
        case ArgKind::U64: return std::is_same_v<T, std::uint64_t>;
        case ArgKind::OptU64: return std::is_same_v<T, std::optional<std::uint64_t>>;
        case ArgKind::Texts: return std::is_same_v<T, std::vector<std::string>>;
        case ArgKind::Bytes: return std::is_same_v<T, std::vector<std::uint8_t>>;
        case ArgKind::Json: return std::is_same_v<T, json::Value>;
        case ArgKind::Record:
            if constexpr (is_record<T>::value) return records::Record<T>::name == a.type;
            if constexpr (records::is_tagged<T>::value) return records::Tagged<T>::name == a.type;
            return false;
        case ArgKind::OptRecord:
        case ArgKind::Records:
            if constexpr (is_optional<T>::value || requires { typename T::allocator_type; }) {
                using R = typename T::value_type;
                if constexpr (is_record<R>::value) {
                    const bool shape = a.kind == ArgKind::OptRecord ? is_optional<T>::value : !is_optional<T>::value;
                    return shape && records::Record<R>::name == a.type;
                }
            }
            return false;
        case ArgKind::Choice:
            if constexpr (is_enum_def<T>::value) {
                const auto& names = records::Enum<T>::names;
                if (names.size() != a.choices.size()) return false;
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (names[i].second != a.choices[i]) return false;
                return true;
            }
            return false;
    }
    return false;
}

// The argument's value; nullptr when it is absent. Sets `cause` when the call cannot give one.
const json::Value* find_argument(const Call& call, const ArgSpec& a, std::string& cause);
std::string missing_key_cause(std::string_view command, std::string_view key);

template <class T>
bool take_param(Call& call, std::size_t& state_i, std::size_t& arg_i, std::optional<T>& out, Reply& error) {
    if constexpr (is_state<T>::value) {
        using S = typename std::remove_cvref_t<decltype(*std::declval<T>())>;
        const std::string_view param = state_param_name(call.spec().states()[state_i++]);
        auto p = call.app().states().template get<S>();
        if (!p) {
            error = fail(state_not_managed_message(param, call.command()));
            return false;
        }
        out.emplace(std::move(p));
        return true;
    } else {
        const ArgSpec& a = call.spec().args()[arg_i++];
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            if (auto& attached = call.attached_bytes()) {
                out.emplace(std::move(*attached));
                attached.reset();
                return true;
            }
        }
        std::string cause;
        const json::Value* v = find_argument(call, a, cause);
        if (cause.empty()) {
            if (!v) {
                if constexpr (is_optional<T>::value) {
                    out.emplace();
                    return true;
                }
                cause = missing_key_cause(call.command(), a.key);
            } else {
                auto r = records::from_value<T>(*v);
                if (r) {
                    out.emplace(std::move(r.value()));
                    return true;
                }
                cause = r.error();
            }
        }
        error = fail(invalid_args_message(a.key, call.command(), cause));
        return false;
    }
}

using Wrapper = std::function<Reply(Call&)>;

template <class F, class... P>
Wrapper make_wrapper(F f, std::tuple<Call&, P...>*) {
    return [f = std::move(f)](Call& call) -> Reply {
        std::tuple<std::optional<std::remove_cvref_t<P>>...> params;
        Reply error;
        std::size_t state_i = 0, arg_i = 0;
        const bool taken = std::apply(
            [&](auto&... slot) { return (take_param(call, state_i, arg_i, slot, error) && ...); }, params);
        if (!taken) return error;
        return std::apply([&](auto&... slot) -> Reply { return f(call, std::move(*slot)...); }, params);
    };
}

template <class... P>
std::string check_params(const CommandSpec& spec, std::tuple<Call&, P...>*) {
    constexpr std::size_t n_states = (std::size_t{0} + ... + (is_state<std::remove_cvref_t<P>>::value ? 1 : 0));
    constexpr std::size_t n_args = sizeof...(P) - n_states;
    if (n_states != spec.state_count) return "takes " + std::to_string(n_states) + " states, the table lists " +
                                             std::to_string(spec.state_count);
    if (n_args != spec.arg_count)
        return "takes " + std::to_string(n_args) + " arguments, the table lists " + std::to_string(spec.arg_count);
    [[maybe_unused]] std::size_t i = 0, arg_i = 0;
    std::string problem;
    (
        [&] {
            using T = std::remove_cvref_t<P>;
            const std::size_t at = i++;
            if (!problem.empty()) return;
            if constexpr (is_state<T>::value) {
                if (at >= n_states) problem = "states must come before the arguments";
            } else {
                const ArgSpec& a = spec.args()[arg_i++];
                if (!fits<T>(a)) problem = "the parameter for `" + std::string(a.key) + "` is not of its kind";
            }
        }(),
        ...);
    return problem;
}

}  // namespace detail

// Handlers by catalogue name. Filled during set-up, read-only afterwards.
class Registry {
public:
    Registry();

    template <class F>
    void add(std::string_view name, F handler) {
        using Sig = detail::signature<F>;
        static_assert(std::is_same_v<typename Sig::result, Reply>, "a handler returns tsn::lib::Reply");
        const CommandSpec& spec = checked_spec(name);
        const std::string problem = detail::check_params(spec, static_cast<typename Sig::params*>(nullptr));
        if (!problem.empty()) throw std::logic_error("handler of " + std::string(name) + ": " + problem);
        put(spec, detail::make_wrapper(std::move(handler), static_cast<typename Sig::params*>(nullptr)));
    }

    bool has(std::string_view name) const;

    // The wrapper of a command; nullptr while it has no handler.
    const std::shared_ptr<const detail::Wrapper>& wrapper(const CommandSpec& spec) const;

private:
    const CommandSpec& checked_spec(std::string_view name) const;  // throws std::logic_error
    void put(const CommandSpec& spec, detail::Wrapper wrapper);

    std::vector<std::shared_ptr<const detail::Wrapper>> wrappers_;
};

class Dispatcher {
public:
    explicit Dispatcher(AppHandle app) : app_(app) {}

    Registry& registry() { return registry_; }
    const AppHandle& app() const { return app_; }

    // Takes the invocation when its name is in the table and returns true: its handler answers it,
    // at once ("now") or from a task. Returns false and leaves `invocation` untouched otherwise.
    bool invoke(Invocation&& invocation);

    // `invoke`, answering a name that is not in the table with "Command {} not found".
    void dispatch(Invocation invocation);

private:
    AppHandle app_;
    Registry registry_;
};

}  // namespace tsn::lib
