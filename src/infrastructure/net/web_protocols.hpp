#pragma once
// Every libcurl handle of the program speaks only http and https, for its first request and for
// every redirect it follows; libcurl would otherwise also read and write file://, ftp:// and more.
//
//   CURL* curl = curl_easy_init();
//   if (net::allow_only_web_protocols(curl) != CURLE_OK) ...   // before CURLOPT_URL is used

#include <curl/curl.h>

namespace tsn::net {

// `https_only` leaves plain http out as well.
inline CURLcode allow_only_web_protocols(CURL* curl, bool https_only = false) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85: the protocol lists as text
    const char* allowed = https_only ? "https" : "http,https";
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, allowed);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
#else
    const long allowed = https_only ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS);
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS, allowed);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, allowed);
#endif
    return rc;
}

}  // namespace tsn::net
