#pragma once
// The stored session: the user in "auth.json" (key "session"), the token pair in the credential
// store. While the credential store cannot keep the pair it stays in "auth.json" (mode 0600) and
// every later load tries again to move it.
//
//   AppAuthStore store;  OsKeychain keychain;
//   auto session = token_store::load(store, keychain);   // Result<optional<AuthSession>>
//   if (auto err = token_store::save(store, keychain, s)) ...
//   auto user = read_stored_session(store);              // the user alone; no credential store
//
// All calls block (file and credential-store I/O); from a task use the wrappers in auth.hpp.

#include "records/account.hpp"
#include "records/codec.hpp"

#include <optional>
#include <string>

namespace tsn::auth {

using records::AuthSession;
using records::AuthUser;
using Error = std::optional<std::string>;  // none: success
template <class T>
using Result = records::Result<T>;

inline constexpr const char* kTokenStoreTarget = "tessarindo_lib::application::token_store";
inline constexpr const char* kAuthFile = "auth.json";
inline constexpr const char* kSessionKey = "session";
inline constexpr const char* kKeychainService = "com.tessarindo.app";
inline constexpr const char* kKeychainUser = "session-tokens";

// Where the session value lives.
class AuthStore {
public:
    virtual ~AuthStore() = default;
    virtual Result<std::optional<json::Value>> get() = 0;
    virtual Error set(const json::Value& session) = 0;  // durable at once
    virtual Error remove() = 0;                          // durable at once
};

// Where the token text lives.
class Keychain {
public:
    virtual ~Keychain() = default;
    virtual Result<std::optional<std::string>> get() = 0;
    virtual Error set(const std::string& text) = 0;
    virtual Error remove() = 0;  // succeeds also when there is no entry
};

// "session" of "auth.json" in the application data folder.
class AppAuthStore final : public AuthStore {
public:
    Result<std::optional<json::Value>> get() override;
    Error set(const json::Value& session) override;
    Error remove() override;
};

// The credential store entry "session-tokens" of "com.tessarindo.app".
class OsKeychain final : public Keychain {
public:
    Result<std::optional<std::string>> get() override;
    Error set(const std::string& text) override;
    Error remove() override;
};

namespace token_store {

Result<std::optional<AuthSession>> load(AuthStore& store, Keychain& keychain);
Error save(AuthStore& store, Keychain& keychain, const AuthSession& session);
Error clear(AuthStore& store, Keychain& keychain);

// The warning that the credential store does not keep the tokens is written once per run; tests
// start a fresh run with this.
void reset_fallback_warning();

}  // namespace token_store

Result<std::optional<AuthUser>> read_stored_session(AuthStore& store);
// With the application's "auth.json".
Result<std::optional<AuthUser>> read_stored_session();

}  // namespace tsn::auth
