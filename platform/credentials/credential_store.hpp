#pragma once
// The system credential store: one secret text per (service, user) pair, kept by the desktop's
// Secret Service over D-Bus. Secrets are at most 1280 UTF-16 code units, like the credential
// entries of other platforms. A locked or missing keyring is an error, never "no entry".
//
//   auto text = credentials::read("com.tessarindo.app", "session-tokens");  // Result<optional>
//   if (auto err = credentials::write(service, user, secret)) ...

#include "records/codec.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::platform::credentials {

inline constexpr std::size_t kMaxSecretUnits = 1280;

// The stored text, nothing when there is no entry, or the error text.
records::Result<std::optional<std::string>> read(std::string_view service, std::string_view user);
// Stores `secret`, replacing an earlier one; the error text on failure.
std::optional<std::string> write(std::string_view service, std::string_view user, std::string_view secret);
// Removes the entry; succeeds also when there was none.
std::optional<std::string> remove(std::string_view service, std::string_view user);

// UTF-16 code units of a UTF-8 text.
std::size_t utf16_units(std::string_view text);

}  // namespace tsn::platform::credentials
