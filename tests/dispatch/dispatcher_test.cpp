// Name matching, state and argument taking, the two modes and the answering rules.
#include "harness.hpp"

#include "records/modes.hpp"
#include "records/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace tl = tsn::lib;
namespace tr = tsn::records;
using tsn::json::Value;

namespace {

// The id comes back as "state":7 in the `play_sound` answers, which shows that the handler
// received the managed object.
struct FakeAppState {
    int id = 7;
};
struct FakeSyncRuntime {};

// A harness whose handlers send back what they were given, so the JSON of an answer shows how each
// argument was converted. Every handler must match its row in the catalogue, or `add` throws and
// the fixture cannot be built.
struct Echo : tsn::test::DispatchHarness {
    Echo() {
        auto& r = registry();
        r.add("set_debug_mode", [](tl::Call&, bool enabled) { return tl::ok(enabled); });
        r.add("get_debug_mode", [](tl::Call&) { return tl::ok(false); });
        // Parameters follow the call object in table order: states first, then the arguments. They
        // are bound by position, so two neighbours of the same type, such as `id` and `path`,
        // could be swapped here without `add` being able to tell.
        r.add("play_sound", [](tl::Call&, tl::State<FakeAppState> s, std::string id, std::string path,
                               std::optional<float> volume, std::optional<float> speed,
                               std::optional<std::uint64_t> generation, std::optional<double> trim_start,
                               std::optional<double> trim_end) {
            // A `Value` object is written with its keys sorted, so the expected texts start with
            // "generation" although "state" is set first here.
            Value v = {{"state", s->id}, {"id", id}, {"path", path}};
            // An empty `Value` prints as null. A key that was left out and a key sent as null both
            // arrive as an empty optional, so they look the same in the answer.
            v["volume"] = volume ? Value(*volume) : Value();
            v["speed"] = speed ? Value(*speed) : Value();
            v["generation"] = generation ? Value(*generation) : Value();
            v["trim"] = trim_start ? Value(*trim_start) : Value();
            v["trimEnd"] = trim_end ? Value(*trim_end) : Value();
            return tl::ok(v);
        });
        r.add("get_waveform",
              [](tl::Call&, tl::State<FakeAppState>, std::string, std::uint32_t buckets) { return tl::ok(buckets); });
        r.add("set_noise_suppression", [](tl::Call&, tl::State<FakeAppState>, tr::NoiseSuppression mode) {
            return tl::ok(std::string(tr::noise_suppression_name(mode)));
        });
        r.add("set_voice_processing", [](tl::Call&, tl::State<FakeAppState>, tr::VoiceProcessingDto p) {
            return tl::ok(p.low_cut);
        });
        // A `Value` parameter takes the JSON as it stands, null included; only a missing key is
        // refused.
        r.add("save_soundboard", [](tl::Call&, Value pads) { return tl::ok(pads); });
        r.add("log_from_webview", [](tl::Call&, const std::string& level, const std::string& message) {
            return tl::ok(level + ":" + message);
        });
        // The optional goes back unchanged, so "null" in the answer means that the handler saw no
        // id.
        r.add("set_input_device", [](tl::Call&, tl::State<FakeAppState>, std::optional<std::string> id) {
            return tl::ok(id);
        });
        r.add("sync_get_state", [](tl::Call&, tl::State<FakeSyncRuntime>) { return tl::ok("running"); });
        // Only this state is managed. `FakeSyncRuntime` is left out on purpose, so that
        // `sync_get_state` has a handler but lacks its state until a test adds it.
        states.manage(std::make_shared<FakeAppState>());
    }
};

struct Case {
    const char* command;
    const char* args;
    const char* expected;  // the resolved JSON, or the rejection's text when `rejected`
    bool rejected;
};

}  // namespace

// For a name outside the table `invoke` returns false and leaves the invocation whole, so the
// caller can still use it. Matching is exact: another case, a trailing space or a missing last
// letter all count as unknown.
TEST(Dispatch, UnknownNamesAreLeftToTheCaller) {
    Echo h;
    for (const char* name : {"Set_debug_mode", "set_debug_mode ", "set_debug_mod", "nosuch_command"}) {
        tl::Invocation inv;
        inv.command = name;
        EXPECT_FALSE(h.dispatcher.invoke(std::move(inv)));
        // Reading `inv` after `std::move` is intended here: the move is only an offer, and a
        // refused invocation must keep its contents.
        EXPECT_EQ(inv.command, name);  // not taken
        EXPECT_EQ(h.error_of(name), std::string("Command ") + name + " not found");
    }
}

