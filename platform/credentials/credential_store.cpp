/*
 * Stores, looks up and deletes secrets through libsecret, each identified by a service and user
 * pair. Reading and writing first make sure that the default collection exists and is unlocked,
 * then make one blocking call. Errors travel as text: an optional string holds the message on
 * failure and is empty on success, while a read also separates a missing entry from a failed
 * lookup.
 */
#include "platform/credentials/credential_store.hpp"

#include <libsecret/secret.h>

namespace tsn::platform::credentials {

namespace {

// Static because the returned pointer must stay valid after the call. The attribute names must
// match those passed to the lookup, store and clear calls, and the null name ends the list.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.tessarindo.app.Credential",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes ownership of the error: the message is copied before the error is freed, so the caller
// must not use it again. A null error gets a general text.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "the credential store failed";
    if (error) g_error_free(error);
    return text;
}

// A locked keyring answers lookups with nothing; tell that apart from an absent entry.
std::optional<std::string> check_unlocked() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return take_error(error);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    // The service reference is already dropped, so neither exit leaks it. The error is tested
    // before the null collection, because null without an error means that no default collection
    // is set.
    if (error) return take_error(error);
    if (!collection) return std::string("The keyring has no default collection");
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return std::string("The keyring is locked");
    return std::nullopt;
}

}  // namespace

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    // Unsigned, so that bytes from 0x80 up compare correctly. The bytes F0 9F 98 80 count as 2
    // units, C3 A9 as 1.
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;       // four-byte sequences need a surrogate pair
    }
    return units;
}

records::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) {
    using R = records::Result<std::optional<std::string>>;
    if (auto err = check_unlocked()) return R::failure(*err);
    // The views need not end in a zero, but libsecret takes C strings.
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(),
                                                nullptr);
    if (error) return R::failure(take_error(error));
    // Null without an error means no such entry, which is a successful read of an empty optional.
    if (!secret) return std::optional<std::string>();
    std::string text = secret;
    secret_password_free(secret);
    return std::optional<std::string>(std::move(text));
}

std::optional<std::string> write(std::string_view service, std::string_view user, std::string_view secret) {
    // The limit counts UTF-16 units, not bytes, and is checked before the keyring is contacted.
    if (utf16_units(secret) > kMaxSecretUnits) return std::string("The secret is too long for the credential store");
    if (auto err = check_unlocked()) return err;
    const std::string s(service), u(user), text(secret);
    const std::string label = u + "." + s;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (!ok || error) return take_error(error);
    return std::nullopt;
}

std::optional<std::string> remove(std::string_view service, std::string_view user) {
    const std::string s(service), u(user);
    GError* error = nullptr;
    // The result is ignored because false without an error only means that nothing matched;
    // removing an absent entry succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error) return take_error(error);
    return std::nullopt;
}

}  // namespace tsn::platform::credentials
