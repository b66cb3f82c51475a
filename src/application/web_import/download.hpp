#pragma once
// Guarded downloads from outside addresses: every target (first request and each redirect) is
// checked by a predicate, its name resolved and refused when any address is not public, and the
// connection pinned to the checked address. Bodies stream into "<dest>.part", which becomes
// `dest` only when complete.

#include "application/web_import/cancel.hpp"
#include "application/web_import/urls.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsn::web_import {

// Name resolution of guarded downloads. `allowed_private` lists addresses that may be reached
// although they are not public (tests use 127.0.0.1; default: none); `resolve` replaces the
// system resolver; `connect_port` sends every connection to that port of the checked address.
struct DownloadNetwork {
    std::vector<std::string> allowed_private;
    std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
    std::optional<std::uint16_t> connect_port;
};
void set_download_network(DownloadNetwork network);
DownloadNetwork download_network();

inline constexpr const char* kPrivateNetwork = "This link points to a private network";
inline constexpr const char* kUnreachable = "This site could not be reached";

// The addresses of `host` (a name or an address literal), each public unless allowed otherwise.
Result<std::vector<std::string>> check_download_target(const std::string& host);

using UrlPredicate = std::function<bool(const Url&)>;

struct DownloadClient {
    UrlPredicate redirect_ok;
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds read_timeout{30};
    std::chrono::seconds total_timeout{600};
};
Result<std::shared_ptr<const DownloadClient>> build_download_client(UrlPredicate redirect_ok);

// One GET through `client`, following its redirect rule. `on_response` sees the final answer's
// status and headers, `on_chunk` each piece of its body; either stops the transfer by answering
// a text, which comes back as `Aborted`.
struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    // A header's value; absent when it holds bytes other than tab and visible ASCII.
    std::optional<std::string> visible(const std::string& name) const;
    std::optional<std::uint64_t> length() const;
};
enum class Outcome { Ok, Cancelled, Timeout, Redirect, Failed, Aborted };
struct RequestResult {
    Outcome outcome = Outcome::Ok;
    std::string text;  // the failure's description, or the abort text
};
using ResponseFn = std::function<std::optional<std::string>(const HttpResponse&)>;
using ChunkFn = std::function<std::optional<std::string>(const char*, std::size_t)>;
RequestResult guarded_get(const DownloadClient& client, const Url& url, const std::vector<std::string>& headers,
                          const CancelToken& cancel, const ResponseFn& on_response, const ChunkFn& on_chunk);
// "The {subject} timed out" / "... was redirected to a place that is not allowed" / "... failed: ".
std::string http_error_text(const RequestResult& result, const std::string& subject);

std::filesystem::path part_file_path(const std::filesystem::path& dest);

Result<std::uint64_t> download_to_temp_file(const DownloadClient& client, const Url& url,
                                            const std::filesystem::path& dest, const CancelToken& cancel,
                                            const std::optional<std::string>& user_agent, std::uint64_t max_bytes,
                                            std::optional<std::uint64_t> range_size);
Result<std::uint64_t> download_whole_file(const DownloadClient& client, const Url& url,
                                          const std::filesystem::path& dest, const CancelToken& cancel,
                                          std::uint64_t max_bytes);
Result<std::uint64_t> download_with_deadline(const DownloadClient& client, const Url& url,
                                             const std::filesystem::path& dest, const CancelToken& cancel,
                                             std::uint64_t max_bytes, std::chrono::milliseconds deadline);

// The sound's length in seconds; refuses files that do not decode or run over 3 hours, and
// deletes the file whenever it refuses.
Result<double> check_duration_limit(const std::filesystem::path& path);

}  // namespace tsn::web_import
