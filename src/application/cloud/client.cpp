/*
 * Talks to the cloud API and moves files to and from storage addresses supplied by the caller. API
 * calls build an address with endpoint_url, go through send_authorized, which adds the access
 * token and repeats a request once after a 401, and end in read_answer, which yields a record or
 * an ApiError. File transfers carry no access token; they check the address first and stream
 * between disk and network. The cached token is shared by the API calls and guarded by token_mu_.
 * Whether plain http is allowed for transfers is settled once, from the API base, in the
 * constructor.
 */
#include "application/cloud/client.hpp"

#include "application/cloud/http.hpp"
#include "infrastructure/overrides/overrides.hpp"
#include "records/account.hpp"
#include "records/codec.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace tsn::cloud {

namespace {

constexpr const char* kDefaultApiBase = "https://api.tessarindo.app/api";

// The API limits serve send_authorized; the transfer limits serve upload_file and download_file.
const http::Limits kApiLimits{15, 60, 0, true};
const http::Limits kTransferLimits{15, 0, 60, true};

const char* method_name(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
    }
    return "GET";
}

// Path segment: unreserved, sub-delims, ":" and "@" stay; everything else (also "/", "%", "?") is escaped.
std::string encode_segment(std::string_view segment) {
    static const char* hex = "0123456789ABCDEF";
    static constexpr std::string_view keep = "-._~!$&'()*+,;=:@";
    std::string out;
    for (unsigned char c : segment) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// RFC 9110 token characters.
// A header value the server handed over may not end the header line or the request head.
bool valid_header_value(std::string_view v) {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it.
    return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Also used by upload_file for header names, which follow the same token grammar as methods. Empty
// text is refused.
bool valid_method(std::string_view m) {
    if (m.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    for (unsigned char c : m) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

// Gives a number only for a member stored as an unsigned integer. A missing member, -1, 1.5 or "5"
// gives none, as does a body that is not an object.
std::optional<std::uint64_t> non_negative(const json::Value& body, const char* member) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(member);
    if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Reads errno, so call it directly after the failing call, before anything else can change the
// value.
std::string system_error() { return std::strerror(errno); }

struct ParsedAddress {
    std::string scheme, host;
};

// Scheme and host of an absolute address (lower case), or none when it does not parse.
std::optional<ParsedAddress> parse_address(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    struct Guard {
        CURLU* u;
        ~Guard() { curl_url_cleanup(u); }
    } guard{u};
    // The flag lets schemes unknown to curl parse, so that check_storage_address can name the
    // scheme it refuses. Text without a scheme does not parse.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    ParsedAddress out;
    for (auto [part, into] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host}}) {
        char* value = nullptr;
        // A part the address lacks leaves its string empty; callers test for that, as with the
        // host.
        if (curl_url_get(u, part, &value, 0) == CURLUE_OK && value) *into = value;
        curl_free(value);
    }
    // Lower case lets callers compare with "http" and "https" directly.
    for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// 127.0.0.0/8 or ::1, written as an address (a name could resolve anywhere).
bool loopback_host(std::string host) {
    // IPv6 hosts come from curl in square brackets, which inet_pton does not accept, so they are
    // cut off first.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The status is judged first, so a refusal keeps its own error even when its body is damaged. Only
// a successful answer with a complete body is parsed as T.
template <class T>
ApiResult<T> read_answer(const HttpResponse& response) {
    if (!response.success()) return ApiClient::decode_error(response);
    if (response.body_error) return ApiError::invalid_response(*response.body_error);
    auto record = records::from_text<T>(response.body);
    if (!record) return ApiError::invalid_response("error decoding response body");
    return std::move(*record);
}

// Passes a failure to send on unchanged, so the operations below can wrap send_authorized
// directly.
template <class T>
ApiResult<T> read_answer(ApiResult<HttpResponse>&& sent) {
    if (!sent) return std::move(sent.error());
    return read_answer<T>(*sent);
}

}  // namespace

// ---- ApiError ----

ApiError ApiError::server(std::uint16_t status) {
    ApiError e = make(Kind::Server);
    e.status = status;
    return e;
}

ApiError ApiError::account_erased(std::uint64_t epoch) {
    ApiError e = make(Kind::AccountErased);
    e.epoch = epoch;
    return e;
}

ApiError ApiError::team_has_members(std::vector<std::string> teams) {
    ApiError e = make(Kind::TeamHasMembers);
    e.teams = std::move(teams);
    return e;
}

// Current holds the server's version when decode_error could read it from the answer; it may be
// empty, so callers must test it.
ApiError ApiError::record_changed(std::optional<SyncRecord> current) {
    ApiError e = make(Kind::RecordChanged);
    e.current = std::move(current);
    return e;
}

ApiError ApiError::too_large(std::string code, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used,
                             std::optional<std::uint64_t> requested) {
    ApiError e = make(Kind::TooLarge, std::move(code));
    e.limit = limit;
    e.used = used;
    e.requested = requested;
    return e;
}

ApiError ApiError::api(std::uint16_t status, std::string code) {
    ApiError e = make(Kind::Api, std::move(code));
    e.status = status;
    return e;
}

ApiError ApiError::transfer_refused(std::uint16_t status) {
    ApiError e = make(Kind::TransferRefused);
    e.status = status;
    return e;
}

std::string ApiError::message() const {
    switch (kind) {
        case Kind::Network: return "network failure: " + text;
        case Kind::SessionExpired: return "the session expired";
        case Kind::OtherAccount: return "another account signed in";
        case Kind::SyncToggled: return "sync was turned off or on again";
        case Kind::StorageUnavailable: return "the storage is unavailable";
        case Kind::Server: return "server error " + std::to_string(status);
        case Kind::AccountErased: return "the cloud data of this account was erased";
        case Kind::TeamHasMembers: return "the account owns teams with other members";
        case Kind::RecordChanged: return "the record changed on the server";
        case Kind::FileNotStored: return "a file of this record is not stored";
        case Kind::TooLarge: return "refused with 413: " + text;
        case Kind::Api: return "API error " + std::to_string(status) + ": " + text;
        case Kind::TransferRefused: return "file transfer refused with status " + std::to_string(status);
        case Kind::LocalFile: return "local file error: " + text;
        case Kind::InvalidResponse: return "invalid response: " + text;
        case Kind::AddressRefused: return "storage address refused: " + text;
    }
    // Reached only by a kind without a case above.
    return text;
}

// ---- helpers ----

std::string cloud_api_base() {
    return overrides::test_override_or("TSN_CLOUD_API_BASE", kDefaultApiBase);
}

std::optional<std::uint64_t> read_epoch(const json::Value& body) { return non_negative(body, "epoch"); }

std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The pairs go at the end of the query, before any fragment.
    const auto hash = url.find('#');
    std::string out = url.substr(0, hash);
    char sep = out.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : pairs) {
        out += sep;
        out += http::form_encode(key);
        out += '=';
        out += http::form_encode(value);
        sep = '&';
    }
    if (hash != std::string::npos) out += url.substr(hash);
    return out;
}

// ---- ApiClient ----

ApiClient::ApiClient(std::string api_base, std::shared_ptr<AccessTokenSource> token_source)
    : api_base_(std::move(api_base)), token_source_(std::move(token_source)) {
    while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
    // Worked out once and used twice: check_storage_address accepts plain http only if this is
    // true, and the transfers set https_only from it.
    const auto base = parse_address(api_base_);
    loopback_http_ = base && base->scheme == "http" && loopback_host(base->host);
}

std::optional<ApiError> ApiClient::check_storage_address(const std::string& url) const {
    const auto parsed = parse_address(url);
    if (!parsed) return ApiError::address_refused("it is not an absolute address");
    if (parsed->scheme != "https" && parsed->scheme != "http")
        return ApiError::address_refused("the scheme " + parsed->scheme + " is not allowed");
    if (parsed->host.empty()) return ApiError::address_refused("it names no host");
    if (parsed->scheme == "https") return std::nullopt;
    if (!loopback_http_ || !loopback_host(parsed->host)) return ApiError::address_refused("it is not https");
    return std::nullopt;
}

ApiResult<std::shared_ptr<ApiClient>> ApiClient::create(std::string api_base,
                                                        std::shared_ptr<AccessTokenSource> token_source) {
    // Each request makes its own handle; a library that cannot make one fails here already.
    CURL* probe = curl_easy_init();
    if (!probe) return ApiError::network("the HTTP client could not be created");
    curl_easy_cleanup(probe);
    return std::make_shared<ApiClient>(std::move(api_base), std::move(token_source));
}

ApiResult<std::string> ApiClient::endpoint_url(const std::vector<std::string>& segments) const {
    CURLU* u = curl_url();
    if (!u) return ApiError::invalid_response("Invalid API URL");
    struct Guard {
        CURLU* u;
        ~Guard() { curl_url_cleanup(u); }
    } guard{u};
    if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, api_base_.c_str(), 0); rc != CURLUE_OK)
        return ApiError::invalid_response(std::string("Invalid API URL: ") + curl_url_strerror(rc));
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
        curl_free(host);
        return ApiError::invalid_response("Invalid API URL");
    }
    curl_free(host);
    char* raw_path = nullptr;
    std::string path;
    if (curl_url_get(u, CURLUPART_PATH, &raw_path, 0) == CURLUE_OK && raw_path) path = raw_path;
    // A base without a path yields "/", which the trimming below turns into nothing; each segment
    // then brings its own slash.
    curl_free(raw_path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    for (const auto& segment : segments) path += "/" + encode_segment(segment);
    // The base's query and fragment stay behind the new path.
    std::string tail;
    for (const auto& [part, mark] : {std::pair{CURLUPART_QUERY, '?'}, std::pair{CURLUPART_FRAGMENT, '#'}}) {
        char* value = nullptr;
        if (curl_url_get(u, part, &value, 0) == CURLUE_OK && value) tail += mark + std::string(value);
        curl_free(value);
    }
    // The origin alone; the path is appended as written (the parser would rewrite its escapes).
    char* origin = nullptr;
    if (curl_url_set(u, CURLUPART_PATH, "/", 0) != CURLUE_OK || curl_url_set(u, CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_URL, &origin, 0) != CURLUE_OK || !origin) {
        curl_free(origin);
        return ApiError::invalid_response("Invalid API URL");
    }
    // The origin comes back with the "/" set above. It is trimmed below because the path brings
    // its own leading slash.
    std::string out = origin;
    curl_free(origin);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out + path + tail;
}

