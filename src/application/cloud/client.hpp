#pragma once
// The cloud client: the error of every cloud call, the access-token source it draws bearer
// tokens from, the nine sync operations, and `ApiClient`, their one implementation.
//
//   auto client = ApiClient::create(cloud_api_base(), std::make_shared<SessionTokenSource>(app, user.id));
//   if (!client) return client.error();
//   auto page = (*client)->changes(since, 500);      // blocks the calling task
//   if (!page) log(page.error().message());
//
// Every call blocks the calling thread (a task of the runtime, never the main thread). One client
// may serve several tasks at once; they share only its token cache.

#include "records/cloud_records.hpp"
#include "json/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tsn::cloud {

using records::BlobDownload;
using records::BlobRequest;
using records::BlobUpload;
using records::ChangesPage;
using records::Erased;
using records::SyncBlob;
using records::SyncRecord;

// The error of every cloud call. `message()` is its one rendering.
struct ApiError {
    enum class Kind : std::uint8_t {
        Network,             // text
        SessionExpired,
        OtherAccount,
        SyncToggled,         // raised by the sync side only
        StorageUnavailable,
        Server,              // status
        AccountErased,       // epoch
        TeamHasMembers,      // teams
        RecordChanged,       // current
        FileNotStored,
        TooLarge,            // code (in `text`), limit, used, requested
        Api,                 // status, code (in `text`)
        TransferRefused,     // status
        LocalFile,           // text
        InvalidResponse,     // text
        AddressRefused,      // text: why a storage address was not used (never the address)
    };

    Kind kind = Kind::Network;
    std::string text;          // the description, or the service's code for TooLarge and Api
    std::uint16_t status = 0;  // Server, Api, TransferRefused
    std::uint64_t epoch = 0;   // AccountErased
    std::vector<std::string> teams;     // TeamHasMembers
    std::optional<SyncRecord> current;  // RecordChanged: the record as the service holds it
    std::optional<std::uint64_t> limit, used, requested;  // TooLarge

    static ApiError make(Kind kind, std::string text = {}) {
        ApiError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
    static ApiError network(std::string text) { return make(Kind::Network, std::move(text)); }
    static ApiError session_expired() { return make(Kind::SessionExpired); }
    static ApiError other_account() { return make(Kind::OtherAccount); }
    static ApiError sync_toggled() { return make(Kind::SyncToggled); }
    static ApiError storage_unavailable() { return make(Kind::StorageUnavailable); }
    static ApiError server(std::uint16_t status);
    static ApiError account_erased(std::uint64_t epoch);
    static ApiError team_has_members(std::vector<std::string> teams);
    static ApiError record_changed(std::optional<SyncRecord> current);
    static ApiError file_not_stored() { return make(Kind::FileNotStored); }
    static ApiError too_large(std::string code, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used,
                              std::optional<std::uint64_t> requested);
    static ApiError api(std::uint16_t status, std::string code);
    static ApiError transfer_refused(std::uint16_t status);
    static ApiError local_file(std::string text) { return make(Kind::LocalFile, std::move(text)); }
    static ApiError invalid_response(std::string text) { return make(Kind::InvalidResponse, std::move(text)); }
    static ApiError address_refused(std::string text) { return make(Kind::AddressRefused, std::move(text)); }

    // "network failure: ...", "the session expired", "API error 409: ...", ...
    std::string message() const;
    // The service's refusal code of TooLarge and Api; empty otherwise.
    const std::string& code() const { return text; }

    bool operator==(const ApiError&) const = default;
};

// A value of a cloud call or its ApiError.
template <class T>
class ApiResult {
public:
    ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT(implicit)
    ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const ApiError& error() const { return std::get<1>(v_); }
    ApiError& error() { return std::get<1>(v_); }

private:
    std::variant<T, ApiError> v_;
};

// Success without a value, or the ApiError.
template <>
class ApiResult<void> {
public:
    ApiResult() = default;
    ApiResult(ApiError error) : error_(std::move(error)) {}  // NOLINT(implicit)
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const ApiError& error() const { return *error_; }
    ApiError& error() { return *error_; }

private:
    std::optional<ApiError> error_;
};

// Where a client's bearer tokens come from. Both calls block.
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;
    // The access token of the account the source is bound to. Sends nothing.
    virtual ApiResult<std::string> current_access_token() = 0;
    // A token to retry with after the service refused `rejected` (the token just sent).
    virtual ApiResult<std::string> refresh_after_rejection(const std::string& rejected) = 0;
};

