#include "audio_host/host/wasapi/stream.hpp"

#include "audio_host/host/com.hpp"
#include "audio_host/host/latch.hpp"
#include "audio_host/host/mmcss.hpp"
#include "platform/audio/event.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace tsn::audio_host {

namespace {

// ---------- command channel ----------

// Unbounded FIFO from the handle to the stream thread. Senders are serialised by a mutex; the
// receiver neither locks nor allocates: consumed nodes go to a free list the sender reuses.
class CommandChannel {
public:
    CommandChannel() : tail_(new Node) { head_.store(tail_); }
    ~CommandChannel() {
        for (Node* n = tail_; n;) {
            Node* next = n->next.load();
            delete n;
            n = next;
        }
        for (Node* n = free_.load(); n;) {
            Node* next = n->free_next;
            delete n;
            n = next;
        }
    }
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // false once the receiver is gone.
    bool send(StreamCommand command) {
        std::lock_guard lock(send_mutex_);
        if (receiver_gone_.load(std::memory_order_acquire)) return false;
        Node* n = pop_free();
        if (!n) n = new (std::nothrow) Node;
        if (!n) return false;
        n->command = command;
        n->next.store(nullptr, std::memory_order_relaxed);
        Node* prev = head_.exchange(n, std::memory_order_acq_rel);
        prev->next.store(n, std::memory_order_release);
        return true;
    }

    // Receiver: the next command, without waiting.
    bool try_receive(StreamCommand& out) noexcept {
        Node* next = tail_->next.load(std::memory_order_acquire);
        if (!next) return false;
        out = next->command;
        Node* done = tail_;
        tail_ = next;
        push_free(done);
        return true;
    }

    void close_receiver() noexcept { receiver_gone_.store(true, std::memory_order_release); }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        Node* free_next = nullptr;
        StreamCommand command = StreamCommand::Terminate;
    };

    // One pusher (the receiver) and one popper at a time (senders hold send_mutex_): no ABA.
    void push_free(Node* n) noexcept {
        Node* old = free_.load(std::memory_order_relaxed);
        do {
            n->free_next = old;
        } while (!free_.compare_exchange_weak(old, n, std::memory_order_release, std::memory_order_relaxed));
    }
    Node* pop_free() noexcept {
        Node* old = free_.load(std::memory_order_acquire);
        while (old && !free_.compare_exchange_weak(old, old->free_next, std::memory_order_acquire))
            ;
        return old;
    }

    std::mutex send_mutex_;
    std::atomic<Node*> head_{nullptr};
    Node* tail_;
    std::atomic<Node*> free_{nullptr};
    std::atomic<bool> receiver_gone_{false};
};

// ---------- error callback ----------

class ErrorSink {
public:
    explicit ErrorSink(ErrorCallback callback) : callback_(std::move(callback)) {}
    // Waits for the callback's lock.
    void report(const HostError& error) noexcept {
        std::lock_guard lock(mutex_);
        call(error);
    }
    // Calls only when the lock is free at once.
    void try_report(const HostError& error) noexcept {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) call(error);
    }

private:
    void call(const HostError& error) noexcept {
        if (!callback_) return;
        try {
            callback_(error);
        } catch (...) {
        }
    }
    std::mutex mutex_;
    ErrorCallback callback_;
};

bool default_endpoint_exists(plat::DataFlow flow) {
    auto enumerator = device_enumerator();
    if (!enumerator) return false;
    std::shared_ptr<plat::Endpoint> endpoint;
    return plat::succeeded(enumerator->get_default_audio_endpoint(flow, plat::Role::Console, endpoint)) && endpoint;
}

}  // namespace

// ---------- default-device watcher ----------

namespace {

// Signals a stream on a default handle when the default of its direction changes or goes away.
// Runs on the platform's notification threads.
class DefaultDeviceWatcher final : public plat::NotificationClient {
public:
    DefaultDeviceWatcher(plat::DataFlow flow, plat::Event event, std::shared_ptr<std::atomic<bool>> changed)
        : flow_(flow), event_(std::move(event)), changed_(std::move(changed)) {}

    Status on_device_state_changed(std::u16string_view, std::uint32_t new_state) override {
        constexpr std::uint32_t gone =
            plat::device_state::kDisabled | plat::device_state::kNotPresent | plat::device_state::kUnplugged;
        if (new_state & gone) signal_if_no_default();
        return plat::code::kOk;
    }
    Status on_device_removed(std::u16string_view) override {
        signal_if_no_default();
        return plat::code::kOk;
    }
    Status on_default_device_changed(plat::DataFlow flow, plat::Role role, std::u16string_view) override {
            if (role == plat::Role::Console && flow == flow_) signal();
        return plat::code::kOk;
    }
    Status on_device_added(std::u16string_view) override { return plat::code::kOk; }
    Status on_property_value_changed(std::u16string_view, const plat::PropertyKey&) override {
        return plat::code::kOk;
    }

private:
    void signal_if_no_default() {
        ensure_com();
        if (!default_endpoint_exists(flow_)) signal();
    }
    void signal() {
        if (!event_.set()) changed_->store(true, std::memory_order_release);
    }