TEST(Dispatch, ReadsArgumentsByKindWithTheReadersTexts) {
    // The rows sit at the edges of each kind. Keys are case-sensitive, extra keys are ignored, and
    // an array in place of the object counts as having no keys. Numbers are not coerced to
    // booleans. For u32, 4294967296 is one above the largest value, 4294967295, and is reported as
    // an invalid value, while 1.5 is an invalid type. A `trimStart` of 1 comes back as 1.0 because
    // it passes through a double.
    const Case cases[] = {
        {"set_debug_mode", R"({"enabled":true,"unused":1})", "true", false},
        {"set_debug_mode", R"({"enabled":1})",
         "invalid args `enabled` for command `set_debug_mode`: invalid type: integer `1`, expected a boolean", true},
        {"set_debug_mode", R"({"enabled":null})",
         "invalid args `enabled` for command `set_debug_mode`: invalid type: null, expected a boolean", true},
        {"set_debug_mode", R"({"Enabled":true})",
         "invalid args `enabled` for command `set_debug_mode`: command set_debug_mode missing required key enabled",
         true},
        {"set_debug_mode", "[]",
         "invalid args `enabled` for command `set_debug_mode`: command set_debug_mode missing required key enabled",
         true},
        {"play_sound", R"({"id":"a","path":"p"})",
         R"({"generation":null,"id":"a","path":"p","speed":null,"state":7,"trim":null,"trimEnd":null,"volume":null})",
         false},
        {"play_sound", R"({"id":"a","path":"p","volume":null,"generation":3,"trimStart":1,"trimEnd":2.5})",
         R"({"generation":3,"id":"a","path":"p","speed":null,"state":7,"trim":1.0,"trimEnd":2.5,"volume":null})", false},
        {"play_sound", R"({"id":"a","path":"p","volume":"loud"})",
         "invalid args `volume` for command `play_sound`: invalid type: string \"loud\", expected f32", true},
        {"play_sound", R"({"id":"a","path":"p","generation":-1})",
         "invalid args `generation` for command `play_sound`: invalid value: integer `-1`, expected u64", true},
        {"get_waveform", R"({"path":"p","buckets":64})", "64", false},
        {"get_waveform", R"({"path":"p","buckets":1.5})",
         "invalid args `buckets` for command `get_waveform`: invalid type: floating point `1.5`, expected u32", true},
        {"get_waveform", R"({"path":"p","buckets":-1})",
         "invalid args `buckets` for command `get_waveform`: invalid value: integer `-1`, expected u32", true},
        {"get_waveform", R"({"path":"p","buckets":4294967296})",
         "invalid args `buckets` for command `get_waveform`: invalid value: integer `4294967296`, expected u32", true},
        {"set_noise_suppression", R"({"mode":"strong"})", R"("strong")", false},
        {"set_noise_suppression", R"({"mode":"Strong"})",
         "invalid args `mode` for command `set_noise_suppression`: unknown variant `Strong`, expected one of `off`, "
         "`standard`, `strong`, `advanced`, `maximum`",
         true},
        {"set_voice_processing", R"({"processing":{"low_cut":true}})",
         "invalid args `processing` for command `set_voice_processing`: missing field `echo_cancellation`", true},
        {"set_voice_processing",
         R"({"processing":{"echo_cancellation":false,"low_cut":true,"voice_enhancement":"off","ducking_db":0}})",
         "true", false},
        {"save_soundboard", R"({"pads":null})", "null", false},
        {"save_soundboard", R"({"pads":{"sounds":{}}})", R"({"sounds":{}})", false},
        {"save_soundboard", "{}",
         "invalid args `pads` for command `save_soundboard`: command save_soundboard missing required key pads", true},
        // The first failing argument ends the call.
        {"log_from_webview", R"({"message":2})",
         "invalid args `level` for command `log_from_webview`: command log_from_webview missing required key level",
         true},
        {"log_from_webview", R"({"level":"info","message":2})",
         "invalid args `message` for command `log_from_webview`: invalid type: integer `2`, expected a string", true},
        {"set_input_device", R"({"deviceId":null})", "null", false},
        {"set_input_device", "{}", "null", false},
        {"set_input_device", R"({"deviceId":5})",
         "invalid args `deviceId` for command `set_input_device`: invalid type: integer `5`, expected a string", true},
    };
    // One fixture serves all rows, which works because the handlers keep nothing between calls.
    Echo h;
    for (const auto& c : cases) {
        const tl::Reply r = h.call(c.command, c.args);
        EXPECT_EQ(r.ok, !c.rejected) << c.command << " " << c.args << " -> " << r.json;
        // A rejected row is sent a second time, since `error_of` gives the plain message whereas
        // `r.json` holds it as a quoted JSON string.
        if (c.rejected)
            EXPECT_EQ(h.error_of(c.command, c.args), c.expected) << c.args;
        else
            EXPECT_EQ(r.json, c.expected) << c.command << " " << c.args;
    }
}

