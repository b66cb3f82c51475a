#include "application/auth/token_store.hpp"
#include "auth/memory_stores.hpp"
#include "host/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using auth_test::MemoryAuthStore;
using auth_test::MemoryKeychain;
using auth_test::sample_session;
using tsn::json::Value;
namespace token_store = tsn::auth::token_store;

const char* kPairText = R"({"access_token":"a1","refresh_token":"r1"})";

Value user_value() {
    return Value{{"id", 7}, {"email", "ada@example.com"}, {"first_name", "Ada"}, {"last_name", "L"},
                 {"avatar_url", "https://img/a.png"}};
}

struct TokenStore : ::testing::Test {
    MemoryAuthStore store;
    MemoryKeychain keychain;
    TokenStore() { token_store::reset_fallback_warning(); }
};

TEST_F(TokenStore, SaveKeepsTheUserInTheFileAndThePairInTheKeychain) {
    ASSERT_FALSE(token_store::save(store, keychain, sample_session()));
    EXPECT_EQ(*store.value, (Value{{"user", user_value()}}));
    EXPECT_EQ(*keychain.text, kPairText);

    const int writes = store.writes;
    auto loaded = token_store::load(store, keychain);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(**loaded, sample_session());
    EXPECT_EQ(store.writes, writes);
}

TEST_F(TokenStore, APairInTheFileMovesIntoAWorkingKeychain) {
    store.value = Value{{"access_token", "a1"}, {"refresh_token", "r1"}, {"user", user_value()}};
    keychain.text = R"({"access_token":"old","refresh_token":"old"})";
    auto loaded = token_store::load(store, keychain);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(**loaded, sample_session());  // the file's pair wins
    EXPECT_EQ(*keychain.text, kPairText);
    EXPECT_EQ(*store.value, (Value{{"user", user_value()}}));
}

TEST_F(TokenStore, AKeychainThatDoesNotKeepThePairLeavesItInTheFile) {
    for (auto mode : {MemoryKeychain::Mode::Broken, MemoryKeychain::Mode::Forgetful}) {
        MemoryAuthStore file;
        MemoryKeychain chain;
        chain.mode = mode;
        ASSERT_FALSE(token_store::save(file, chain, sample_session()));
        const Value with_pair{{"access_token", "a1"}, {"refresh_token", "r1"}, {"user", user_value()}};
        EXPECT_EQ(*file.value, with_pair);
        auto loaded = token_store::load(file, chain);  // tries again, keeps the file as it was
        ASSERT_TRUE(loaded);
        EXPECT_EQ(**loaded, sample_session());
        EXPECT_EQ(*file.value, with_pair);
    }
}

// The plain-text fallback is announced once per run, with its cause.
TEST_F(TokenStore, TheFallbackWarningComesOncePerRun) {
    auto& log = host_test::LogCapture::instance();
    const std::pair<MemoryKeychain::Mode, const char*> cases[] = {
        {MemoryKeychain::Mode::Broken, "no secret service"},
        {MemoryKeychain::Mode::Forgetful, "The keychain did not keep the tokens"},
    };
    for (const auto& [mode, cause] : cases) {
        token_store::reset_fallback_warning();
        log.take(tsn::auth::kTokenStoreTarget);
        keychain.mode = mode;
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(token_store::save(store, keychain, sample_session()));
        ASSERT_TRUE(token_store::load(store, keychain));
        const auto logged = log.take(tsn::auth::kTokenStoreTarget);
        ASSERT_EQ(logged.size(), 1u) << cause;
        EXPECT_EQ(logged[0].level, tsn::log::Level::Warn);
        EXPECT_EQ(logged[0].message,
                  "OS keychain unavailable: session tokens stay in auth.json, in plain text, until it works");
        ASSERT_EQ(logged[0].fields.size(), 1u);
        EXPECT_EQ(logged[0].fields[0].name, "error");
        EXPECT_EQ(logged[0].fields[0].value, cause);
    }
}