    plat::DataFlow flow_;
    plat::Event event_;
    std::shared_ptr<std::atomic<bool>> changed_;
};

// Keeps the watcher registered; unregisters it when dropped.
struct WatcherRegistration {
    WatcherRegistration(std::shared_ptr<plat::DeviceEnumerator> e, std::shared_ptr<DefaultDeviceWatcher> w)
        : enumerator(std::move(e)), watcher(std::move(w)) {}
    WatcherRegistration(const WatcherRegistration&) = delete;
    WatcherRegistration& operator=(const WatcherRegistration&) = delete;
    std::shared_ptr<plat::DeviceEnumerator> enumerator;
    std::shared_ptr<DefaultDeviceWatcher> watcher;
    ~WatcherRegistration() {
        if (enumerator && watcher) enumerator->unregister_endpoint_notification_callback(watcher);
    }
};

struct Watch {
    std::unique_ptr<WatcherRegistration> registration;
    plat::Event event;
    std::shared_ptr<std::atomic<bool>> changed;
};

HostResult<Watch> register_watcher(plat::DataFlow flow) {
    Watch w;
    w.event = plat::create_event_handle(false, false);
    if (!w.event) return host_error_from_hresult(last_error_status());
    w.changed = std::make_shared<std::atomic<bool>>(false);
    auto enumerator = device_enumerator();
    if (!enumerator) return host_error_from_hresult(plat::code::kAudioServiceNotRunning);
    auto watcher = std::make_shared<DefaultDeviceWatcher>(flow, w.event, w.changed);
    if (Status s = enumerator->register_endpoint_notification_callback(watcher); plat::failed(s))
        return host_error_from_hresult(s);
    w.registration = std::make_unique<WatcherRegistration>(std::move(enumerator), std::move(watcher));
    return w;
}

// ---------- the stream thread ----------

struct StreamRunState {
    StreamClient client;
    std::shared_ptr<CommandChannel> commands;
    std::array<plat::Event, 3> handles;  // command event, audio event, watcher event
    std::size_t handle_count = 2;
    plat::DataFlow watched_flow = plat::DataFlow::Render;
    std::shared_ptr<std::atomic<bool>> device_changed;  // only with a watcher
    plat::Event command_event;

