// Run by with_keyring.sh inside a private session bus with an unlocked keyring.
#include "application/auth/token_store.hpp"
#include "auth/memory_stores.hpp"
#include "platform/credentials/credential_store.hpp"

#include <gtest/gtest.h>

namespace {

namespace credentials = tsn::platform::credentials;

// The calls report in two styles: write and remove give something true only on an error, whereas
// read is dereferenced once to see whether an entry exists and twice for its text.
TEST(Keyring, StoresReadsAndRemovesOneSecret) {
    const char* service = "com.tessarindo.app.test";
    ASSERT_FALSE(credentials::remove(service, "u"));  // nothing there: still a success
    EXPECT_FALSE(*credentials::read(service, "u"));
    ASSERT_FALSE(credentials::write(service, "u", "first"));
    // Replaces the first value under the same key; the accented letter checks that non-ASCII bytes
    // survive the round trip.
    ASSERT_FALSE(credentials::write(service, "u", R"({"a":"é"})"));
    EXPECT_EQ(**credentials::read(service, "u"), R"({"a":"é"})");
    EXPECT_FALSE(*credentials::read(service, "other"));
    ASSERT_FALSE(credentials::remove(service, "u"));
    EXPECT_FALSE(*credentials::read(service, "u"));
    EXPECT_TRUE(credentials::write(service, "u", std::string(1281, 'x')));  // over the entry's limit
}

// Saving splits the session: the store receives the user, the keychain the token pair as JSON.
// Loading must join both into an equal session, and clearing must remove the keychain entry too.
TEST(Keyring, TheTokenStoreKeepsThePairThere) {
    auth_test::MemoryAuthStore store;
    tsn::auth::OsKeychain keychain;
    const auto session = auth_test::sample_session();
    ASSERT_FALSE(tsn::auth::token_store::save(store, keychain, session));
    EXPECT_EQ(store.value->size(), 1u);  // the user alone
    EXPECT_EQ(**keychain.get(), R"({"access_token":"a1","refresh_token":"r1"})");
    EXPECT_EQ(**tsn::auth::token_store::load(store, keychain), session);
    ASSERT_FALSE(tsn::auth::token_store::clear(store, keychain));
    EXPECT_FALSE(*keychain.get());
}

}  // namespace