// Puts "sync" before the segments. Calls outside that branch, such as delete_account, use
// endpoint_url directly.
ApiResult<std::string> ApiClient::url(const std::vector<std::string>& segments) const {
    std::vector<std::string> all;
    all.reserve(segments.size() + 1);
    all.emplace_back("sync");
    all.insert(all.end(), segments.begin(), segments.end());
    return endpoint_url(all);
}

// Sends at most twice: once with the cached or current token and, after a 401, once more with a
// refreshed one. Any other status comes back as a response for read_answer or decode_error to
// judge; an ApiError here means that no token was available, no answer came or the second try was
// rejected too.
ApiResult<HttpResponse> ApiClient::send_authorized(HttpMethod method, const std::string& url, const json::Value* body,
                                                   std::size_t max_body) {
    std::string token;
    {
        // The lock stays held while the source is asked, so callers that start together wait for
        // the first one and share its token.
        std::lock_guard lock(token_mu_);
        if (token_cache_) {
            token = *token_cache_;
        } else {
            auto current = token_source_->current_access_token();
            if (!current) return std::move(current.error());
            token_cache_ = *current;
            token = std::move(*current);
        }
    }
    // Serialized once, so a repeated request carries the same bytes. Without a body neither the
    // text nor the Content-Type header is set.
    const std::optional<std::string> body_text = body ? std::optional(json::write_compact(*body)) : std::nullopt;
    bool sent_again = false;
    for (;;) {
        http::Request request;
        request.method = method_name(method);
        request.url = url;
        request.limits = kApiLimits;
        request.max_body = max_body;
        request.headers.emplace_back("Authorization", "Bearer " + token);
        if (body_text) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = *body_text;
        }
        auto answer = http::perform(request);
        // Only a request without any answer is a network error here. A body that breaks off after
        // the status arrived is kept in body_error, so the status can still decide.
        if (!answer.answered) return ApiError::network(answer.error.value_or("no answer"));
        if (answer.status == 401) {
            if (sent_again) return ApiError::session_expired();
            // The rejected token is passed along so that the source knows which one failed. The
            // refresh runs without token_mu_, and the lock is taken again just to store the
            // result.
            auto fresh = token_source_->refresh_after_rejection(token);
            if (!fresh) return std::move(fresh.error());
            token = std::move(*fresh);
            {
                std::lock_guard lock(token_mu_);
                token_cache_ = token;
            }
            sent_again = true;
            continue;
        }
        HttpResponse response;
        response.status = static_cast<std::uint16_t>(answer.status);
        response.headers = std::move(answer.headers);
        response.body = std::move(answer.body);
        response.body_error = std::move(answer.error);
        response.too_large = answer.too_large;
        return response;
    }
}

