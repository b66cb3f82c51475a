/*
 * Serves both ends of a web sound search: it writes the query string, sifts the results that come
 * back, and turns a failed request into a short error code. The functions share no state and can
 * be called in any order. The address rules are those of urls.hpp; what is decided here is how
 * much of a result a refusal costs.
 */
#include "application/web_import/search.hpp"

#include "application/web_import/urls.hpp"
#include "infrastructure/log/log.hpp"

namespace tsn::web_import {
namespace {
constexpr const char* kSearchTarget = "tessarindo_lib::application::web_import::search";
constexpr const char* kImportTarget = "tessarindo_lib::application::commands::web_import";
}  // namespace

std::vector<records::WebSoundDto> filter_web_results(std::vector<records::WebSoundDto> results) {
    std::vector<records::WebSoundDto> kept;
    for (auto& r : results) {
        if (!web_result_urls_allowed(r)) {
            TSN_WARN_F(kSearchTarget, (log::Fields{{"source", r.source}}),
                       "Dropped a web sound result whose URLs are not allowed");
            continue;
        }
        // A refused licence link costs only the link, while a refused media or page address costs
        // the whole result.
        if (r.license.url && !is_license_url_allowed(*r.license.url)) r.license.url.reset();
        kept.push_back(std::move(r));
    }
    return kept;
}

std::string web_sounds_error_code(const std::string& call, const SearchFailure& f) {
    using K = SearchFailure::Kind;
    std::string code = "unavailable";
    switch (f.kind) {
        case K::Network: code = "offline"; break;
        case K::SessionExpired: code = "session_expired"; break;
        case K::OtherAccount: code = "sign_in_required"; break;
        case K::Api:
            // Status and code must both match, so a 400 with another code stays "unavailable"; a
            // 429 counts whatever its code is.
            if (f.status == 400 && f.code == "invalid_query") code = "invalid_query";
            else if (f.status == 429) code = "rate_limited";
            break;
        case K::Other: break;
    }
    TSN_WARN_F(kImportTarget, (log::Fields{{"call", call}, {"code", code}, {"error", f.text}}),
               "Web sounds request failed");
    return code;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](const std::string& s) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string out;
        // Unsigned, because isalnum is undefined for negative values and the shifts below need 0
        // to 255. A UTF-8 "é" is the bytes C3 A9 and becomes "%C3%A9".
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
            else if (c == ' ') out += '+';
            else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += encode(k) + "=" + encode(v);
    }
    return out;
}

}  // namespace tsn::web_import
