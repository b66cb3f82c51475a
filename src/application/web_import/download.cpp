/*
 * Fetches a web file to disk through libcurl while controlling which machine is contacted, how
 * much is read and how long it takes. A transfer issues one plain GET or a series of range
 * requests, and each runs through a redirect loop that resolves and checks the host, then ties the
 * connection to a checked address. The curl callbacks hand headers and body pieces to lambdas that
 * judge the answer and write the partial file; a text they return stops the transfer and becomes
 * the error. A rename at the end gives the finished file its real name. Network settings are
 * process-wide and guarded by a mutex.
 */
#include "application/web_import/download.hpp"

#include "application/sound/sound_import.hpp"
#include "infrastructure/net/web_protocols.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

// Guards g_network. Readers take a copy through download_network(), so the lock is not held during
// name resolution or a transfer.
std::mutex g_network_mu;
DownloadNetwork g_network;

// curl's global setup must finish before handles are used from several threads, so guarded_get
// runs it through this flag.
std::once_flag g_curl_once;

Result<std::vector<std::string>> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type; asking for
    // stream sockets avoids these repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return Result<std::vector<std::string>>::failure(kUnreachable);
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = p->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        if (inet_ntop(p->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

// Decides whether check_download_target can skip name resolution. A host in URL form such as
// "[::1]" loses its brackets first, because inet_pton does not accept them.
bool is_address_literal(const std::string& host) {
    // Sixteen bytes hold a binary IPv6 address, and the four bytes of an IPv4 address fit as well.
    unsigned char buf[16];
    std::string s = host;
    if (s.size() >= 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string bare_address(std::string s) {
    if (s.size() >= 2 && s.front() == '[') s = s.substr(1, s.size() - 2);
    return s;
}

// State of one connection attempt, shared by the curl callbacks. guarded_get resets it before each
// attempt, so nothing from a failed address or an earlier redirect leaks into the next one.
struct Context {
    const CancelToken* cancel = nullptr;
    HttpResponse response;
    bool started = false;   // the final answer's headers were handed on
    bool redirect = false;  // a 3xx answer with a Location
    ResponseFn on_response;
    ChunkFn on_chunk;
    // Set when a callback refuses the answer. curl then reports only a generic write error, so
    // guarded_get looks here before it looks at curl's own code.
    std::optional<std::string> abort_text;
};

std::string trim_header(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return std::string(v);
}

// curl calls this once per header line, with data that is not null-terminated. Returning a count
// other than size * n makes curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ctx = static_cast<Context*>(user);
    const std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
        // A status line starts a new header block. One request can bring several, such as a 100
        // before the final 200, so headers of the earlier block are dropped.
        ctx->response = HttpResponse{};
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) ctx->response.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return size * n;
    }
    // The blank line ends a header block, and only now are status and headers complete enough to
    // judge.
    if (line == "\r\n" || line == "\n") {
        const long st = ctx->response.status;
        if (st >= 100 && st < 200) return size * n;
        // A 3xx with a Location is left to guarded_get, and on_response never sees it. A 3xx
        // without one counts as a final answer, so on_response decides.
        if (st >= 300 && st < 400 && ctx->response.headers.count("location")) {
            ctx->redirect = true;
            return size * n;
        }
        ctx->started = true;
        if (auto err = ctx->on_response(ctx->response)) {
            ctx->abort_text = *err;
            return 0;
        }
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ctx->response.headers[ascii_lower(trim_header(line.substr(0, colon)))] = trim_header(line.substr(colon + 1));
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* ctx = static_cast<Context*>(user);
    // The body of a redirect answer is read and thrown away, so that it cannot end up in the
    // caller's file.
    if (ctx->redirect || !ctx->started) return size * n;
    if (ctx->cancel->is_cancelled()) return 0;
    if (auto err = ctx->on_chunk(data, size * n)) {
        ctx->abort_text = *err;
        return 0;
    }
    return size * n;
}

// curl calls this regularly even when no data arrives, so a cancel also takes effect during a
// stalled transfer. A nonzero answer aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Context*>(user)->cancel->is_cancelled() ? 1 : 0;
}

// A failed attempt that never reached the server: the next address may be tried.
bool never_connected(CURL* c, CURLcode rc, const Context& ctx) {
    // Once a status line or an abort text exists, the server has answered, and trying another
    // address would repeat the request.
    if (rc == CURLE_OK || ctx.abort_text || ctx.response.status != 0) return false;
    if (rc == CURLE_COULDNT_CONNECT) return true;
    curl_off_t connected = 0;
    // A timeout counts only when the connect time is still 0, meaning the connection was never
    // established. A timeout while waiting for data is final.
    return rc == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
           connected == 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> HttpResponse::visible(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    // The unsigned type matters: with a signed char, bytes above 0x7F would be negative and only
    // be caught by the lower bound.
    for (unsigned char c : it->second)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> HttpResponse::length() const {
    auto v = visible("content-length");
    // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits (maximum
    // 18446744073709551615), so the sum below cannot overflow. A longer value is treated as
    // unknown.
    if (!v || v->empty() || v->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// Runs one request per visited URL and follows redirects itself. Each hop repeats the address
// check, and within a hop the checked addresses are tried in order until one connects. The
// callbacks see only the final answer.
RequestResult guarded_get(const DownloadClient& client, const Url& first, const std::vector<std::string>& headers,
                      const CancelToken& cancel, const ResponseFn& on_response, const ChunkFn& on_chunk) {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const DownloadNetwork net = download_network();
    Url current = first;
    for (int visited = 1;; ++visited) {
        if (cancel.is_cancelled()) return {Outcome::Cancelled, "cancelled"};
        // The addresses checked here are the ones dialled below. Letting curl resolve the name
        // again could give a different, unchecked address.
        auto addresses = check_download_target(current.host);
        if (!addresses) return {Outcome::Failed, addresses.error()};
        const std::uint16_t port = current.port.value_or(current.scheme == "https" ? 443 : 80);
        // Each checked address in turn, until one takes the connection.
        std::unique_ptr<CURL, EasyDeleter> easy;
        Context ctx;
        CURLcode rc = CURLE_COULDNT_CONNECT;
        // The list holds at least one address, since check_download_target fails on an empty one,
        // so `easy` is set after the loop.
        for (std::size_t at = 0; at < addresses->size(); ++at) {
            if (cancel.is_cancelled()) return {Outcome::Cancelled, "cancelled"};
            std::string address = bare_address((*addresses)[at]);
            // An IPv6 address needs brackets here, because colons separate the four fields of the
            // connect-to entry.
            if (address.find(':') != std::string::npos) address = "[" + address + "]";
            // The form is host:port:address:port. curl dials the address but keeps the URL's host
            // name for the Host header and the TLS certificate check.
            const std::string connect_to = current.host + ":" + std::to_string(port) + ":" + address + ":" +
                                           std::to_string(net.connect_port.value_or(port));
            easy.reset(curl_easy_init());
            if (!easy) return {Outcome::Failed, "the client could not be created"};
            std::unique_ptr<curl_slist, ListDeleter> connect(curl_slist_append(nullptr, connect_to.c_str()));
            std::unique_ptr<curl_slist, ListDeleter> header_list;
            // curl_slist_append returns the head of the same list, so ownership is released first;
            // otherwise reset would free the list it is about to hold.
            for (const auto& h : headers) header_list.reset(curl_slist_append(header_list.release(), h.c_str()));
            ctx = Context{};
            ctx.cancel = &cancel;
            ctx.on_response = on_response;
            ctx.on_chunk = on_chunk;
            const std::string text = current.text();
            CURL* c = easy.get();
            curl_easy_setopt(c, CURLOPT_URL, text.c_str());
            if (tsn::net::allow_only_web_protocols(c) != CURLE_OK) return {Outcome::Failed, "the client could not be created"};
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
            // The empty string also overrides proxy environment variables, so the connection goes
            // straight to the pinned address.
            curl_easy_setopt(c, CURLOPT_PROXY, "");
            curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect.get());
            // If curl followed redirects itself, the new target would skip both redirect_ok and
            // the address check.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(client.connect_timeout.count()));
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // Together with the limit of 1 byte per second, this ends a transfer that stalls for
            // read_timeout, while a slow but steady one goes on.
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.read_timeout.count()));
            // This limit covers a single attempt, so it starts afresh for each address, redirect
            // and range request.
            curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(client.total_timeout.count()));
            // Keeps curl from using signals for its timeouts, which is unsuitable in a program
            // with several threads.
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
            rc = curl_easy_perform(c);
            if (!never_connected(c, rc, ctx)) break;
        }
        CURL* c = easy.get();
        // The order matters. A cancel or a refusal by a callback also shows up as a curl error, so
        // both are ruled out before rc is interpreted.
        if (cancel.is_cancelled()) return {Outcome::Cancelled, "cancelled"};
        if (ctx.abort_text) return {Outcome::Aborted, *ctx.abort_text};
        if (rc == CURLE_OPERATION_TIMEDOUT) return {Outcome::Timeout, ""};
        if (rc != CURLE_OK) return {Outcome::Failed, curl_easy_strerror(rc)};
        if (!ctx.redirect) {
            // A transfer can succeed without on_header seeing the closing blank line; on_response
            // still has to accept the answer before it counts as Ok.
            if (!ctx.started) {
                ctx.started = true;
                if (auto err = on_response(ctx.response)) return {Outcome::Aborted, *err};
            }
            return {};
        }
        // The first request is visit 1, so three redirects are followed and a fourth is refused.
        if (visited >= 4) return {Outcome::Redirect, "too many redirects"};
        char* location = nullptr;
        // curl gives the absolute target here, even for a relative Location. The string belongs to
        // the handle, so it is parsed before the handle is replaced.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        auto target = location ? parse_url(location) : std::nullopt;
        if (!target || !client.redirect_ok(*target)) return {Outcome::Redirect, "redirect refused"};
        current = *target;
    }
}

std::string http_error_text(const RequestResult& r, const std::string& subject) {
    if (r.outcome == Outcome::Timeout) return "The " + subject + " timed out";
    if (r.outcome == Outcome::Redirect) return "The " + subject + " was redirected to a place that is not allowed";
    return "The " + subject + " failed: " + r.text;
}

namespace {

std::string status_text(long status) { return "The download failed (HTTP " + std::to_string(status) + ")"; }

constexpr const char* kNotAudio = "This link is not an audio file";
constexpr const char* kTooLarge = "This file is too large";
constexpr const char* kBadRange = "The download failed (unexpected range)";

// Owns the open partial file. close() may be called repeatedly, and the destructor closes the file
// on early exits.
struct PartFile {
    std::FILE* f = nullptr;
    ~PartFile() { close(); }
    void close() {
        if (f) std::fclose(f);
        f = nullptr;
    }
};

std::optional<std::string> open_part(PartFile& file, const fs::path& part) {
    // In a ranged download each part's answer comes through here. Reopening with "wb" would
    // truncate the parts already written.
    if (file.f) return std::nullopt;
    file.f = std::fopen(part.c_str(), "wb");
    if (!file.f) return "Failed to create the download file: " + std::string(std::strerror(errno));
    return std::nullopt;
}

std::optional<std::string> write_chunk(PartFile& file, const char* data, std::size_t n) {
    if (n && std::fwrite(data, 1, n, file.f) != n)
        return "Failed to write the download: " + std::string(std::strerror(errno));
    return std::nullopt;
}

// Forces buffered data out while an error can still be reported, such as a full disk; close()
// ignores the result of fclose.
std::optional<std::string> flush_part(PartFile& file) {
    if (file.f && std::fflush(file.f) != 0)
        return "Failed to write the download: " + std::string(std::strerror(errno));
    return std::nullopt;
}

// The whole transfer; the partial file is left open in `file` for the caller to close.
Result<std::uint64_t> transfer(const DownloadClient& client, const Url& url, const fs::path& part,
                               const CancelToken& cancel, const std::optional<std::string>& user_agent,
                               std::uint64_t max_bytes, std::optional<std::uint64_t> range_size, PartFile& file) {
    using R = Result<std::uint64_t>;
    auto outcome_error = [](const RequestResult& r) -> std::string {
        // download_with_deadline compares against this exact text to recognise a cancelled
        // transfer, so the two must stay in step.
        if (r.outcome == Outcome::Cancelled) return "cancelled";
        if (r.outcome == Outcome::Aborted) return r.text;
        return http_error_text(r, "download");
    };

    if (!range_size) {
        std::uint64_t total = 0;
        auto r = guarded_get(
            client, url, {}, cancel,
            [&](const HttpResponse& resp) -> std::optional<std::string> {
                if (resp.status < 200 || resp.status > 299) return status_text(resp.status);
                if (!is_audio_content_type(resp.visible("content-type"))) return std::string(kNotAudio);
                if (auto len = resp.length(); len && *len > max_bytes) return std::string(kTooLarge);
                return open_part(file, part);
            },
            [&](const char* data, std::size_t n) -> std::optional<std::string> {
                total += n;
                // Content-Length may be missing or wrong, so the bytes that really arrive are
                // counted too.
                if (total > max_bytes) return std::string(kTooLarge);
                return write_chunk(file, data, n);
            });
        if (r.outcome != Outcome::Ok) return R::failure(outcome_error(r));
        if (auto err = flush_part(file)) return R::failure(*err);
        return total;
    }

    // Fetches consecutive ranges into one file. With n = 1000 and a 2500-byte file, the requests
    // are 0-999, 1000-1999 and 2000-2999; the last brings 500 bytes, start becomes 2500 and the
    // loop ends.
    const std::uint64_t n = *range_size;
    std::uint64_t start = 0;
    while (true) {
        // The end is inclusive, hence n - 1, and it is capped at UINT64_MAX so the addition cannot
        // wrap around.
        const std::uint64_t end = start > UINT64_MAX - (n - 1) ? UINT64_MAX : start + (n - 1);
        std::vector<std::string> headers{"Range: bytes=" + std::to_string(start) + "-" + std::to_string(end)};
        if (user_agent) headers.push_back("User-Agent: " + *user_agent);
        bool partial = false, past_end = false;
        std::uint64_t expected = 0, got = 0;
        std::optional<std::uint64_t> total;
        auto r = guarded_get(
            client, url, headers, cancel,
            [&](const HttpResponse& resp) -> std::optional<std::string> {
                // When the total is unknown and the size is an exact multiple of n, the end shows
                // only as a 416 on the next request. A 2000-byte file read in steps of 1000 ends
                // this way. At start 0 a 416 is an error.
                if (resp.status == 416 && start > 0) {
                    past_end = true;
                    return std::nullopt;
                }
                if (resp.status < 200 || resp.status > 299) return status_text(resp.status);
                if (!is_audio_content_type(resp.visible("content-type"))) return std::string(kNotAudio);
                if (resp.status == 206) {
                    auto header = resp.visible("content-range");
                    auto range = header ? parse_content_range(*header) : std::nullopt;
                    // The part must begin exactly where the file ends so far, or the pieces would
                    // not join up. It may be shorter than requested but not longer.
                    if (!range || range->first != start || range->last > end) return std::string(kBadRange);
                    if (range->total) {
                        if (*range->total > max_bytes) return std::string(kTooLarge);
                        if (range->last >= *range->total) return std::string(kBadRange);
                    }
                    total = range->total;
                    partial = true;
                    expected = range->last - range->first + 1;
                } else {
                    // A 2xx answer other than 206 is taken as the whole file, which is fine for
                    // the first request. Later it would be appended to the parts already written.
                    if (start > 0) return std::string(kBadRange);
                    if (auto len = resp.length(); len && *len > max_bytes) return std::string(kTooLarge);
                }
                return open_part(file, part);
            },
            [&](const char* data, std::size_t len) -> std::optional<std::string> {
                if (past_end) return std::nullopt;
                got += len;
                // `start` holds the bytes of earlier parts, so the limit applies to the whole file
                // and not to one part.
                if (start + got > max_bytes) return std::string(kTooLarge);
                if (partial && got > expected) return std::string(kBadRange);
                return write_chunk(file, data, len);
            });
        if (r.outcome != Outcome::Ok) return R::failure(outcome_error(r));
        if (past_end) break;
        start += got;
        if (!partial) break;
        if (got != expected) return R::failure("The download was cut short");
        // With a known total, a short part just leads to another request. Without one, a part
        // shorter than n is taken as the end.
        if (total ? start >= *total : got < n) break;
    }
    if (auto err = flush_part(file)) return R::failure(*err);
    return start;
}

}  // namespace

void set_download_network(DownloadNetwork network) {
    std::lock_guard lock(g_network_mu);
    g_network = std::move(network);
}

DownloadNetwork download_network() {
    std::lock_guard lock(g_network_mu);
    return g_network;
}

Result<std::vector<std::string>> check_download_target(const std::string& host) {
    using R = Result<std::vector<std::string>>;
    const DownloadNetwork net = download_network();
    std::vector<std::string> addresses;
    if (is_address_literal(host)) {
        addresses.push_back(bare_address(host));
    } else {
        // A resolver set through set_download_network takes the place of the system one. Its own
        // error text is replaced by kUnreachable.
        auto resolved = net.resolve ? net.resolve(host) : system_resolve(host);
        if (!resolved) return R::failure(kUnreachable);
        addresses = std::move(*resolved);
        if (addresses.empty()) return R::failure("no address");
    }
    // One refused address refuses the whole host, even if the others are public, because
    // guarded_get may dial any address in the list. Exceptions are matched by their exact text.
    for (const auto& a : addresses) {
        const bool allowed = std::find(net.allowed_private.begin(), net.allowed_private.end(), a) !=
                             net.allowed_private.end();
        if (!allowed && !is_public_ip_text(a)) return R::failure(kPrivateNetwork);
    }
    return addresses;
}

Result<std::shared_ptr<const DownloadClient>> build_download_client(UrlPredicate redirect_ok) {
    auto client = std::make_shared<DownloadClient>();
    client->redirect_ok = std::move(redirect_ok);
    return std::shared_ptr<const DownloadClient>(std::move(client));
}

fs::path part_file_path(const fs::path& dest) { return fs::path(dest.native() + ".part"); }

Result<std::uint64_t> download_to_temp_file(const DownloadClient& client, const Url& url, const fs::path& dest,
                                            const CancelToken& cancel, const std::optional<std::string>& user_agent,
                                            std::uint64_t max_bytes, std::optional<std::uint64_t> range_size) {
    const fs::path part = part_file_path(dest);
    PartFile file;
    auto result = transfer(client, url, part, cancel, user_agent, max_bytes, range_size, file);
    // Must be read before close(), which resets the pointer.
    const bool opened = file.f != nullptr;
    file.close();
    if (result && !opened) {
        // An answer without a body still leaves an (empty) file.
        std::FILE* f = std::fopen(part.c_str(), "wb");
        if (f) std::fclose(f);
        else result = Result<std::uint64_t>::failure("Failed to create the download file: " +
                                                     std::string(std::strerror(errno)));
    }
    if (result) {
        std::error_code ec;
        // The partial file sits in the same folder as `dest`, so the rename replaces `dest` in one
        // step and readers never see a half-written file.
        fs::rename(part, dest, ec);
        if (!ec) return result;
        result = Result<std::uint64_t>::failure("Failed to save the download: " + ec.message());
    }
    std::error_code ignored;
    // Reached only on failure, including a failed rename. The partial file goes, while an existing
    // `dest` is left alone.
    fs::remove(part, ignored);
    return result;
}

Result<std::uint64_t> download_whole_file(const DownloadClient& client, const Url& url, const fs::path& dest,
                                          const CancelToken& cancel, std::uint64_t max_bytes) {
    return download_to_temp_file(client, url, dest, cancel, std::nullopt, max_bytes, std::nullopt);
}

// Adds an overall time limit by running a timer thread beside the download. The timer cancels a
// child token, so the caller's own token is not cancelled when time runs out.
Result<std::uint64_t> download_with_deadline(const DownloadClient& client, const Url& url, const fs::path& dest,
                                             const CancelToken& cancel, std::uint64_t max_bytes,
                                             std::chrono::milliseconds deadline) {
    const CancelToken child = cancel.child();
    const CancelToken done;
    bool timed_out = false;
    std::thread timer([&] {
        if (!done.wait_for(deadline)) {
            timed_out = true;
            child.cancel();
        }
    });
    auto result = download_whole_file(client, url, dest, child, max_bytes);
    // Wakes the timer early once the download has ended; otherwise join would wait for the rest of
    // the deadline.
    done.cancel();
    timer.join();
    // join comes first, so `timed_out` can be read without a lock. A download that finished just
    // as time ran out keeps its result, and a cancel by the caller is still reported as
    // "cancelled".
    if (timed_out && !result && result.error() == "cancelled" && !cancel.is_cancelled())
        return Result<std::uint64_t>::failure("The download timed out");
    return result;
}

Result<double> check_duration_limit(const fs::path& path) {
    auto fail = [&](std::string text) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return Result<double>::failure(std::move(text));
    };
    auto probe = sound::probe_sound_file(path);
    constexpr const char* kNotAudioFile = "This file is not a supported audio file";
    // A failure to open the file keeps its own text, since it says nothing about the format. Other
    // probe errors become the general message.
    if (!probe) return fail(probe.error().rfind("Failed to open file: ", 0) == 0 ? probe.error() : kNotAudioFile);
    if (probe->duration <= 0) return fail(kNotAudioFile);
    // 10800 seconds are 3 * 60 * 60; a sound of exactly three hours is still accepted.
    if (probe->duration > 10800.0) return fail("This sound is longer than 3 hours");
    return probe->duration;
}

}  // namespace tsn::web_import