    bool has_watcher() const { return handle_count == 3; }
};

enum class Turn { Next, Audio, End };

void handle_device_change(StreamRunState& st, ErrorSink& errors) {
    if (!st.has_watcher()) return;
    if (default_endpoint_exists(st.watched_flow)) errors.report(HostError(HostErrorKind::StreamInvalidated));
    else errors.report(HostError(HostErrorKind::DeviceNotAvailable));
}

// Commands, the device-changed flag, then one wait.
Turn run_turn(StreamRunState& st, ErrorSink& errors) {
    StreamCommand command;
    while (st.commands->try_receive(command)) {
        switch (command) {
            case StreamCommand::Play:
                if (!st.client.playing) {
                    if (Status s = st.client.audio_client->start(); plat::failed(s)) {
                        errors.report(with_context("Failed to start audio client", s));
                        return Turn::End;
                    }
                    st.client.playing = true;
                }
                break;
            case StreamCommand::Pause:
                if (st.client.playing) {
                    if (Status s = st.client.audio_client->stop(); plat::failed(s)) {
                        errors.report(with_context("Failed to stop audio client", s));
                        return Turn::End;
                    }
                    st.client.playing = false;
                }
                break;
            case StreamCommand::Terminate: return Turn::End;
        }
    }
    if (st.device_changed && st.device_changed->exchange(false, std::memory_order_acq_rel))
        handle_device_change(st, errors);
    const std::uint32_t r = plat::wait_for_multiple_objects(std::span<const plat::Event>(st.handles.data(), st.handle_count),
                                                            false, plat::kInfinite);
    if (r == plat::kWaitFailed) {
        errors.report(HostError(HostErrorKind::StreamInvalidated, "Failed to wait for audio event"));
        return Turn::End;
    }
    if (r == plat::kWaitObject0) return Turn::Next;
    if (r == plat::kWaitObject0 + 1) return Turn::Audio;
    handle_device_change(st, errors);
    return Turn::Next;
}

void render_loop(StreamRunState& st, OutputDataCallback& data, ErrorSink& errors) {
    StreamClient& c = st.client;
    auto& render = *std::get<0>(c.io_client);
    std::uint64_t frequency = 0;
    if (Status s = c.clock->get_frequency(frequency); plat::failed(s)) {
        errors.report(with_context("Failed to get audio clock frequency", s));
        return;
    }
    if (frequency == 0) {
        errors.report(HostError(HostErrorKind::BackendError, "IAudioClock::GetFrequency returned zero"));
        return;
    }
    const std::size_t width = sample_size(c.sample_format);
    std::uint64_t written = 0;
    for (;;) {
        const Turn turn = run_turn(st, errors);
        if (turn == Turn::End) return;
        if (turn == Turn::Next) continue;

        std::uint32_t padding = 0;
        if (Status s = c.audio_client->get_current_padding(padding); plat::failed(s)) {
            errors.report(with_context("Failed to get current padding", s));
            return;
        }
        const std::uint32_t free = padding < c.buffer_frames ? c.buffer_frames - padding : 0;
        if (free == 0) continue;
        std::uint8_t* buffer = nullptr;
        if (Status s = render.get_buffer(free, buffer); plat::failed(s)) {
            errors.report(host_error_from_hresult(s));
            return;
        }
        const std::size_t bytes = static_cast<std::size_t>(free) * c.bytes_per_frame;
        fill_silence(buffer, bytes, c.sample_format);
        std::uint64_t position = 0, qpc = 0;
        if (Status s = c.clock->get_position(position, &qpc); plat::failed(s)) {
            errors.report(with_context("Failed to get clock position", s));
            return;
        }
        const PlaybackTimestamp ts =
            playback_timestamp(qpc, position, frequency, written, c.config.sample_rate, c.latency);
        SampleBlock block{buffer, bytes / width, c.sample_format};
        if (!data.call(block, ts)) return;
        if (c.sample_format == SampleFormat::I24) i24_to_device(buffer, bytes / 4);
        if (Status s = render.release_buffer(free, 0); plat::failed(s)) {
            errors.report(host_error_from_hresult(s));
            return;
        }
        written += free;
    }
}

void capture_loop(StreamRunState& st, InputDataCallback& data, ErrorSink& errors) {
    StreamClient& c = st.client;
    auto& capture = *std::get<1>(c.io_client);
    // Reused for silent packets and 24-bit reshaping.
    std::vector<std::uint32_t> scratch((static_cast<std::size_t>(c.buffer_frames) * c.bytes_per_frame + 3) / 4, 0);
    const std::size_t scratch_bytes = scratch.size() * 4;
    const std::size_t width = sample_size(c.sample_format);
    for (;;) {
        const Turn turn = run_turn(st, errors);
        if (turn == Turn::End) return;
        if (turn == Turn::Next) continue;

        for (;;) {
            std::uint32_t next = 0;
            if (Status s = capture.get_next_packet_size(next); plat::failed(s)) {
                errors.report(host_error_from_hresult(s));
                return;
            }
            if (next == 0) break;
            std::uint8_t* packet = nullptr;
            std::uint32_t frames = 0, flags = 0;
            std::uint64_t device_position = 0, packet_qpc = 0;
            const Status got = capture.get_buffer(packet, frames, flags, &device_position, &packet_qpc);
            if (got == plat::code::kAudioBufferEmpty) continue;
            if (plat::failed(got)) {
                errors.report(host_error_from_hresult(got));
                return;
            }
            if ((flags & plat::buffer_flag::kDataDiscontinuity) && device_position != 0)
                errors.try_report(HostError(HostErrorKind::Xrun));

            std::size_t bytes = static_cast<std::size_t>(frames) * c.bytes_per_frame;
            const void* view = packet;
            if (flags & plat::buffer_flag::kSilent) {
                bytes = std::min(bytes, scratch_bytes);
                fill_silence(scratch.data(), bytes, c.sample_format);
                view = scratch.data();
            } else if (c.sample_format == SampleFormat::I24) {
                bytes = std::min(bytes, scratch_bytes);
                i24_from_device(packet, scratch.data(), bytes / 4);
                view = scratch.data();
            }
            std::uint64_t position = 0, clock_qpc = 0;
            if (Status s = c.clock->get_position(position, &clock_qpc); plat::failed(s)) {
                errors.report(with_context("Failed to get clock position", s));
                return;
            }
            const SampleBlock block{const_cast<void*>(view), bytes / width, c.sample_format};
            if (!data.call(block, capture_timestamp(packet_qpc, clock_qpc))) return;
            if (Status s = capture.release_buffer(frames); plat::failed(s)) {
                errors.report(with_context("Failed to release capture buffer", s));
                return;
            }
        }
    }
}

template <class Callback>
void stream_thread_main(const char* name, StreamRunState st, std::unique_ptr<Callback> data,
                        std::shared_ptr<ErrorSink> errors, LatchWaiter waiter) {
    pthread_setname_np(pthread_self(), name);
    ensure_com();
    // Real-time scheduling for the thread's life; what was granted is logged.
    auto priority = MmcssGuard::enter();
    if (waiter.wait()) {
        try {
            if constexpr (std::is_same_v<Callback, OutputDataCallback>) render_loop(st, *data, *errors);
            else capture_loop(st, *data, *errors);
        } catch (...) {
        }
    }
    st.commands->close_receiver();
}

}  // namespace

