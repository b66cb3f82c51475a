#include "infrastructure/log/log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using tsn::log::Filter;
using tsn::log::Level;

namespace {

struct Case {
    Level level;
    const char* target;
    bool passes;
};

TEST(LogFilter, DefaultTableKeepsOwnModulesAtDebugTheFrontEndAtTraceAndTheRestAtInfo) {
    const Filter f = Filter::defaults();
    const Case cases[] = {
        {Level::Debug, "tessarindo_lib::application::audio_engine", true},
        {Level::Trace, "tessarindo_lib::application::audio_engine", false},
        {Level::Debug, "tessarindo", true},
        {Level::Debug, "platform::desktop", false},
        {Level::Info, "platform::desktop::webview", true},
        {Level::Debug, "platform::desktop::updater", false},
        {Level::Debug, "audio_host::wasapi::stream", false},
        {Level::Trace, "webview", true},
        {Level::Debug, "libcurl", false},
        {Level::Info, "libcurl", true},
        // A name that only begins like the library is not one of its modules.
        {Level::Debug, "tessarindo_libx", false},
        {Level::Debug, "webview_extra", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes) << c.target << " at " << static_cast<int>(c.level);
}

TEST(LogFilter, DirectivesParseWithTheLongestTargetWinning) {
    auto f = Filter::parse("warn, tessarindo_lib=info,tessarindo_lib::application::audio_engine=TRACE");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Trace, "tessarindo_lib::application::audio_engine::thread"));
    EXPECT_FALSE(f->enabled(Level::Debug, "tessarindo_lib::application::sync"));
    EXPECT_TRUE(f->enabled(Level::Info, "tessarindo_lib::application::sync"));
    EXPECT_FALSE(f->enabled(Level::Info, "platform::desktop"));
    EXPECT_TRUE(f->enabled(Level::Warn, "platform::desktop"));

    // Target rules alone leave other targets at errors.
    auto only = Filter::parse("webview=off");
    ASSERT_TRUE(only);
    EXPECT_FALSE(only->enabled(Level::Error, "webview"));
    EXPECT_TRUE(only->enabled(Level::Error, "tessarindo_lib"));
    EXPECT_FALSE(only->enabled(Level::Warn, "tessarindo_lib"));
}

TEST(LogFilter, TextThatDoesNotParseIsRefused) {
    for (const char* text : {"", " , ", "verbose", "tessarindo_lib=loud", "=debug", "a b=info", "x=warn=info"})
        EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
}

TEST(LogFilter, AnUnparsableVariableFallsBackToTheDefaults) {
    ::setenv(tsn::log::kFilterVariable, "tessarindo_lib=loud", 1);
    const Filter unparsable = Filter::from_environment();
    EXPECT_TRUE(unparsable.enabled(Level::Debug, "tessarindo_lib::x"));
    EXPECT_TRUE(unparsable.enabled(Level::Trace, "webview"));
    EXPECT_FALSE(unparsable.enabled(Level::Debug, "platform::desktop"));

    ::setenv(tsn::log::kFilterVariable, "error", 1);
    EXPECT_FALSE(Filter::from_environment().enabled(Level::Warn, "tessarindo_lib::x"));
    ::unsetenv(tsn::log::kFilterVariable);
}

}  // namespace
