/*
 * Wraps a command sink with a few test commands: a call is compared by name, answered here from
 * the shared setup, or moved on to `next`. Without a `next`, an unknown name is answered with an
 * error.
 */
#include "platform/desktop/selftest_commands.hpp"

#include <thread>

namespace tsn::desktop {

CommandSink selftest_sink(SelftestSetup setup, CommandSink next) {
    // Shared, so that copies of the returned closure use one setup.
    auto s = std::make_shared<SelftestSetup>(std::move(setup));
    return [s, next = std::move(next)](AppCall call) {
        using nlohmann::json;
        const std::string& c = call.command;
        if (c == "selftest_paths") {
            call.answer(true, json_text(json{{"refused", s->refused_path},
                                             {"allowed", s->allowed_path},
                                             {"allowedText", s->allowed_text},
                                             {"clipboard", s->clipboard},
                                             {"clickLinks", s->click_links}}));
        } else if (c == "selftest_echo") {
            call.answer(true, json_text(call.args.value("value", json())));
        } else if (c == "selftest_emit") {
            int count = call.args.value("count", 1);
            // Joined before the answer, so every `emit` call has returned by then; the calling
            // thread waits meanwhile.
            std::thread([s, count] {
                for (int i = 0; i < count; ++i) s->emit("selftest-ping", json_text(json{{"n", i}}));
            }).join();
            call.answer(true, "null");
        } else if (c == "selftest_fail") {
            call.answer(false, json_string("selftest failure"));
        } else if (c == "selftest_report") {
            if (s->on_report) s->on_report(call.args);
            call.answer(true, "null");
        } else if (next) {
            // `c` refers into `call` and must not be used after this move.
            next(std::move(call));
        } else {
            call.answer(false, json_string(c + " is not available"));
        }
    };
}

}  // namespace tsn::desktop