// Chooses the error by status and, for 409, by the "code" member of the body. A body that is
// missing, broken or not JSON acts as null, which leaves the code empty and the optional numbers
// unset, so the status alone still gives an error.
ApiError ApiClient::decode_error(const HttpResponse& response) {
    const std::uint16_t status = response.status;
    json::Value body = response.body_error ? json::Value() : json::Value::parse(response.body, nullptr, false);
    if (body.is_discarded()) body = json::Value();
    std::string code;
    if (body.is_object())
        if (auto it = body.find("code"); it != body.end() && it->is_string()) code = it->get<std::string>();

    if (status == 409) {
        if (code == "rev_conflict") {
            std::optional<SyncRecord> current;
            // A record that cannot be read leaves current empty; the conflict itself is still
            // reported.
            if (auto it = body.find("current"); it != body.end())
                if (auto record = records::from_value<SyncRecord>(*it)) current = std::move(*record);
            return ApiError::record_changed(std::move(current));
        }
        if (code == "blob_missing") return ApiError::file_not_stored();
        // An answer without a usable epoch is reported with epoch 0.
        if (code == "account_erased") return ApiError::account_erased(read_epoch(body).value_or(0));
        if (code == "team_has_members") return ApiError::team_has_members(records::blocking_team_names(body));
        return ApiError::api(status, std::move(code));
    }
    if (status == 413)
        return ApiError::too_large(std::move(code), non_negative(body, "limit"), non_negative(body, "used"),
                                   non_negative(body, "requested"));
    // Must stand before the general cases: 502 means unavailable storage, while 503 falls through
    // to a server error. What remains below 500, such as 404, keeps its code in an API error.
    if (status == 502) return ApiError::storage_unavailable();
    if (status < 500) return ApiError::api(status, std::move(code));
    return ApiError::server(status);
}

