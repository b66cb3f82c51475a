/*
 * Decodes sound files into a shared cache on a background thread. start creates a Channel that the
 * object and the thread both hold; send queues lists of paths under its mutex, and run takes the
 * newest list and drops the older ones. One condition variable signals new work, closing and
 * becoming idle. Destruction closes the channel, wakes the thread and joins it.
 */
#include "application/sound/sound_preloader.hpp"

#include "infrastructure/log/log.hpp"

#include <pthread.h>
#include <system_error>

namespace tsn::sound {
namespace {

constexpr const char* kTarget = "tessarindo_lib::application::sound_preloader";

}  // namespace

SoundPreloader::SoundPreloader(std::shared_ptr<Channel> channel, std::thread thread)
    : channel_(std::move(channel)), thread_(std::move(thread)) {}

// The source is left with a null channel, which its destructor tests for; send and wait_idle must
// not be called on it.
SoundPreloader::SoundPreloader(SoundPreloader&& other) noexcept
    : channel_(std::move(other.channel_)), thread_(std::move(other.thread_)) {}

SoundPreloader SoundPreloader::start(std::shared_ptr<SoundCache> cache) {
    auto channel = std::make_shared<Channel>();
    std::thread thread;
    try {
        // Copies of both pointers keep the channel and the cache alive for as long as the thread
        // runs.
        thread = std::thread([channel, cache] {
            pthread_setname_np(pthread_self(), "sound-preloader");
            run(*channel, *cache);
        });
    } catch (const std::system_error& e) {
        TSN_WARN(kTarget, "[SoundPreloader] Could not start: {}", e.code().message());
        channel->closed = true;
    }
    return SoundPreloader(std::move(channel), std::move(thread));
}

SoundPreloader::~SoundPreloader() {
    if (!channel_) return;
    {
        std::lock_guard lock(channel_->mutex);
        // Set under the mutex, so the thread cannot miss it between testing its predicate and
        // going to sleep.
        channel_->closed = true;
        channel_->requests.clear();
    }
    channel_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SoundPreloader::send(std::vector<std::filesystem::path> paths) {
    {
        std::lock_guard lock(channel_->mutex);
        if (channel_->closed) return;
        channel_->requests.push_back(std::move(paths));
    }
    // Wakes all waiters because wait_idle callers sleep on the same variable; waking one could
    // pick a caller instead of the thread.
    channel_->changed.notify_all();
}

bool SoundPreloader::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(channel_->mutex);
    return channel_->changed.wait_for(lock, timeout, [&] { return channel_->requests.empty() && !channel_->busy; });
}

bool SoundPreloader::running() const { return thread_.joinable(); }

void SoundPreloader::run(Channel& channel, SoundCache& cache) {
    for (;;) {
        std::vector<std::filesystem::path> request;
        {
            std::unique_lock lock(channel.mutex);
            channel.busy = false;
            channel.changed.notify_all();
            channel.changed.wait(lock, [&] { return channel.closed || !channel.requests.empty(); });
            if (channel.closed) return;
            // Only the newest request is worked on.
            request = std::move(channel.requests.back());
            channel.requests.clear();
            // Set under the same lock that empties the queue, so wait_idle cannot see an idle
            // moment in between.
            channel.busy = true;
        }

        std::size_t loaded = 0;
        const std::size_t looked_at = std::min(request.size(), kMaxPathsPerRequest);
        for (std::size_t i = 0; i < looked_at; ++i) {
            {
                std::lock_guard lock(channel.mutex);
                // A newer request, or closing, abandons the rest of this list between two files.
                if (channel.closed || !channel.requests.empty()) break;
            }
            const auto& path = request[i];
            auto key = SoundKey::of(path);
            if (!key) continue;
            if (cache.peek(*key)) continue;
            // Ends the whole list, so later, smaller files are not tried.
            if (!cache.has_room_for(cache.decoding().estimate(path))) break;
            auto decoded = cache.decoding().decode(path);
            if (!decoded) continue;
            // Room is tested again because the decoded size can differ from the estimate.
            if (!cache.insert_if_room(std::move(*key), std::make_shared<const std::vector<float>>(std::move(*decoded))))
                break;
            ++loaded;
        }
        if (loaded > 0) TSN_DEBUG(kTarget, "[SoundPreloader] {} sounds loaded ahead", loaded);
    }
}

}  // namespace tsn::sound