// ---------- the handle ----------

struct Stream::Inner {
    std::shared_ptr<CommandChannel> commands;
    plat::Event command_event;
    std::thread thread;
    Latch latch;
    std::unique_ptr<WatcherRegistration> watcher;
    std::size_t handle_count = 2;
};

Stream::Stream(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        drop();
        inner_ = std::move(other.inner_);
    }
    return *this;
}
Stream::~Stream() { drop(); }

void Stream::drop() noexcept {
    if (!inner_) return;
    inner_->latch.release();
    if (inner_->commands->send(StreamCommand::Terminate)) inner_->command_event.set();
    if (inner_->thread.joinable()) {
        if (inner_->thread.get_id() == std::this_thread::get_id()) inner_->thread.detach();
        else inner_->thread.join();
    }
    inner_.reset();
}

namespace {
HostResult<void> send_command(Stream::Inner* inner, StreamCommand command) {
    if (!inner || !inner->commands->send(command) || !inner->command_event.set())
        return HostError(HostErrorKind::StreamInvalidated, "Stream command channel closed");
    return {};
}
}  // namespace

HostResult<void> Stream::play() { return send_command(inner_.get(), StreamCommand::Play); }
HostResult<void> Stream::pause() { return send_command(inner_.get(), StreamCommand::Pause); }
std::size_t Stream::wait_handle_count() const noexcept { return inner_ ? inner_->handle_count : 0; }

// ---------- builders ----------

namespace {

template <class Callback>
HostResult<Stream> build_stream(const Device& device, const StreamConfig& config, std::unique_ptr<Callback> data,
                                ErrorCallback error, ActivationTimeout timeout) {
    constexpr bool render = std::is_same_v<Callback, OutputDataCallback>;
    const SampleFormat format = data->format();
    auto client = render ? setup_render_client(device, config, format, timeout)
                         : setup_capture_client(device, config, format, timeout);
    if (!client.ok()) return client.take_error();

    auto errors = std::make_shared<ErrorSink>(std::move(error));

    StreamRunState st;
    st.client = std::move(client).value();
    auto inner = std::make_unique<Stream::Inner>();
    if (device.kind() != DeviceKind::Endpoint) {
        st.watched_flow = device.kind() == DeviceKind::DefaultOutput ? plat::DataFlow::Render : plat::DataFlow::Capture;
        auto watch = register_watcher(st.watched_flow);
        if (!watch.ok()) return watch.take_error();
        st.handles[2] = watch.value().event;
        st.device_changed = watch.value().changed;
        st.handle_count = 3;
        inner->watcher = std::move(watch.value().registration);
    }
    inner->command_event = plat::create_event_handle(false, false);
    if (!inner->command_event) return with_context("Failed to create event", last_error_status());
    inner->commands = std::make_shared<CommandChannel>();
    inner->handle_count = st.handle_count;

    st.handles[0] = inner->command_event;
    st.handles[1] = st.client.event;
    st.command_event = inner->command_event;
    st.commands = inner->commands;

    auto parker = std::make_shared<Parker>();
    LatchWaiter waiter = inner->latch.waiter(parker);
    const char* name = render ? "vexa_wasapi_out" : "vexa_wasapi_in";
    try {
        inner->thread = std::thread(stream_thread_main<Callback>, name, std::move(st), std::move(data), std::move(errors),
                                    std::move(waiter));
    } catch (const std::system_error& e) {
        return HostError(HostErrorKind::ResourceLimit, "Failed to create audio thread: " + e.code().message());
    }
    inner->latch.register_thread(std::move(parker));
    inner->latch.release();
    return Stream(std::move(inner));
}

}  // namespace

HostResult<Stream> build_input_stream(const Device& device, const StreamConfig& config,
                                      std::unique_ptr<InputDataCallback> data, ErrorCallback error,
                                      ActivationTimeout timeout) {
    return build_stream(device, config, std::move(data), std::move(error), timeout);
}

HostResult<Stream> build_output_stream(const Device& device, const StreamConfig& config,
                                       std::unique_ptr<OutputDataCallback> data, ErrorCallback error,
                                       ActivationTimeout timeout) {
    return build_stream(device, config, std::move(data), std::move(error), timeout);
}

}  // namespace tsn::audio_host