// ---- the sync operations ----

ApiResult<ChangesPage> ApiClient::changes(std::int64_t since, std::uint32_t limit) {
    auto address = url({"changes"});
    if (!address) return std::move(address.error());
    const auto full = with_query(*address, {{"since", std::to_string(since)}, {"limit", std::to_string(limit)}});
    return read_answer<ChangesPage>(send_authorized(HttpMethod::Get, full));
}

// Writes or deletes one record. The server's "rev_conflict" answer comes back as RecordChanged,
// with the server's record if it was readable.
ApiResult<SyncRecord> ApiClient::put_record(const std::string& kind, const std::string& key, std::int64_t base_rev,
                                            const std::optional<json::Value>& data, std::uint64_t epoch) {
    json::Value body = json::Value::object();
    body["base_rev"] = base_rev;
    // No data means deletion: the body then has "deleted" and no "data", so the two never occur
    // together.
    if (data)
        body["data"] = *data;
    else
        body["deleted"] = true;
    body["epoch"] = epoch;
    auto address = url({"records", kind, key});
    if (!address) return std::move(address.error());
    return read_answer<SyncRecord>(send_authorized(HttpMethod::Put, *address, &body));
}

// Sends only the description of a file; the content itself travels through upload_file.
ApiResult<BlobRequest> ApiClient::request_blob(const std::string& kind, const std::string& sha256, std::uint64_t size,
                                               std::uint64_t epoch) {
    json::Value body = json::Value::object();
    body["epoch"] = epoch;
    body["kind"] = kind;
    body["sha256"] = sha256;
    body["size"] = size;
    auto address = url({"blobs"});
    if (!address) return std::move(address.error());
    return read_answer<BlobRequest>(send_authorized(HttpMethod::Post, *address, &body));
}

// A POST without a body; the id in the path is all the server gets.
ApiResult<SyncBlob> ApiClient::complete_blob(std::int64_t id) {
    auto address = url({"blobs", std::to_string(id), "complete"});
    if (!address) return std::move(address.error());
    return read_answer<SyncBlob>(send_authorized(HttpMethod::Post, *address));
}

ApiResult<BlobDownload> ApiClient::blob_download(std::int64_t id) {
    auto address = url({"blobs", std::to_string(id), "download"});
    if (!address) return std::move(address.error());
    return read_answer<BlobDownload>(send_authorized(HttpMethod::Get, *address));
}

ApiResult<Erased> ApiClient::erase_account_data() {
    auto address = url({"account-data"});
    if (!address) return std::move(address.error());
    return read_answer<Erased>(send_authorized(HttpMethod::Delete, *address));
}

// Only the status counts, so the body of a successful answer is not read as a record.
ApiResult<void> ApiClient::delete_account() {
    auto address = endpoint_url({"auth", "me"});
    if (!address) return std::move(address.error());
    auto sent = send_authorized(HttpMethod::Delete, *address);
    if (!sent) return std::move(sent.error());
    if (!sent->success()) return decode_error(*sent);
    return {};
}