// The last parameter marks the payload as raw bytes instead of JSON. The failure arises only when
// an argument is looked up, so `get_debug_mode`, which takes none, still answers.
TEST(Dispatch, BytesPayloadFailsOnTheFirstArgumentOnly) {
    Echo h;
    EXPECT_EQ(h.error_of("set_debug_mode", "{}", true),
              "invalid args `enabled` for command `set_debug_mode`: command set_debug_mode expected a value for key "
              "enabled but the IPC call used a bytes payload");
    EXPECT_EQ(h.call("get_debug_mode", "{}", true).json, "false");
}

// The same call is made before and after the state is managed. The lookup happens per call, so a
// state added after the handler was registered is found.
TEST(Dispatch, StatesAreTakenBeforeArgumentsAndNamedWhenMissing) {
    Echo h;
    const std::string expected = "state not managed for field `runtime` on command `sync_get_state`";
    // Compares only the start of the message, so any text after the command name is not pinned
    // down.
    EXPECT_EQ(h.error_of("sync_get_state").substr(0, expected.size()), expected);
    h.states.manage(std::make_shared<FakeSyncRuntime>());
    EXPECT_EQ(h.call("sync_get_state").json, R"("running")");
    // A second object of a type already held is refused with false instead of replacing the first,
    // so handlers keep seeing the same state.
    EXPECT_FALSE(h.states.manage(std::make_shared<FakeSyncRuntime>()));  // the first one stays
}

