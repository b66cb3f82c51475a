/*
 * Manages the preview thread's lifetime and the gains and state that its owner shares. A bounded
 * channel links the two sides: spawn creates it and starts the thread, which waits on it until
 * Shutdown arrives or the channel closes. The volume setters write relaxed atomics and take no
 * lock, while the current pad is read under a mutex.
 */
#include "application/preview_engine.hpp"

#include "infrastructure/log.hpp"
#include "lib/emitter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tsn::app {

namespace {
constexpr const char* kTarget = "tessarindo_lib::application::preview_engine";
}

void PreviewVolumes::set_preview_volume(float v) {
    // std::clamp would let a not-a-number value through, and product() would then spoil every
    // sample it scales.
    if (std::isnan(v)) return;
    preview_volume.store(std::clamp(v, 0.0f, 2.0f), std::memory_order_relaxed);
}

void PreviewVolumes::set_soundboard_volume(float volume) {
    if (std::isnan(volume)) return;
    soundboard_gain.store(soundboard_volume_curve(volume), std::memory_order_relaxed);
}

void PreviewVolumes::set_monitoring_volume(float v) {
    if (std::isnan(v)) return;
    monitoring_volume.store(std::clamp(v, 0.0f, 2.0f), std::memory_order_relaxed);
}

SendError PreviewSender::send(PreviewCommand command) {
    if (sender_.send(std::move(command)) == SendStatus::Sent) return std::nullopt;
    return std::string(kDisconnectedChannel);
}

PreviewEngine PreviewEngine::spawn(std::shared_ptr<lib::Emitter> emitter, PreviewOptions) {
    auto [tx, rx] = make_channel<PreviewCommand>(kPreviewCommandCapacity);
    PreviewEngine engine;
    engine.sender_ = PreviewSender(std::move(tx));
    engine.shared_ = std::make_shared<Shared>();
    engine.volumes_ = std::make_shared<PreviewVolumes>();
    try {
        engine.thread_ = std::thread([rx = std::move(rx), emitter = std::move(emitter)]() mutable {
            for (;;) {
                // The wait ends after 33 ms at the latest; a turn without a command matches
                // neither test below and simply loops.
                auto got = rx.recv_for(std::chrono::milliseconds(33));
                if (std::holds_alternative<RecvClosed>(got)) {
                    TSN_INFO(kTarget, "Preview command channel closed");
                    return;
                }
                auto* cmd = std::get_if<PreviewCommand>(&got);
                if (cmd && std::holds_alternative<PreviewCommand::Shutdown>(cmd->value)) {
                    TSN_INFO(kTarget, "Preview engine shutdown");
                    return;
                }
            }
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return engine;
}

// The moved-from thread is no longer joinable, so the old object's destructor returns early and
// does not shut down the thread that now belongs to this one.
PreviewEngine::PreviewEngine(PreviewEngine&& o) noexcept
    : sender_(std::move(o.sender_)),
      shared_(std::move(o.shared_)),
      volumes_(std::move(o.volumes_)),
      thread_(std::move(o.thread_)) {}

PreviewEngine::~PreviewEngine() {
    if (!thread_.joinable()) return;
    (void)sender_.send(PreviewCommand::Shutdown{});
    // Shutdown has to be sent first: sender_ is still alive here and copies from sender() may be
    // too, so the channel would not close by itself and the join would hang.
    thread_.join();
}

std::optional<std::string> PreviewEngine::current_pad() const {
    // The shared state is null once the engine has been moved from.
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->pad_mutex);
    return shared_->current_pad;
}

float PreviewEngine::level() const { return shared_ ? shared_->level.load() : 0.0f; }

}  // namespace tsn::app