TEST_F(TokenStore, AKeychainThatCannotBeReadFailsTheLoad) {
    store.value = Value{{"user", user_value()}};
    keychain.mode = MemoryKeychain::Mode::Broken;
    auto loaded = token_store::load(store, keychain);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "no secret service");
    EXPECT_EQ(*store.value, (Value{{"user", user_value()}}));
}

TEST_F(TokenStore, AUserWithoutTokensAnywhereSignsOut) {
    auto& log = host_test::LogCapture::instance();
    log.take(tsn::auth::kTokenStoreTarget);
    store.value = Value{{"user", user_value()}, {"access_token", nullptr}};
    auto loaded = token_store::load(store, keychain);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_FALSE(store.value);
    const auto logged = log.take(tsn::auth::kTokenStoreTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "The session has no tokens in the keychain, signing out");
    auto again = token_store::load(store, keychain);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_TRUE(log.take(tsn::auth::kTokenStoreTarget).empty());
}

TEST_F(TokenStore, ASingleTokenInTheFileGivesWayToTheKeychainPair) {
    store.value = Value{{"refresh_token", "stale"}, {"user", user_value()}};
    keychain.text = kPairText;
    auto loaded = token_store::load(store, keychain);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(**loaded, sample_session());
}

TEST_F(TokenStore, DamagedValuesAreReportedAndLeftAlone) {
    store.value = Value{{"user", user_value()}};
    keychain.text = "not json";
    auto bad_entry = token_store::load(store, keychain);
    ASSERT_FALSE(bad_entry);
    EXPECT_EQ(bad_entry.error().rfind("Invalid keychain entry: ", 0), 0u) << bad_entry.error();
    EXPECT_TRUE(store.value);

    store.value = Value{{"user", {{"id", "7"}}}};
    auto bad_session = token_store::load(store, keychain);
    ASSERT_FALSE(bad_session);
    EXPECT_EQ(bad_session.error().rfind("Failed to deserialize session: ", 0), 0u) << bad_session.error();
    auto bad_user = tsn::auth::read_stored_session(store);
    ASSERT_FALSE(bad_user);
    EXPECT_EQ(bad_user.error(), bad_session.error());

    keychain.text = "still not json";
    ASSERT_FALSE(token_store::clear(store, keychain));
    EXPECT_FALSE(store.value);
    EXPECT_FALSE(keychain.text);
}

TEST_F(TokenStore, ClearSucceedsWhenTheKeychainFails) {
    store.value = Value{{"user", user_value()}};
    keychain.mode = MemoryKeychain::Mode::Broken;
    EXPECT_FALSE(token_store::clear(store, keychain));
    EXPECT_FALSE(store.value);
}

TEST_F(TokenStore, ReadingTheStoredUserTouchesNothing) {
    store.value = Value{{"access_token", "a1"}, {"refresh_token", "r1"}, {"user", user_value()}};
    auto user = tsn::auth::read_stored_session(store);
    ASSERT_TRUE(user);
    EXPECT_EQ(**user, sample_session().user);
    EXPECT_EQ(store.writes, 0);
    EXPECT_FALSE(keychain.text);

    MemoryAuthStore empty;
    EXPECT_FALSE(*tsn::auth::read_stored_session(empty));
}

// The fallback keeps tokens in auth.json: the file must be the user's alone.
TEST(AppAuthStore, TheFileIsPrivate) {
    const fs::path home = fs::path(::testing::TempDir()) / ("auth-home-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    tsn::auth::AppAuthStore store;
    EXPECT_FALSE(*store.get());
    ASSERT_FALSE(store.set(Value{{"access_token", "a"}, {"refresh_token", "r"}, {"user", user_value()}}));
    const fs::path file = home / "com.tessarindo.app" / "auth.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(store.remove());
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(*store.get());
    fs::remove_all(home);
}

}  // namespace