// The catalogue alone is enough to check arguments: bad ones get the usual rejection, and only a
// call that passes reaches the "not available yet" answer. States play no part without a handler:
// `web_preview_play` lists three, `Echo` manages one, and the rejection is still about
// `downloadId`.
TEST(Dispatch, CommandsWithoutHandlerReadArgumentsThenSayNotAvailable) {
    Echo h;
    struct Rejection {
        const char* command;
        const char* args;
        const char* expected;
    };
    // Details the rows fix: 256 is one above the largest u8, and a bad list element is reported
    // under the name of the whole argument. In `entries` the empty object passes and the 3 is what
    // gets refused. Null is accepted for both arguments of `sync_create_profile`.
    const Rejection cases[] = {
        {"set_mic_monitoring", R"({"enabled":1})",
         "invalid args `enabled` for command `set_mic_monitoring`: invalid type: integer `1`, expected a boolean"},
        {"set_mic_monitoring", R"({"enabled":true})", "set_mic_monitoring is not available yet"},
        {"sync_resolve_conflict", R"({"kind":"sound","key":"k","choice":"mine"})",
         "invalid args `choice` for command `sync_resolve_conflict`: unknown variant `mine`, expected `this_machine` "
         "or `cloud`"},
        {"save_settings", R"({"settings":true})",
         "invalid args `settings` for command `save_settings`: invalid type: boolean `true`, expected struct "
         "AppSettingsDto"},
        {"log_batch_from_webview", R"({"entries":[{},3]})",
         "invalid args `entries` for command `log_batch_from_webview`: invalid type: integer `3`, expected struct "
         "WebviewLogEntry"},
        {"sync_create_profile", R"({"name":null,"copy":null})", "sync_create_profile is not available yet"},
        {"save_pad_image", R"({"padId":"p","imageData":[1,256],"extension":"png"})",
         "invalid args `imageData` for command `save_pad_image`: invalid value: integer `256`, expected u8"},
        {"web_preview_play", R"({"videoId":"v","deviceName":"d","padId":"p"})",
         "invalid args `downloadId` for command `web_preview_play`: command web_preview_play missing required key "
         "downloadId"},
        {"get_sounds_dir", "{}", "get_sounds_dir is not available yet"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.error_of(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// Bytes attached beside the arguments stand for the command's argument of the bytes kind.
TEST(Dispatch, AttachedBytesFillTheBytesArgument) {
    tsn::test::DispatchHarness h;
    std::vector<std::uint8_t> got;
    // The byte vector stands where the table has `imageData`, between `padId` and `extension`.
    // Capturing `got` by reference works because `call_and_wait` returns only after the answer, so
    // the write is done before the test reads it.
    h.registry().add("save_pad_image", [&](tl::Call&, std::string, std::vector<std::uint8_t> data, std::string) {
        got = std::move(data);
        return tl::ok();
    });
    // Gives an empty string on success and the raw JSON on rejection, which is why the expected
    // messages below carry their own quotes.
    const auto attached = [&](const char* command, const char* args) {
        const tl::Reply r = tsn::test::call_and_wait(h.dispatcher, command, args, false, std::vector<std::uint8_t>{1, 2, 255});
        return r.ok ? std::string() : r.json;
    };
    // The arguments have no `imageData` key, yet the call succeeds, because the attached bytes
    // take its place.
    EXPECT_EQ(attached("save_pad_image", R"({"padId":"p","extension":"png"})"), "");
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 255}));
    // Neither source wins when both are present; the call is rejected.
    EXPECT_EQ(attached("save_pad_image", R"({"padId":"p","imageData":[1],"extension":"png"})"),
              R"("invalid args `imageData` for command `save_pad_image`: the bytes came both attached and in the arguments")");
    // `get_sounds_dir` has no handler here, so this also shows that surplus bytes are refused
    // before the "not available yet" answer.
    EXPECT_EQ(attached("get_sounds_dir", "{}"), R"("invalid args `bytes` for command `get_sounds_dir`: command get_sounds_dir takes no bytes")");
}

// A `Now` handler runs inside the call on the caller's own thread, so it must be quick; a `Task`
// handler runs on another thread, so what it shares with the caller needs synchronising.
TEST(Dispatch, NowRunsOnTheCallingThreadAndTasksOnThePool) {
    tsn::test::DispatchHarness h;
    // Atomic because the task handler writes its id from a different thread than the one reading
    // it.
    std::atomic<std::thread::id> now_thread, task_thread;
    h.registry().add("get_install_id", [&](tl::Call&) {
        now_thread = std::this_thread::get_id();
        return tl::ok();
    });
    h.registry().add("store_get_health", [&](tl::Call&) {
        task_thread = std::this_thread::get_id();
        return tl::ok();
    });
    h.call("get_install_id");
    h.call("store_get_health");
    EXPECT_EQ(now_thread.load(), std::this_thread::get_id());
    EXPECT_NE(task_thread.load(), std::this_thread::get_id());
}

// Each handler waits at the barrier until the other has arrived. If tasks ran one after another,
// the first would wait for good, so a break of this rule shows as a hang and not as a failed
// check.
TEST(Dispatch, TwoInvocationsOfOneTaskRunAtOnce) {
    tsn::test::DispatchHarness h;
    std::barrier both(2);
    h.registry().add("hash_file", [&](tl::Call&, std::string path) {
        both.arrive_and_wait();  // returns only when the other invocation runs too
        return tl::ok(path);
    });
    // Needs a thread of its own, since `call` waits for the answer and the second invocation could
    // not start otherwise.
    std::thread other([&] { EXPECT_EQ(h.call("hash_file", R"({"path":"a"})").json, R"("a")"); });
    EXPECT_EQ(h.call("hash_file", R"({"path":"b"})").json, R"("b")");
    // Joined before the barrier and the harness go out of scope; destroying a thread that is still
    // joinable would end the process.
    other.join();
}

TEST(Dispatch, EscapingExceptionsBecomeRejections) {
    tsn::test::DispatchHarness h;
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    h.registry().add("get_app_environment", [](tl::Call&) -> tl::Reply { throw std::runtime_error("boom now"); });
    h.registry().add("load_soundboard", [](tl::Call&) -> tl::Reply { throw std::runtime_error("boom task"); });
    // An int has no `what()` to pass on, so the rejection falls back to a fixed text.
    h.registry().add("load_folders", [](tl::Call&) -> tl::Reply { throw 42; });
    EXPECT_EQ(h.error_of("get_app_environment"), "boom now");
    EXPECT_EQ(h.error_of("load_soundboard"), "boom task");
    EXPECT_EQ(h.error_of("load_folders"), "The command failed with an unknown error");
}

// Taking the responder moves the duty to answer from the handler's return value to whoever holds
// the responder, on whichever thread that is. The handler may return long before the answer comes,
// and the caller goes on waiting.
TEST(Dispatch, ALaterAnswerComesOnceFromAnyThread) {
    tsn::test::DispatchHarness h;
    std::promise<tl::Responder> handed_over;
    h.registry().add("check_for_update", [&](tl::Call& call) {
        // Once the responder is taken, the returned reply is dropped; this failure must not reach
        // the caller.
        handed_over.set_value(call.take_responder());
        return tl::fail("ignored");
    });
    // Started before the call, because the call blocks until this thread answers. The thread in
    // turn waits on the future until the handler has handed the responder over.
    std::thread answering([&] {
        tl::Responder r = handed_over.get_future().get();
        EXPECT_TRUE(r.answer(tl::ok(std::string("later"))));
        // Only the first answer counts. Later ones return false and change nothing, so the caller
        // still gets "later".
        EXPECT_FALSE(r.answer(tl::fail("again")));
        EXPECT_TRUE(r.answered());
    });
    EXPECT_EQ(h.call("check_for_update").json, R"("later")");
    answering.join();
}

TEST(Dispatch, AResponderDroppedUnansweredRejects) {
    tsn::test::DispatchHarness h;
    h.registry().add("install_update", [](tl::Call& call) {
        (void)call.take_responder();  // taken and forgotten
        // This success does not count, since the responder was taken. The discarded responder was
        // destroyed unanswered, and that is what rejects the call, so a caller is not left waiting
        // when a handler forgets to answer.
        return tl::ok();
    });
    EXPECT_EQ(h.error_of("install_update"), "The command ended without an answer");
}

// A record writes its fields in declared order, here `echo_cancellation` before `ducking_db`,
// unlike a `Value`, whose keys are sorted. The first answer is a default record, so the test also
// fixes the default values.
TEST(Dispatch, AnswersKeepDeclaredKeyOrder) {
    tsn::test::DispatchHarness h;
    h.registry().add("get_privacy_choices", [](tl::Call&) { return tl::ok(tr::VoiceProcessingDto{}); });
    h.registry().add("sync_delete_account", [](tl::Call&, tl::State<FakeSyncRuntime>) {
        // `fail_value` rejects with a JSON object instead of a message text, so the caller can
        // branch on `code`. The braces around "A" make a list of one element.
        return tl::fail_value(Value{{"code", "team_has_members"}, {"teams", {"A"}}});
    });
    // Without this state the call would be rejected for the missing state, and the handler's own
    // rejection would never show.
    h.states.manage(std::make_shared<FakeSyncRuntime>());
    EXPECT_EQ(h.call("get_privacy_choices").json,
              R"({"echo_cancellation":false,"low_cut":false,"voice_enhancement":"off","ducking_db":0.0})");
    const tl::Reply r = h.call("sync_delete_account");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, R"({"code":"team_has_members","teams":["A"]})");
}

