/*
 * Tests the bridge that takes a page's calls, answers plugin commands itself and passes app
 * commands to a dispatcher. BridgeTest runs a headless host's loop on a second thread and waits
 * for each answer through a future. The BridgeMessages tests have no loop: they hand raw messages
 * to `handle_message` on the test's own thread and read the answers that `deliver` collected.
 * Calls that carry bytes take a second step, in which `take_upload` brings the bytes under a
 * ticket.
 */
#include "lib/app_context.hpp"
#include "platform/desktop/headless_host.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tsn::desktop {
namespace {

using nlohmann::json;

// A bridge over a headless host with a stub dispatcher, its loop on a thread of its own.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stub echoes the arguments of `echo` and refuses any other command by name, so a
        // reply shows whether a call got as far as the dispatcher.
        bridge = std::make_unique<Bridge>(config, host, [this](AppCall call) {
            calls.push_back(call.command);
            if (call.command == "echo") call.answer(true, json_text(call.args));
            else call.answer(false, json_string(call.command + " is not available yet"));
        });
        // Started last, because the loop uses the bridge from its first moment.
        loop = std::thread([this] { host.run(*bridge, {}); });
    }
    void TearDown() override {
        // Quit comes before the join, which would otherwise wait for a loop that nobody has ended.
        host.quit();
        loop.join();
    }
    // Queues the call for the loop thread and waits up to 5 s for its answer, so a test can go on
    // as if the call were synchronous.
    PageAnswer call(const std::string& cmd, json args = json::object()) {
        auto f = host.call(cmd, std::move(args));
        EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << cmd;
        return f.get();
    }

    // The bridge is built from `config` and `host`. Declared before it, they are destroyed after
    // it.
    AppConfig config = lib::app_config();
    HeadlessHost host;
    std::unique_ptr<Bridge> bridge;
    std::thread loop;
    std::vector<std::string> calls;  // touched on the loop thread only
};