// Sends the file with the method, address and headers given in upload, and without the access
// token. All of these are checked before the file is opened, so a refused upload touches neither
// disk nor network.
ApiResult<void> ApiClient::upload_file(const BlobUpload& upload, const std::filesystem::path& path) {
    if (!valid_method(upload.method)) return ApiError::invalid_response("invalid HTTP method");
    for (const auto& [name, value] : upload.headers)
        if (!valid_method(name) || !valid_header_value(value))
            return ApiError::invalid_response("invalid upload header");
    if (auto refused = check_storage_address(upload.url)) return *refused;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return ApiError::local_file(system_error());
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};

    http::Request request;
    request.method = upload.method;
    request.url = upload.url;
    request.limits = kTransferLimits;
    request.https_only = !loopback_http_;
    for (const auto& [name, value] : upload.headers) {
        // curl frames the body itself; a given length is handed to it rather than sent twice.
        if (curl_strequal(name.c_str(), "Content-Length")) {
            char* end = nullptr;
            // On overflow strtoull reports only through errno, so it must be cleared first. A
            // value of "123" becomes body_length 123 and is left out of the header list.
            errno = 0;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (errno == 0 && end && *end == '\0' && !value.empty()) {
                request.body_length = n;
                continue;
            }
        }
        request.headers.emplace_back(name, value);
    }
    // Gives at most 4096 bytes per call. Zero means the end of the file and none a read error;
    // ferror tells them apart, as fread returns 0 for both.
    request.body_source = [file](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        const std::size_t n = std::fread(buffer, 1, std::min<std::size_t>(size, 4096), file);
        if (n == 0 && std::ferror(file)) return std::nullopt;
        return n;
    };
    auto answer = http::perform(request);
    if (!answer.answered) return ApiError::network(answer.error.value_or("no answer"));
    // The status comes before answer.error, so a server that refuses and then drops the connection
    // is reported as a refusal, not as a network failure.
    if (answer.status < 200 || answer.status > 299)
        return ApiError::transfer_refused(static_cast<std::uint16_t>(answer.status));
    if (answer.error) return ApiError::network(*answer.error);
    return {};
}

// Streams the body into path without holding it in memory. A refusal or an early network failure
// leaves an existing file alone, because it is opened only when the first accepted piece arrives.
// After a later error path may hold part of the content, so use it only on success.
ApiResult<void> ApiClient::download_file(const std::string& url, const std::filesystem::path& path) {
    if (auto refused = check_storage_address(url)) return *refused;
    std::FILE* file = nullptr;
    bool refused = false;
    std::optional<std::string> local_error;
    http::Request request;
    request.url = url;
    request.limits = kTransferLimits;
    request.https_only = !loopback_http_;
    request.on_piece = [&](int status, std::string_view piece) -> std::optional<std::string> {
        // Stops at the first piece of a refused answer, so an error page never reaches the file.
        if (status < 200 || status > 299) {
            refused = true;
            return std::string("refused");
        }
        if (!file) {
            file = std::fopen(path.c_str(), "wb");
            // The cause is kept in local_error because perform sees only a stopped transfer;
            // without it a full disk would look like a network error.
            if (!file) {
                local_error = system_error();
                return local_error;
            }
        }
        if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
            local_error = system_error();
            return local_error;
        }
        return std::nullopt;
    };
    auto answer = http::perform(request);
    struct Closer {
        // A reference to the pointer, not a copy, so the closer sees the null set after the
        // explicit close and does not close the file twice.
        std::FILE*& f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } closer{file};

    // The order matters: stopping from on_piece may also set answer.error, so the recorded local
    // error and the refusal are tested before it.
    if (local_error) return ApiError::local_file(*local_error);
    if (!answer.answered) return ApiError::network(answer.error.value_or("no answer"));
    if (refused || answer.status < 200 || answer.status > 299)
        return ApiError::transfer_refused(static_cast<std::uint16_t>(answer.status));
    if (answer.error) return ApiError::network(*answer.error);
    // An empty body brings no piece, so the file was not opened yet. Opening it here makes a
    // successful empty download leave an empty file.
    if (!file) {
        file = std::fopen(path.c_str(), "wb");
        if (!file) return ApiError::local_file(system_error());
    }
    // Written data may still sit in the buffer, so a full disk can show up only now. Both the
    // flush and the close must succeed before the download counts as done.
    if (std::fflush(file) != 0) return ApiError::local_file(system_error());
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0) return ApiError::local_file(system_error());
    return {};
}

}  // namespace tsn::cloud
