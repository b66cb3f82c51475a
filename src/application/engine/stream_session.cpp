/*
 * Keeps up to one stream per role open across configuration changes and failures. set_config
 * decides which roles need a new stream, and open_role builds, starts and stores it; a failure at
 * either step leaves the slot closed with an error text and a retry time. When a running stream
 * breaks, take_failure picks up its report and close_failed schedules the retry. Nothing here
 * waits: the caller passes in the current time and calls open_role again once next_retry has come.
 */
#include "application/engine/stream_session.hpp"

#include <algorithm>

namespace tsn::engine {

EngineDuration retry_backoff(std::uint64_t failures) {
    return kRetryBackoff[static_cast<std::size_t>(std::min<std::uint64_t>(failures, 4))];
}

StreamSession::StreamSession(std::shared_ptr<EngineShared> shared, std::shared_ptr<StreamFactory> factory)
    : shared_(std::move(shared)), factory_(std::move(factory)) {}

StreamSession::~StreamSession() { close_all(); }

void StreamSession::set_config(SessionConfig config, EngineInstant now) {
    std::optional<SessionConfig> previous = std::move(config_);
    config_ = std::move(config);
    const SessionConfig& c = *config_;

    auto reopen = [&](StreamRole role) {
        // Counting from 1 makes a failed opening wait 250 ms, then 500 ms, 1 s, 2 s, and 2 s from
        // there on.
        slot_mut(role).failures = 1;
        open_role(role, now);
    };

    const bool keep_input = previous && previous->input_device == c.input_device && is_open(StreamRole::Input);
    const bool same_filter = previous && previous->voice_gate == c.voice_gate &&
                             previous->echo_cancellation == c.echo_cancellation &&
                             previous->noise_suppression == c.noise_suppression;
    if (!keep_input) {
        reopen(StreamRole::Input);
    } else if (!same_filter) {
        // The running stream takes the new filter: what it feeds hears no gap.
        retune_capture(*shared_, c);
    }

    if (!previous) {
        reopen(StreamRole::Output);
        reopen(StreamRole::Monitoring);
        return;
    }
    if (!(previous->output_device == c.output_device && is_open(StreamRole::Output))) reopen(StreamRole::Output);
    if (!(previous->monitoring_device == c.monitoring_device && is_open(StreamRole::Monitoring)))
        reopen(StreamRole::Monitoring);
}

void StreamSession::open_role(StreamRole role, EngineInstant now) {
    if (!config_) return;
    RoleSlot& slot = slot_mut(role);
    const std::string device = device_of(*config_, role);
    // The same device is never opened twice at once.
    if (slot.open && slot.open->device == device) slot.open.reset();

    // A new error slot for each opening keeps a late report from the old stream from being taken
    // for a failure of the new one.
    auto errors = std::make_shared<StreamErrorSlot>();
    BuiltStream built = factory_->build(shared_, role, *config_, errors);
    slot.open.reset();  // a stream on another device played on until the new one was built

    std::optional<std::string> failure;
    if (!built.ok()) {
        failure = built.error();
    } else {
        failure = start_stream(*shared_, role, **built);
    }
    if (!failure) {
        // The failure count is left alone here, so a stream that opens and soon breaks again still
        // waits longer each time.
        slot.open = OpenStream{std::move(*built), device, now, std::move(errors)};
        slot.last_error.reset();
        slot.next_retry.reset();
        return;
    }
    slot.last_error = std::move(*failure);
    slot.next_retry = now + retry_backoff(slot.failures);
    slot.failures += 1;
}

void StreamSession::close_all() {
    config_.reset();
    for (StreamRole role : kStreamRoles) slot_mut(role).open.reset();
    for (auto& slot : slots_) slot = RoleSlot{};
}

std::optional<std::string> StreamSession::take_failure(StreamRole role) {
    RoleSlot& slot = slot_mut(role);
    // The exchange reads and clears the flag in one step, so a failure is answered once.
    if (!slot.open || !slot.open->errors->failed.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
    std::lock_guard lock(slot.open->errors->mutex);
    std::optional<std::string> text = std::move(slot.open->errors->text);
    slot.open->errors->text.reset();
    return text ? std::move(*text) : std::string("The stream stopped");
}

void StreamSession::close_failed(StreamRole role, std::string error, EngineInstant now) {
    RoleSlot& slot = slot_mut(role);
    if (slot.open) {
        // With a count of 1, a stream that fails after 2 s is retried in 250 ms and the count
        // becomes 2; after 6 s it is retried at once and the count becomes 1.
        const bool ran_long = now - slot.open->opened_at >= kStableStreamTime;
        slot.open.reset();
        if (ran_long) slot.failures = 0;
    }
    slot.last_error = std::move(error);
    slot.next_retry = now + retry_backoff(slot.failures);
    slot.failures += 1;
}

}  // namespace tsn::engine
