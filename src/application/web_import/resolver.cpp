/*
 * Turns a YouTube video id into a direct audio stream by running yt-dlp and checking the JSON it
 * prints. The resolver looks in the cache, then among the pending runs, and only then starts a
 * detached thread, whose future is shared by callers with the same id. Prefetches take the same
 * road once they hold a permit. Waiting is separate from running, so one caller can give up while
 * the run goes on for others.
 */
#include "application/web_import/resolver.hpp"

#include "application/web_import/tools.hpp"
#include "application/web_import/ytdlp.hpp"
#include "infrastructure/log/log.hpp"
#include "json/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace tsn::web_import {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::web_import::resolver";
constexpr const char* kPreviewTarget = "tessarindo_lib::application::commands::web_preview";
using namespace std::chrono_literals;

bool printable_ascii(const std::string& s) {
    // Bytes above 0x7F fail whether char is signed or not: they are either negative or greater
    // than 0x7E.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

Result<ResolvedStream> parse_youtube_stream_info(std::string_view out, const std::string& video_id) {
    using R = Result<ResolvedStream>;
    constexpr const char* kUnexpected = "Unexpected YouTube stream output";
    std::string line;
    std::size_t end = out.size();
    // Walks back to the last line that has text, so earlier output and trailing blank lines are
    // ignored. For "a\n{}\n" the first pass gets the empty piece after the last newline, and the
    // second gets "{}".
    while (line.empty() && end > 0) {
        const auto nl = out.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        line = trim_unicode(out.substr(start, end - start));
        end = nl == std::string_view::npos ? 0 : nl;
    }
    if (line.empty()) return R::failure(kUnexpected);
    // With exceptions turned off, malformed JSON comes back as a discarded value.
    const auto doc = json::Value::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !youtube_url_regex(video_id)) return R::failure(kUnexpected);
    auto id = doc.find("id");
    // The output must name the video that was asked for, or another video's stream could be cached
    // under this id.
    if (id == doc.end() || !id->is_string() || id->get<std::string>() != video_id) return R::failure(kUnexpected);
    if (auto live = doc.find("live_status"); live != doc.end() && live->is_string() &&
                                             (*live == "is_live" || *live == "is_upcoming"))
        return R::failure("Live streams are not supported");
    ResolvedStream s;
    s.video_id = video_id;
    if (auto d = doc.find("duration"); d != doc.end() && d->is_number()) {
        const double v = d->get<double>();
        // A duration that is missing, zero, negative or not finite is left empty and refuses
        // nothing. Exactly 10800 seconds still passes; 10801 does not.
        if (v > 0 && std::isfinite(v)) {
            if (v > 10800) return R::failure("This video is longer than 3 hours");
            s.duration = v;
        }
    }
    auto protocol = doc.find("protocol");
    if (protocol == doc.end() || *protocol != "https") return R::failure("Unsupported YouTube stream");
    auto url_text = doc.find("url");
    std::optional<Url> url = url_text != doc.end() && url_text->is_string() ? parse_url(url_text->get<std::string>())
                                                                             : std::nullopt;
    // The same predicate that the preview's download client is built with, so an address it would
    // turn down fails here already.
    if (!url || !is_allowed_stream_url(*url)) return R::failure("Unsupported YouTube stream");
    s.url = *url;
    const auto ua_ptr = json::Value::json_pointer("/http_headers/User-Agent");
    // A user agent that is missing or fails the test below is left out; the stream is still
    // accepted.
    if (doc.contains(ua_ptr) && doc.at(ua_ptr).is_string()) {
        auto ua = doc.at(ua_ptr).get<std::string>();
        // Sent as a request header: only a short line of printable ASCII is taken.
        if (ua.size() <= 512 && printable_ascii(ua)) s.user_agent = ua;
    }
    if (auto t = doc.find("title"); t != doc.end() && t->is_string()) s.title = truncate_trimmed(t->get<std::string>(), 200);
    if (s.title.empty()) s.title = "YouTube video";
    // Lower-cased because the play path compares it with "m4a" exactly.
    if (auto e = doc.find("ext"); e != doc.end() && e->is_string()) s.ext = ascii_lower(e->get<std::string>());
    if (auto f = doc.find("filesize"); f != doc.end() && f->is_number_unsigned()) s.filesize = f->get<std::uint64_t>();
    return s;
}