// The sync interface of the cloud service.
class SyncApi {
public:
    virtual ~SyncApi() = default;
    // GET sync/changes?since=&limit=
    virtual ApiResult<ChangesPage> changes(std::int64_t since, std::uint32_t limit) = 0;
    // PUT sync/records/{kind}/{key}; no `data` writes a deletion.
    virtual ApiResult<SyncRecord> put_record(const std::string& kind, const std::string& key, std::int64_t base_rev,
                                             const std::optional<json::Value>& data, std::uint64_t epoch) = 0;
    // POST sync/blobs
    virtual ApiResult<BlobRequest> request_blob(const std::string& kind, const std::string& sha256, std::uint64_t size,
                                                std::uint64_t epoch) = 0;
    // POST sync/blobs/{id}/complete
    virtual ApiResult<SyncBlob> complete_blob(std::int64_t id) = 0;
    // GET sync/blobs/{id}/download
    virtual ApiResult<BlobDownload> blob_download(std::int64_t id) = 0;
    // DELETE sync/account-data; the answer carries the new epoch.
    virtual ApiResult<Erased> erase_account_data() = 0;
    // DELETE auth/me
    virtual ApiResult<void> delete_account() = 0;
    // The file at `path` to the storage address of `upload`, with its method and headers, no token.
    virtual ApiResult<void> upload_file(const BlobUpload& upload, const std::filesystem::path& path) = 0;
    // GET `url` (no token) into the file at `path`, replacing it. A failed download may leave a
    // partly written file; the caller checks size and digest.
    virtual ApiResult<void> download_file(const std::string& url, const std::filesystem::path& path) = 0;
};

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };

// An answer of the service, its body read whole. `body_error` is set when the connection failed
// while the body was being read (the body is then incomplete).
struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> body_error;
    bool too_large = false;  // the body passed the caller's cap and was cut off

    bool success() const { return status >= 200 && status <= 299; }
};

// The API base of the cloud service: the built-in address, or TSN_CLOUD_API_BASE where test
// overrides are honoured.
std::string cloud_api_base();

// The cloud client of one account.
class ApiClient : public SyncApi {
public:
    // Trims every trailing "/" of `api_base`. ApiError::Network when an HTTP client cannot be made.
    static ApiResult<std::shared_ptr<ApiClient>> create(std::string api_base,
                                                        std::shared_ptr<AccessTokenSource> token_source);

    // The API base followed by `segments`, each percent-encoded as one path segment.
    // ApiError::InvalidResponse "Invalid API URL: ..." / "Invalid API URL" for an unusable base.
    ApiResult<std::string> endpoint_url(const std::vector<std::string>& segments) const;
    // endpoint_url with "sync" in front.
    ApiResult<std::string> url(const std::vector<std::string>& segments) const;

    // One request with the bearer token; after a 401 the token is refreshed once and the request
    // sent again. Answers any status but a retried 401 (ApiError::SessionExpired).
    // `max_body` (0: none) caps the answer body: a longer one is cut off and marked too_large.
    ApiResult<HttpResponse> send_authorized(HttpMethod method, const std::string& url,
                                            const json::Value* body = nullptr, std::size_t max_body = 0);
    // The ApiError of an answer outside 200-299 (from its status and JSON body's `code`).
    static ApiError decode_error(const HttpResponse& response);

    const std::string& api_base() const { return api_base_; }

    // Whether the client sends files to a storage address: https only, or plain http to a
    // loopback address while the API base itself is one (a service on this computer, as in
    // tests). ApiError::AddressRefused otherwise, before anything is opened or sent.
    std::optional<ApiError> check_storage_address(const std::string& url) const;

    ApiResult<ChangesPage> changes(std::int64_t since, std::uint32_t limit) override;
    ApiResult<SyncRecord> put_record(const std::string& kind, const std::string& key, std::int64_t base_rev,
                                     const std::optional<json::Value>& data, std::uint64_t epoch) override;
    ApiResult<BlobRequest> request_blob(const std::string& kind, const std::string& sha256, std::uint64_t size,
                                        std::uint64_t epoch) override;
    ApiResult<SyncBlob> complete_blob(std::int64_t id) override;
    ApiResult<BlobDownload> blob_download(std::int64_t id) override;
    ApiResult<Erased> erase_account_data() override;
    ApiResult<void> delete_account() override;
    ApiResult<void> upload_file(const BlobUpload& upload, const std::filesystem::path& path) override;
    ApiResult<void> download_file(const std::string& url, const std::filesystem::path& path) override;

    ApiClient(std::string api_base, std::shared_ptr<AccessTokenSource> token_source);  // use create

private:
    std::string api_base_;
    bool loopback_http_ = false;  // the API base is plain http on a loopback address
    std::shared_ptr<AccessTokenSource> token_source_;
    std::mutex token_mu_;  // held while the first token is fetched; never across a request
    std::optional<std::string> token_cache_;
};

// The `epoch` member of an error body when it is a non-negative integer.
std::optional<std::uint64_t> read_epoch(const json::Value& body);

// `url` with the query pairs form-encoded and appended in order.
std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tsn::cloud
