#pragma once
// The fixed table of the commands that the front end can invoke: for each, its name, whether it
// answers at once on the dispatching thread (`Mode::Now`) or runs as a task, whether that task
// may wait long (on a tool, the network, a person or a big file), the managed states it takes and
// the arguments it reads, in the handler's parameter order (states first).
//
// Names are matched byte for byte (no case folding, no trimming). The table is fixed at build
// time; areas attach handlers to its names through `Registry` (dispatcher.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tsn::lib {

enum class Mode : std::uint8_t { Now, Task };

// The kinds of argument, each read by one C++ type (see `Registry::add`).
enum class ArgKind : std::uint8_t {
    Text,       // std::string
    OptText,    // std::optional<std::string>
    Flag,       // bool
    F32,        // float
    F64,        // double
    OptF32,     // std::optional<float>
    OptF64,     // std::optional<double>
    U32,        // std::uint32_t
    U64,        // std::uint64_t
    OptU64,     // std::optional<std::uint64_t>
    Texts,      // std::vector<std::string>
    Bytes,      // std::vector<std::uint8_t>
    Json,       // json::Value, taken as it comes (null included)
    Records,    // std::vector<R>, R a record named by `type`
    Record,     // R
    OptRecord,  // std::optional<R>
    Choice,     // an enumeration whose names are `choices`
};

// Managed states by the parameter name under which handlers take them.
enum class StateKind : std::uint8_t {
    App,          // "state":     AppState
    Shortcuts,    // "registry":  ShortcutRegistry
    SyncRuntime,  // "runtime":   SyncRuntime
    Downloads,    // "downloads": DownloadRegistry
    Resolver,     // "resolver":  StreamResolver
};

std::string_view state_param_name(StateKind kind);

struct ArgSpec {
    std::string_view key;
    ArgKind kind = ArgKind::Json;
    std::string_view type;                      // record name for Records, Record, OptRecord
    std::span<const std::string_view> choices;  // names of a Choice
    std::string_view fallback;                  // the handler's default for an absent optional, as text

    bool optional() const {
        return kind == ArgKind::OptText || kind == ArgKind::OptF32 || kind == ArgKind::OptF64 ||
               kind == ArgKind::OptU64 || kind == ArgKind::OptRecord;
    }
};

struct CommandSpec {
    static constexpr std::size_t kMaxStates = 3;
    static constexpr std::size_t kMaxArgs = 7;

    std::string_view name;
    Mode mode = Mode::Task;
    bool long_running = false;  // a task that runs on the runtime's long-work pool
    std::array<StateKind, kMaxStates> state_slots{};
    std::uint8_t state_count = 0;
    std::array<ArgSpec, kMaxArgs> arg_slots{};
    std::uint8_t arg_count = 0;

    std::span<const StateKind> states() const { return {state_slots.data(), state_count}; }
    std::span<const ArgSpec> args() const { return {arg_slots.data(), arg_count}; }
};

// Every command, in the order of the table.
std::span<const CommandSpec> catalogue();

// The command of that exact name, or nullptr. Allocates nothing.
const CommandSpec* find_command(std::string_view name);

// Position of a command in `catalogue()`.
std::size_t command_index(const CommandSpec& spec);

}  // namespace tsn::lib