Result<ResolvedStream> resolve_youtube_stream(const std::string& video_id, const CancelToken& cancel) {
    using R = Result<ResolvedStream>;
    auto link = parse_youtube_video_id(youtube_short_link(video_id));
    if (!link) return R::failure(link.error());
    auto bin = binaries_dir();
    if (!bin) return R::failure(bin.error());
    const fs::path program = ytdlp_executable_path(*bin);
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even if its target is
    // gone. An error during the lookup is reported as missing tools too.
    if (!fs::exists(fs::symlink_status(program, ec)) || ec) return R::failure("tools_missing");
    const auto start = std::chrono::steady_clock::now();
    auto run = run_ytdlp_with_timeout(program, ytdlp_stream_args(link->url, js_runtime_value(deno_path(*bin))),
                                      ytdlp_deadlines().stream, cancel);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    TSN_DEBUG_F(kPreviewTarget,
                (log::Fields{{"video_id", video_id}, {"ytdlp_ms", ms.count()}, {"ok", run && run->exit_code == 0}}),
                "yt-dlp resolve process exited");
    // No result means that the run gave no exit code to judge. The timeout is recognised by its
    // exact text, so that text must stay the same as in the function that runs yt-dlp.
    if (!run) {
        if (run.error() == "The download timed out") return R::failure("Resolving the YouTube stream timed out");
        return R::failure(run.error());
    }
    if (run->exit_code != 0) {
        const std::string err = lossy_utf8(run->err);
        TSN_WARN_F(kPreviewTarget, (log::Fields{{"video_id", video_id}, {"stderr", err}}), "yt-dlp resolve failed");
        return R::failure(ytdlp_error_message(classify_ytdlp_error(err)));
    }
    return parse_youtube_stream_info(lossy_utf8(run->out), video_id);
}

// ---- cache ----

SharedStream StreamCache::get(const std::string& video_id, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(video_id);
    if (it == entries_.end()) return nullptr;
    // An entry is dead at its exact deadline, matching the <= of the sweep in insert.
    if (it->second.second > now) return it->second.first;
    entries_.erase(it);
    return nullptr;
}

void StreamCache::insert(SharedStream stream, std::chrono::seconds lifetime, Clock::time_point now) {
    std::lock_guard lock(mu_);
    // Expired entries and the old entry of the same id go first, so neither of them can push out a
    // live one.
    std::erase_if(entries_, [&](const auto& e) { return e.second.second <= now; });
    entries_.erase(stream->video_id);
    const auto deadline = now + lifetime;
    while (entries_.size() >= kCapacity) {
        auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.second < b.second.second;
        });
        // A full cache gives up the entry that expires soonest, unless the new one would expire
        // sooner still. If the earliest has 100 seconds left, a stream with 90 is not stored,
        // while one with 200 takes its place.
        if (deadline < earliest->second.second) return;
        entries_.erase(earliest);
    }
    // Copied first, because the pointer is moved within the same call and the id could no longer
    // be read through it.
    const std::string id = stream->video_id;
    entries_.emplace(id, std::make_pair(std::move(stream), deadline));
}

void StreamCache::remove(const std::string& video_id) {
    std::lock_guard lock(mu_);
    entries_.erase(video_id);
}

std::size_t StreamCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::optional<std::chrono::seconds> stream_cache_lifetime(const Url& url, std::uint64_t now) {
    auto expiry = stream_expiry(url);
    // The first comparison keeps the unsigned subtraction from wrapping. The last 600 seconds are
    // never used: 700 seconds left give 100, 600 give none, and 21600 give the upper limit of
    // 14400.
    if (!expiry || *expiry < now || *expiry - now <= 600) return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(*expiry - now - 600, 14400));
}

// ---- resolver ----

std::shared_ptr<StreamResolver> StreamResolver::create(ResolveFn resolve_fn) {
    // The constructor is private, which rules out make_shared. Shared ownership is required, since
    // resolve and prefetch call shared_from_this.
    return std::shared_ptr<StreamResolver>(new StreamResolver(std::move(resolve_fn)));
}

bool StreamResolver::pending(const std::string& video_id) const {
    std::lock_guard lock(pending_mu_);
    return pending_.count(video_id) > 0;
}

ResolveHandle StreamResolver::resolve(const std::string& video_id, const CancelToken& cancel, bool prefetch) {
    // Held over both lookups and the insertion, so two callers cannot start a run for the same id.
    // A run fills the cache before it leaves the pending map, so a cacheable result is found in
    // one or the other.
    std::lock_guard lock(pending_mu_);
    if (auto cached = cache_.get(video_id, StreamCache::Clock::now())) {
        std::promise<ResolveOutcome> done;
        done.set_value(cached);
        return done.get_future().share();
    }
    // A caller that joins a run has its own token and prefetch flag ignored. The run follows the
    // token of whoever started it, so a joiner can receive a cancelled outcome it did not ask for.
    if (auto it = pending_.find(video_id); it != pending_.end()) return it->second.first;
    const std::uint64_t generation = ++generation_;
    auto task = std::make_shared<std::packaged_task<ResolveOutcome()>>(
        [self = shared_from_this(), video_id, generation, cancel, prefetch] {
            return self->run_resolution(video_id, generation, cancel, prefetch);
        });
    ResolveHandle handle = task->get_future().share();
    pending_.emplace(video_id, std::make_pair(handle, generation));
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        // No run means no Guard to clear the entry; left in place, it would hand later callers a
        // handle that never gets a stream.
        pending_.erase(video_id);
        std::promise<ResolveOutcome> failed;
        failed.set_value(std::string("The resolve task failed"));
        return failed.get_future().share();
    }
    return handle;
}

