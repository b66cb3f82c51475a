#pragma once
// The YouTube stream resolver: a video id turned into its direct audio stream by one yt-dlp
// run, shared by concurrent callers, cached while the address stays valid, and prefetched (at
// most two runs at a time) for the results the user sees.

#include "application/web_import/cancel.hpp"
#include "application/web_import/urls.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tsn::web_import {

struct ResolvedStream {
    std::string video_id;
    std::string title;
    std::optional<double> duration;
    Url url;
    std::string ext;
    std::optional<std::uint64_t> filesize;
    std::optional<std::string> user_agent;
};
using SharedStream = std::shared_ptr<const ResolvedStream>;

Result<ResolvedStream> parse_youtube_stream_info(std::string_view out, const std::string& video_id);
// The yt-dlp run of one resolution (deadline from `ytdlp_deadlines().stream`).
Result<ResolvedStream> resolve_youtube_stream(const std::string& video_id, const CancelToken& cancel);

struct ResolveCancelled {};
using ResolveOutcome = std::variant<SharedStream, ResolveCancelled, std::string>;  // stream, cancelled, failure
using ResolveHandle = std::shared_future<ResolveOutcome>;

class StreamCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kCapacity = 64;

    SharedStream get(const std::string& video_id, Clock::time_point now);
    void insert(SharedStream stream, std::chrono::seconds lifetime, Clock::time_point now);
    void remove(const std::string& video_id);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::pair<SharedStream, Clock::time_point>> entries_;
};

// Seconds the stream may stay cached, from its "expire" and the wall clock; none when not at all.
std::optional<std::chrono::seconds> stream_cache_lifetime(const Url& url, std::uint64_t now_unix);

class StreamResolver : public std::enable_shared_from_this<StreamResolver> {
public:
    using ResolveFn = std::function<Result<ResolvedStream>(const std::string& video_id, const CancelToken& cancel)>;
    static constexpr std::size_t kPrefetchPermits = 2;
    static constexpr std::size_t kMaxPrefetch = 8;

    static std::shared_ptr<StreamResolver> create(ResolveFn resolve_fn);

    ResolveHandle resolve(const std::string& video_id, const CancelToken& cancel, bool prefetch);
    void prefetch(const std::vector<std::string>& video_ids);
    void cancel_prefetch();

    StreamCache& cache() { return cache_; }
    SharedStream cached_stream(const std::string& video_id) { return cache_.get(video_id, StreamCache::Clock::now()); }
    void forget(const std::string& video_id) { cache_.remove(video_id); }
    bool pending(const std::string& video_id) const;

private:
    explicit StreamResolver(ResolveFn resolve_fn) : resolve_fn_(std::move(resolve_fn)) {}
    ResolveOutcome run_resolution(const std::string& video_id, std::uint64_t generation, const CancelToken& cancel,
                                  bool prefetch);
    void run_prefetch(const std::string& video_id, const CancelToken& token);
    bool acquire_permit(const CancelToken& token);
    void release_permit();

    ResolveFn resolve_fn_;
    StreamCache cache_;
    mutable std::mutex pending_mu_;
    std::map<std::string, std::pair<ResolveHandle, std::uint64_t>> pending_;
    std::uint64_t generation_ = 0;  // under pending_mu_
    std::mutex prefetch_mu_;
    CancelToken prefetch_token_;
    std::mutex permits_mu_;
    std::condition_variable permits_cv_;
    std::size_t permits_ = kPrefetchPermits;
};

// Waits for `handle` or for `token`; none when the token fired first.
std::optional<ResolveOutcome> wait_outcome(const ResolveHandle& handle, const CancelToken& token);

}  // namespace tsn::web_import
