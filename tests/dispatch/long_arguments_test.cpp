// Every command that reads a text answers, and the process lives on, when each of its texts is a
// mebibyte long, in shapes that hurt parsers that backtrack or recurse: one repeated letter, a
// link whose query is all separators, a path of slashes, multi-byte characters.
#include "lib/app_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tsn::lib::ArgKind;

constexpr std::size_t kMiB = 1 << 20;

std::string fill(std::string_view head, std::string_view unit) {
    std::string s(head);
    while (s.size() + unit.size() <= kMiB) s += unit;
    return s;
}

// A value of the argument's kind; texts are `text`.
tsn::json::Value value_for(const tsn::lib::ArgSpec& a, const std::string& text) {
    using V = tsn::json::Value;
    switch (a.kind) {
        case ArgKind::Text:
        case ArgKind::OptText: return V(text);
        case ArgKind::Texts: return V::array({V(text), V(text)});
        case ArgKind::Flag: return V(false);
        case ArgKind::F32:
        case ArgKind::F64:
        case ArgKind::OptF32:
        case ArgKind::OptF64: return V(1.0);
        case ArgKind::U32:
        case ArgKind::U64:
        case ArgKind::OptU64: return V(1);
        case ArgKind::Bytes: return V::array({V(1), V(2)});
        case ArgKind::Choice: return V(std::string(a.choices.front()));
        case ArgKind::Json:
        case ArgKind::Record:
        case ArgKind::OptRecord: return V::object();
        case ArgKind::Records: return V::array();
    }
    return V();
}

bool reads_text(const tsn::lib::CommandSpec& spec) {
    for (const auto& a : spec.args())
        if (a.kind == ArgKind::Text || a.kind == ArgKind::OptText || a.kind == ArgKind::Texts) return true;
    return false;
}

struct Home {
    fs::path root;
    Home() {
        std::random_device rd;
        root = fs::temp_directory_path() / ("tsn-long-args-" + std::to_string(rd()));
        for (const char* d : {"data", "config", "state", "cache"}) fs::create_directories(root / d);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // Every service and helper program of the commands points nowhere.
        for (const char* name : {"TSN_CLOUD_API_BASE", "TSN_TOOLS_API_BASE", "TSN_TOOLS_DOWNLOAD_BASE", "TSN_UPDATE_ENDPOINT"})
            ::setenv(name, "http://127.0.0.1:1", 1);
        ::setenv("TSN_URL_OPENER", "/bin/true", 1);
        ::setenv("TSN_PACTL", "/bin/false", 1);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

TEST(LongArguments, EveryCommandAnswersTextsOfOneMebibyte) {
    auto* home = new Home;
    // Like the program, the back end is never torn down: its long-lived threads run to the end.
    auto* emitter = new tsn::lib::NullEmitter;
    auto& core = *new tsn::lib::AppCore(*emitter);
    ASSERT_FALSE(core.setup());

    const std::vector<std::string> shapes = {
        fill("", "a"),
        fill("https://www.youtube.com/watch?", "&"),
        fill("https://vimeo.com/", "a/"),
        fill("", "\xF0\x9F\x8E\xB5"),
    };
    int calls = 0;
    for (const auto& spec : tsn::lib::catalogue()) {
        if (!reads_text(spec)) continue;
        for (const auto& text : shapes) {
            auto args = tsn::json::Value::object();
            for (const auto& a : spec.args()) args[std::string(a.key)] = value_for(a, text);
            auto done = std::make_shared<std::promise<tsn::lib::Reply>>();
            auto answer = done->get_future();
            tsn::lib::Invocation inv;
            inv.command = std::string(spec.name);
            inv.arguments = std::move(args);
            inv.responder = tsn::lib::Responder([done](tsn::lib::Reply r) { done->set_value(std::move(r)); });
            core.dispatcher().dispatch(std::move(inv));
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << spec.name << " gave no answer to a text starting " << text.substr(0, 40);
            ++calls;
        }
    }
    EXPECT_GT(calls, 150);
    delete home;
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}