ResolveOutcome StreamResolver::run_resolution(const std::string& video_id, std::uint64_t generation,
                                              const CancelToken& cancel, bool prefetch) {
    const auto start = std::chrono::steady_clock::now();
    struct Guard {
        StreamResolver* self;
        const std::string& id;
        std::uint64_t generation;
        // Removes the entry only if it still belongs to this run. It fires before the future
        // becomes ready, so a caller that sees the outcome and asks again does not join the
        // finished run.
        ~Guard() {
            std::lock_guard lock(self->pending_mu_);
            auto it = self->pending_.find(id);
            if (it != self->pending_.end() && it->second.second == generation) self->pending_.erase(it);
        }
    } guard{this, video_id, generation};

    // Stands if the resolve function throws. Without the catch, the exception would be stored in
    // the future and thrown at every waiter.
    ResolveOutcome outcome = std::string("The resolve task failed");
    try {
        auto result = resolve_fn_(video_id, cancel);
        // A stream that was found counts even if the token fired meanwhile; only a failure is
        // turned into a cancelled outcome.
        if (result) outcome = std::make_shared<const ResolvedStream>(std::move(*result));
        else if (cancel.is_cancelled()) outcome = ResolveCancelled{};
        else outcome = result.error();
    } catch (...) {
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::Fields fields{{"video_id", video_id}, {"elapsed_ms", ms.count()}, {"prefetch", prefetch}};
    if (auto* stream = std::get_if<SharedStream>(&outcome)) {
        TSN_DEBUG_F(kTarget, fields, "YouTube stream resolved");
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        // A system clock set before 1970 gives 0 here instead of wrapping to a huge unsigned
        // number.
        const auto now_unix = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(wall).count()));
        // The expiry is measured with the wall clock, but the cache keeps its deadline on the
        // steady clock, so later changes of the system time do not move it.
        if (auto lifetime = stream_cache_lifetime((*stream)->url, now_unix))
            cache_.insert(*stream, *lifetime, StreamCache::Clock::now());
    } else if (std::holds_alternative<ResolveCancelled>(outcome)) {
        TSN_DEBUG_F(kTarget, fields, "YouTube stream resolution cancelled");
    } else {
        fields.push_back({"error", std::get<std::string>(outcome)});
        TSN_WARN_F(kTarget, fields, "YouTube stream resolution failed");
    }
    return outcome;
}

void StreamResolver::prefetch(const std::vector<std::string>& video_ids) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto& id : video_ids) {
        // Counts accepted ids, so invalid ones and duplicates use up no place.
        if (kept.size() == kMaxPrefetch) break;
        if (!youtube_url_regex(id) || !seen.insert(id).second) continue;
        kept.push_back(id);
    }
    CancelToken token;
    {
        std::lock_guard lock(prefetch_mu_);
        // One token is taken for the whole batch, so a cancel that comes while the threads are
        // being started still stops them all.
        token = prefetch_token_;
    }
    for (const auto& id : kept) {
        // Only saves needless threads. The state may change right after, and resolve repeats both
        // lookups under its lock.
        if (cache_.get(id, StreamCache::Clock::now()) || pending(id)) continue;
        std::thread([self = shared_from_this(), id, token] { self->run_prefetch(id, token); }).detach();
    }
}

void StreamResolver::cancel_prefetch() {
    std::lock_guard lock(prefetch_mu_);
    prefetch_token_.cancel();
    // The old token stops batches already under way; the fresh one lets later prefetches run.
    prefetch_token_ = CancelToken{};
}

bool StreamResolver::acquire_permit(const CancelToken& token) {
    std::unique_lock lock(permits_mu_);
    while (true) {
        if (token.is_cancelled()) return false;
        if (permits_ > 0) {
            --permits_;
            return true;
        }
        // Cancelling a token does not notify this condition variable, so the wait is kept short
        // and the token is checked again each round.
        permits_cv_.wait_for(lock, 20ms);
    }
}

void StreamResolver::release_permit() {
    {
        std::lock_guard lock(permits_mu_);
        ++permits_;
    }
    permits_cv_.notify_one();
}

void StreamResolver::run_prefetch(const std::string& video_id, const CancelToken& token) {
    if (!acquire_permit(token)) return;
    auto handle = resolve(video_id, token, true);
    // The permit is kept while waiting, because resolve returns as soon as the thread is started
    // and would not limit anything by itself.
    wait_outcome(handle, token);
    release_permit();
}

std::optional<ResolveOutcome> wait_outcome(const ResolveHandle& handle, const CancelToken& token) {
    while (true) {
        // Checked first, so a cancel wins over an outcome that is ready at the same moment.
        if (token.is_cancelled()) return std::nullopt;
        if (handle.wait_for(20ms) == std::future_status::ready) return handle.get();
    }
}

}  // namespace tsn::web_import