// The check is made when a handler is added, not when it is called, so a wrong signature surfaces
// as a `std::logic_error` during registration. A handler must agree with its row in name, number
// of parameters and their kinds.
TEST(Registry, RefusesHandlersThatDoNotMatchTheTable) {
    tl::Registry r;
    EXPECT_THROW(r.add("nosuch_command", [](tl::Call&) { return tl::ok(); }), std::logic_error);
    EXPECT_THROW(r.add("set_debug_mode", [](tl::Call&) { return tl::ok(); }), std::logic_error);
    EXPECT_THROW(r.add("set_debug_mode", [](tl::Call&, std::string) { return tl::ok(); }), std::logic_error);
    EXPECT_THROW(r.add("set_mic_monitoring", [](tl::Call&, bool) { return tl::ok(); }), std::logic_error);
    // Both enums travel as strings in JSON, yet the wrong one is refused: the comparison goes down
    // to the named record type. `Echo` adds the same command with `NoiseSuppression` and is
    // accepted.
    EXPECT_THROW(r.add("set_noise_suppression",
                       [](tl::Call&, tl::State<FakeAppState>, tr::VoiceEnhancement) { return tl::ok(); }),
                 std::logic_error);
    // Same rule for structs: `save_settings` wants `AppSettingsDto`, so another record type does
    // not pass.
    EXPECT_THROW(r.add("save_settings", [](tl::Call&, tl::State<FakeAppState>, tr::VoiceProcessingDto) {
        return tl::ok();
    }), std::logic_error);
    // The two refused attempts above left nothing behind, so the matching handler can still be
    // added.
    r.add("set_debug_mode", [](tl::Call&, bool) { return tl::ok(); });
    EXPECT_TRUE(r.has("set_debug_mode"));
    // The signature is right this time; it is refused because a command takes one handler and a
    // second may not replace it.
    EXPECT_THROW(r.add("set_debug_mode", [](tl::Call&, bool) { return tl::ok(); }), std::logic_error);
}
