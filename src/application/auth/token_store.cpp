/*
 * Keeps a session in two places: a record with the user in the auth file, and the token pair in
 * the OS keychain. Saving tries the keychain first and puts the tokens into the file record when
 * that fails; loading a record that still holds tokens saves it again, which moves them out once
 * the keychain works. The file record decides whether a session exists at all, so loading looks
 * there first and clearing ends there.
 */
#include "application/auth/token_store.hpp"

#include "infrastructure/log/log.hpp"
#include "platform/credentials/credential_store.hpp"
#include "platform/store/key_value_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace tsn::auth {

using records::StoredSession;
using records::Tokens;

namespace {

constexpr const char* kKeychainLost = "The keychain did not keep the tokens";

// Shared by all saves in the process, so the plain-text warning is logged once until
// reset_fallback_warning re-arms it.
std::atomic<bool> fallback_warned{false};

Result<std::shared_ptr<platform::KeyValueStore>> open_store() {
    auto store = platform::KeyValueStore::open(kAuthFile);
    if (!store) return Result<std::shared_ptr<platform::KeyValueStore>>::failure("Failed to open auth store: " + store.error());
    return store;
}

// The file may hold the tokens, so it is private to the user before anything is written to it.
void make_private(const std::filesystem::path& path) {
    // An existing file only has its mode tightened. A missing one goes on to be created below; any
    // other error ends the attempt.
    if (::chmod(path.c_str(), 0600) == 0) return;
    if (errno != ENOENT) return;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // The mode applies from creation, so the file is never readable by others in between. O_EXCL
    // makes the open fail if the file has appeared meanwhile, leaving its content alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "{}", 2);
    ::close(fd);
}

// The session value of the store as a record; nothing when there is none.
Result<std::optional<StoredSession>> read_stored(AuthStore& store) {
    using R = Result<std::optional<StoredSession>>;
    auto value = store.get();
    if (!value) return R::failure(value.error());
    // A missing value means signed out, while a value that does not parse is a failure, so a
    // damaged record is not mistaken for no session.
    if (!*value) return std::optional<StoredSession>();
    auto stored = records::from_value<StoredSession>(**value);
    if (!stored) return R::failure("Failed to deserialize session: " + stored.error());
    return std::optional<StoredSession>(std::move(*stored));
}

}  // namespace

// ---- AppAuthStore ----

Result<std::optional<json::Value>> AppAuthStore::get() {
    auto store = open_store();
    if (!store) return Result<std::optional<json::Value>>::failure(store.error());
    return (*store)->get(kSessionKey);
}

Error AppAuthStore::set(const json::Value& session) {
    auto store = open_store();
    if (!store) return store.error();
    make_private((*store)->path());
    if (auto err = (*store)->set_and_save(kSessionKey, session)) return "Failed to save auth store: " + *err;
    return std::nullopt;
}

Error AppAuthStore::remove() {
    auto store = open_store();
    if (!store) return store.error();
    if (auto err = (*store)->remove_and_save(kSessionKey)) return "Failed to save auth store: " + *err;
    return std::nullopt;
}

// ---- OsKeychain ----

Result<std::optional<std::string>> OsKeychain::get() {
    return platform::credentials::read(kKeychainService, kKeychainUser);
}

Error OsKeychain::set(const std::string& text) {
    return platform::credentials::write(kKeychainService, kKeychainUser, text);
}

Error OsKeychain::remove() { return platform::credentials::remove(kKeychainService, kKeychainUser); }

// ---- the operations ----

namespace token_store {

void reset_fallback_warning() { fallback_warned = false; }

Result<std::optional<AuthSession>> load(AuthStore& store, Keychain& keychain) {
    using R = Result<std::optional<AuthSession>>;
    auto read = read_stored(store);
    if (!read) return R::failure(read.error());
    if (!*read) return std::optional<AuthSession>();
    const StoredSession& stored = **read;

    // The session is already complete here, so a failed save is only logged and the caller still
    // gets it. If the keychain is still down, save writes the tokens back to the file.
    if (auto in_file = records::session_from_stored(stored)) {
        // The pair sits in the file: try to move it into the credential store.
        if (auto err = save(store, keychain, *in_file))
            TSN_WARN_F(kTokenStoreTarget, (log::Fields{{"error", *err}}), "Failed to update the auth store");
        return std::optional<AuthSession>(std::move(*in_file));
    }

    // A keychain that cannot be read gives an error and leaves the record in place, so a later
    // load can succeed. Only a keychain that answers without an entry leads to the removal below.
    auto text = keychain.get();
    if (!text) return R::failure(text.error());
    if (!*text) {
        TSN_WARN(kTokenStoreTarget, "The session has no tokens in the keychain, signing out");
        if (auto err = store.remove()) return R::failure(*err);
        return std::optional<AuthSession>();
    }
    auto tokens = records::from_text<Tokens>(**text);
    if (!tokens) return R::failure("Invalid keychain entry: " + tokens.error());
    return std::optional<AuthSession>(records::session_from_stored(stored, *tokens));
}

// Writes the keychain before the file, so a record without tokens is stored only once the keychain
// is known to hold them.
Error save(AuthStore& store, Keychain& keychain, const AuthSession& session) {
    const std::string text = records::to_text(records::tokens_of(session));
    std::optional<std::string> reason;
    if (auto err = keychain.set(text)) {
        reason = std::move(err);
    } else {
        // Reads the entry back, because a reported success is not enough: if the entry were
        // missing or different, the token-free record below would leave the session without usable
        // tokens.
        auto back = keychain.get();
        if (!back)
            reason = back.error();
        else if (!*back || **back != text)
            reason = kKeychainLost;
    }
    StoredSession record;
    if (reason) {
        // exchange returns the previous value, so of several concurrent saves just one logs.
        if (!fallback_warned.exchange(true))
            TSN_WARN_F(kTokenStoreTarget, (log::Fields{{"error", *reason}}),
                       "OS keychain unavailable: session tokens stay in auth.json, in plain text, until it works");
        record = records::stored_with_tokens(session);
    } else {
        record = records::stored_without_tokens(session);
    }
    json::Value value;
    try {
        value = records::to_value(record);
    } catch (const std::exception& e) {
        return std::string("Failed to serialize session: ") + e.what();
    }
    return store.set(value);
}

// A keychain error is only logged, because removing the file record is what ends the session:
// without it, load returns nothing and does not look at the keychain.
Error clear(AuthStore& store, Keychain& keychain) {
    if (auto err = keychain.remove())
        TSN_DEBUG_F(kTokenStoreTarget, (log::Fields{{"error", *err}}), "Could not delete the keychain entry");
    return store.remove();
}

}  // namespace token_store

// Reads the user from the file record alone. It neither checks that tokens exist nor moves them,
// so it can name a user whose session load would fail on or drop.
Result<std::optional<AuthUser>> read_stored_session(AuthStore& store) {
    auto read = read_stored(store);
    if (!read) return Result<std::optional<AuthUser>>::failure(read.error());
    if (!*read) return std::optional<AuthUser>();
    return std::optional<AuthUser>(std::move((*read)->user));
}

Result<std::optional<AuthUser>> read_stored_session() {
    AppAuthStore store;
    return read_stored_session(store);
}

}  // namespace tsn::auth
