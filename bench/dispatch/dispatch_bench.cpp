// Dispatch cost: a name that is not in the table, and a "now" getter answered on the calling thread.
#include "lib/dispatcher.hpp"

#include <benchmark/benchmark.h>

namespace tl = tsn::lib;

namespace {

struct Setup {
    tl::ManagedStates states;
    tl::NullEmitter emitter;
    tl::Runtime runtime{tl::Runtime::Options{2, 2}};
    tl::Dispatcher dispatcher{tl::AppHandle(states, emitter, runtime)};
    Setup() {
        dispatcher.registry().add("get_debug_mode", [](tl::Call&) { return tl::ok(false); });
    }
};

void UnknownName(benchmark::State& st) {
    Setup s;
    tl::Invocation inv;
    inv.command = "sync_get_stat";  // one letter short: same length group as real names
    for (auto _ : st) benchmark::DoNotOptimize(s.dispatcher.invoke(std::move(inv)));  // not taken when not found
}
BENCHMARK(UnknownName);

void NowGetter(benchmark::State& st) {
    Setup s;
    std::size_t answered = 0;
    for (auto _ : st) {
        tl::Invocation inv;
        inv.command = "get_debug_mode";
        inv.responder = tl::Responder([&answered](tl::Reply r) { answered += r.json.size(); });
        s.dispatcher.invoke(std::move(inv));
    }
    benchmark::DoNotOptimize(answered);
}
BENCHMARK(NowGetter);

void FindEveryName(benchmark::State& st) {
    const auto all = tl::catalogue();
    for (auto _ : st)
        for (const auto& c : all) benchmark::DoNotOptimize(tl::find_command(c.name));
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * all.size()));
}
BENCHMARK(FindEveryName);

}  // namespace
