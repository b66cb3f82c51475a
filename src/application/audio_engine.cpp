/*
 * Runs a thread that takes commands from a bounded channel, answers a start request with the
 * current status, and ends on Shutdown or when the channel closes. spawn creates both channels,
 * gives the thread the command receiver and the event sender, and leaves the opposite ends in the
 * handle. Thread and handle share the status record, guarded by its mutex, and an atomic flag.
 * Destroying the handle stops the thread and joins it.
 */
#include "application/audio_engine.hpp"

#include "infrastructure/log.hpp"
#include "platform/audio/backend.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tsn::app {

namespace {

constexpr const char* kTarget = "tessarindo_lib::application::audio_engine";

class SteadyClock final : public EngineClock {
public:
    EngineInstant now() const override { return std::chrono::steady_clock::now(); }
};

class BackendClock final : public EngineClock {
public:
    // The backend counts in units of 100 ns, so 10,000,000 becomes 1,000,000,000 ns, one second.
    // The cast brings it to the steady clock's own duration, letting both clocks return the same
    // type.
    EngineInstant now() const override {
        return EngineInstant(std::chrono::duration_cast<EngineDuration>(
            std::chrono::nanoseconds(platform::audio::backend().now_100ns() * 100)));
    }
};

}  // namespace

std::shared_ptr<EngineClock> steady_engine_clock() { return std::make_shared<SteadyClock>(); }
std::shared_ptr<EngineClock> audio_backend_clock() { return std::make_shared<BackendClock>(); }

void send_engine_event(Sender<EngineEvent>& events, EngineEvent event) {
    (void)events.send_for(std::move(event), std::chrono::milliseconds(100));
}

SendError EngineSender::send(EngineCommand command) {
    if (sender_.send(std::move(command)) == SendStatus::Sent) return std::nullopt;
    return fmt::format("Failed to send command: {}", kDisconnectedChannel);
}

AudioEngineHandle AudioEngineHandle::spawn(EngineOptions options) {
    auto [commands, command_rx] = make_channel<EngineCommand>(kEngineCommandCapacity);
    auto [events, event_rx] = make_channel<EngineEvent>(kEngineEventCapacity);
    AudioEngineHandle handle;
    handle.sender_ = EngineSender(std::move(commands));
    handle.events_.emplace(std::move(event_rx));
    handle.running_ = std::make_shared<std::atomic<bool>>(false);
    handle.shared_ = std::make_shared<Shared>();
    try {
        // The thread holds shared pointers and its channel ends, never a reference to the handle,
        // so the handle can be moved while the thread runs.
        handle.thread_ = std::thread([rx = std::move(command_rx), tx = std::move(events), running = handle.running_,
                                      shared = handle.shared_, options = std::move(options)]() mutable {
            for (;;) {
                auto got = rx.recv_for(std::chrono::milliseconds(10));
                if (std::holds_alternative<RecvClosed>(got)) {
                    TSN_INFO(kTarget, "Command channel closed, shutting down");
                    break;
                }
                auto* cmd = std::get_if<EngineCommand>(&got);
                // Neither closed nor a command: the 10 ms wait ran out.
                if (!cmd) continue;
                if (std::holds_alternative<EngineCommand::Shutdown>(cmd->value)) {
                    running->store(false);
                    TSN_INFO(kTarget, "Audio engine shutdown");
                    break;
                }
                if (auto* start = std::get_if<EngineCommand::Start>(&cmd->value)) {
                    std::lock_guard lock(shared->status_mutex);
                    start->reply.send(shared->status);
                }
            }
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return handle;
}

AudioEngineHandle::AudioEngineHandle(AudioEngineHandle&& o) noexcept
    : sender_(std::move(o.sender_)),
      events_(std::move(o.events_)),
      running_(std::move(o.running_)),
      shared_(std::move(o.shared_)),
      thread_(std::move(o.thread_)) {
    // A moved-from optional still holds a value; without the reset, take_events on the old handle
    // would give out a moved-from receiver instead of an empty one.
    o.events_.reset();
}

AudioEngineHandle::~AudioEngineHandle() { shutdown(); }

EngineEvents AudioEngineHandle::take_events() {
    EngineEvents out;
    if (events_) {
        out = std::move(*events_);
        events_.reset();
    }
    return out;
}

bool AudioEngineHandle::is_running() const {
    return status().output.state == records::StreamState::Active;
}

records::EngineStatus AudioEngineHandle::status() const {
    // A moved-from handle has no shared record and reports a default status.
    if (!shared_) return {};
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status;
}

void AudioEngineHandle::shutdown() {
    // Makes a second call do nothing, as when the destructor follows an explicit shutdown or the
    // handle was moved from. If the thread has already ended by itself, the send fails and the
    // join returns at once.
    if (!thread_.joinable()) return;
    (void)sender_.send(EngineCommand::Shutdown{});
    thread_.join();
}

}  // namespace tsn::app