TEST_F(BridgeTest, AppCommandsGoToTheDispatcherWithoutAPermissionCheck) {
    auto r = call("echo", {{"deviceId", "mic \u00e9"}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(json::parse(r.json), (json{{"deviceId", "mic \u00e9"}}));
    // The refusal is the stub's own text, which shows that the command reached it and was not
    // stopped by a permission check.
    r = call("play_sound", {{"id", "a"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json), "play_sound is not available yet");
}

TEST_F(BridgeTest, PluginCommandsAnswerOrRefuse) {
    struct Case {
        const char* command;
        json args;
        bool ok;
        // The value of a successful call, or the error text of a refused one. Both arrive as JSON.
        json answer;
    } cases[] = {
        {"plugin:app|version", {}, true, "26.1.193"},
        {"plugin:app|name", {}, true, "Tessarindo"},
        {"plugin:os|platform", {}, true, "linux"},
        {"plugin:window|title", {}, true, "headless"},
        {"plugin:window|set_title", {{"title", "x"}}, false, "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:clipboard-manager|write_text", {}, false,
         "Command plugin:clipboard-manager|write_text not allowed by ACL"},
        {"plugin:tray|new", {}, false, "Command plugin:tray|new not found"},  // granted, not offered here
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
        {"plugin:http|fetch", {{"url", "file:///etc/passwd"}}, false,
         "url not allowed on the configured scope: file:///etc/passwd"},
        {"plugin:http|fetch", {{"url", "http://example.com/"}}, false,
         "Only https addresses can be fetched: http://example.com/"},
        {"plugin:http|fetch", {{"url", "https://127.0.0.1:9/"}}, false,
         "The address is not on the public internet: https://127.0.0.1:9/"},
        {"plugin:dialog|open", {{"options", {{"multiple", true}}}}, true, nullptr},
    };
    // The refusals come from different checks, so the exact text matters: a command not granted, a
    // command not found, an address outside the scope, a scheme other than https, and a loopback
    // address.
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.command;
        EXPECT_EQ(json::parse(r.json), c.answer) << c.command;
    }
}

TEST_F(BridgeTest, OpenerOpensWholeAddressesAndTheClipboardIsRead) {
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://tessarindo.app/legal/privacy/"}}).ok);
    EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:help@tessarindo.app"}}).ok);
    // The headless host records the addresses instead of opening them. Order and full text are
    // compared, so a shortened path would fail.
    EXPECT_EQ(host.opened_urls(), (std::vector<std::string>{"https://tessarindo.app/legal/privacy/",
                                                            "mailto:help@tessarindo.app"}));
    host.set_clipboard_text("https://example.com/clip");
    auto r = call("plugin:clipboard-manager|read_text");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(json::parse(r.json), "https://example.com/clip");
    // With no text on the clipboard the read is an error and not an empty string.
    host.set_clipboard_text(std::nullopt);
    EXPECT_FALSE(call("plugin:clipboard-manager|read_text").ok);
}

TEST_F(BridgeTest, DestroyEndsTheLoop) {
    EXPECT_TRUE(call("plugin:window|destroy").ok);
    // Joined here so that the loop has ended before `destroyed` is read.
    loop.join();
    EXPECT_TRUE(host.destroyed());
    // TearDown joins `loop` again, and joining a thread that was already joined throws. An empty
    // thread gives it something to join.
    loop = std::thread([] {});
}

TEST(BridgeMessages, ParsesThePagesWireFormat) {
    AppConfig config = lib::app_config();
    HeadlessHost host;
    std::vector<std::string> seen;
    Bridge bridge(config, host, [&](AppCall call) {
        seen.push_back(call.command);
        // Answers with `n`, or 0 when the arguments have none, so each reply shows which arguments
        // arrived.
        call.answer(true, json_text(call.args.value("n", 0)));
    });
    std::vector<std::string> out;
    auto deliver = [&](std::string m) { out.push_back(std::move(m)); };
    bool ready = false;
    // A ready message sets the flag passed in and produces no answer, so `out` stays empty.
    EXPECT_TRUE(bridge.handle_message(R"({"ready":true})", {}, deliver, &ready));
    EXPECT_TRUE(ready);
    EXPECT_TRUE(bridge.handle_message(R"({"id":7,"cmd":"count","args":{"n":3}})", {}, deliver));
    EXPECT_TRUE(bridge.handle_message(R"({"cmd":"count","args":{"n":4}})", {}, deliver));  // no id: no answer
    EXPECT_TRUE(bridge.handle_message(R"({"id":8,"cmd":"plugin:window|set_title"})", {}, deliver));
    EXPECT_TRUE(bridge.handle_message(R"({"id":9,"cmd":"count","args":[1]})", {}, deliver));  // args not an object
    // False means that the text is not a call: it is no JSON, or it names no command. Neither one
    // reaches the dispatcher or gets an answer.
    EXPECT_FALSE(bridge.handle_message("not json", {}, deliver));
    EXPECT_FALSE(bridge.handle_message(R"({"id":1})", {}, deliver));
    // The three are ids 7 and 9 and the call without an id. The window command was refused before
    // the dispatcher.
    EXPECT_EQ(seen, (std::vector<std::string>{"count", "count", "count"}));
    // The call with n = 4 ran but left no entry because it had no id. Id 9 answers 0, since its
    // array was replaced by arguments without `n`.
    EXPECT_EQ(out, (std::vector<std::string>{R"({"id":7,"ok":3})",
                                             R"({"id":8,"error":"Command plugin:window|set_title not allowed by ACL"})",
                                             R"({"id":9,"ok":0})"}));
    EXPECT_EQ(event_message("sound-finished", R"({"id":"a"})"), R"({"event":"sound-finished","payload":{"id":"a"}})");
    // An empty payload is written as null, which keeps the message valid JSON.
    EXPECT_EQ(event_message("audio-devices-changed", ""), R"({"event":"audio-devices-changed","payload":null})");
}

// A call with bytes is held until they come, checked as any call: an ACL refusal is answered when
// the bytes arrive, other lengths and too many bytes never reach a command.
TEST(BridgeMessages, ACallWithBytesWaitsForThemUnderItsTicket) {
    AppConfig config = lib::app_config();
    HeadlessHost host;
    std::vector<std::pair<std::string, std::size_t>> seen;
    Bridge bridge(config, host, [&](AppCall call) {
        // Notes how many bytes came with each command, 0 for none.
        seen.emplace_back(call.command, call.bytes ? call.bytes->size() : 0);
        call.answer(true, "null");
    });
    std::vector<std::string> out;
    auto deliver = [&](std::string m) { out.push_back(std::move(m)); };
    // The first reply to a call with bytes is no result but a message whose `upload` field holds
    // the ticket. Empty if there is none.
    const auto ticket_of = [&](const std::string& message) {
        const json m = json::parse(message);
        return m.contains("upload") ? m["upload"].get<std::string>() : std::string();
    };
    ASSERT_TRUE(bridge.handle_message(R"({"id":1,"cmd":"save_pad_image","args":{},"bytes":3})", {}, deliver));
    const std::string first = ticket_of(out.back());
    ASSERT_EQ(first.size(), 32u);
    EXPECT_TRUE(seen.empty());
    // A ticket of the right length that was not handed out finds no call, and the waiting one is
    // left untouched.
    EXPECT_EQ(bridge.take_upload("0123456789abcdef0123456789abcdef", {1, 2, 3}), "No call waits for these bytes");
    // No value means that the bytes were accepted. The ticket is used up with that, so the same
    // bytes sent again find no call.
    EXPECT_EQ(bridge.take_upload(first, {1, 2, 3}), std::nullopt);
    EXPECT_EQ(bridge.take_upload(first, {1, 2, 3}), "No call waits for these bytes");
    EXPECT_EQ(out.back(), R"({"id":1,"ok":null})");

    ASSERT_TRUE(bridge.handle_message(R"({"id":2,"cmd":"save_pad_image","args":{},"bytes":3})", {}, deliver));
    // A wrong length is reported twice: to the sender of the bytes, and to the page as the answer
    // to call 2, which would otherwise stay open.
    EXPECT_EQ(bridge.take_upload(ticket_of(out.back()), {1, 2}), "The call announced 3 bytes and 2 came");
    EXPECT_EQ(out.back(), R"({"id":2,"error":"The call announced 3 bytes and 2 came"})");

    ASSERT_TRUE(bridge.handle_message(R"({"id":3,"cmd":"plugin:app|version","bytes":1})", {}, deliver));
    // The upload itself is accepted, and the refusal goes out as the answer to the call.
    EXPECT_EQ(bridge.take_upload(ticket_of(out.back()), {1}), std::nullopt);
    EXPECT_EQ(out.back(), R"({"id":3,"error":"plugin:app|version takes no bytes"})");

    // 32 * 1024 * 1024 is 33554432, so this is one byte over the limit. It is refused on the
    // announced size, before a ticket is given.
    ASSERT_TRUE(bridge.handle_message(R"({"id":4,"cmd":"save_pad_image","bytes":33554433})", {}, deliver));
    EXPECT_EQ(out.back(), R"({"id":4,"error":"A call carries at most 32 MB"})");
    // Of the four calls just the first reached the dispatcher, with its 3 bytes.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"save_pad_image", 3}}));
}

}  // namespace
}  // namespace tsn::desktop
