#pragma once
// The web sound search answer: results whose addresses break the media rules are dropped, and
// licence links off the licence host are removed; failures of the search request become codes.

#include "records/web_import.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tsn::web_import {

std::vector<records::WebSoundDto> filter_web_results(std::vector<records::WebSoundDto> results);

// The kind of a failed request, reduced to what picks the code.
struct SearchFailure {
    enum class Kind { Network, SessionExpired, OtherAccount, Api, Other } kind = Kind::Other;
    std::uint16_t status = 0;  // Api
    std::string code{};        // Api: the service's code
    std::string text{};        // for the log
};
// "offline", "session_expired", "sign_in_required", "invalid_query", "rate_limited" or
// "unavailable"; logs the failure.
std::string web_sounds_error_code(const std::string& call, const SearchFailure& failure);

inline constexpr std::size_t kMaxSearchAnswerBytes = 1048576;

// The query string of the search: the pairs form-encoded in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tsn::web_import
