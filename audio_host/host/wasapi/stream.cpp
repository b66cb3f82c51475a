/*
 * Runs each audio stream on a thread of its own and gives the caller a handle to play, pause and
 * end it. build_stream sets up the client, the events and, for default devices, a watcher, then
 * moves them into the thread, which waits on a latch until the handle is complete. From then on
 * the thread waits for commands, audio events and device changes, and moves samples between the
 * client and the data callback. When the backend can call back on its own audio thread, the turns
 * run there and the stream thread only supervises. Failures reach the user through the error sink.
 */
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
#include <optional>
#include <type_traits>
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
    // The queue always holds one node whose command is already spent. `tail_` points to it,
    // `head_` to the newest node, and the queue is empty when the tail has no successor.
    CommandChannel() : tail_(new Node) { head_.store(tail_); }
    // Each node is on exactly one of two lists: the queue, linked by `next`, or the free list,
    // linked by `free_next`. Both have to be walked. No sender or receiver may be active any more.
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
        // A true result means the command was queued, not that it was carried out: the receiver
        // may close right after this check.
        if (receiver_gone_.load(std::memory_order_acquire)) return false;
        Node* n = pop_free();
        // The nothrow form turns lack of memory into a false result. Stream::drop is noexcept and
        // calls this.
        if (!n) n = new (std::nothrow) Node;
        if (!n) return false;
        n->command = command;
        // A reused node still carries its old link, which has to be cleared before the node
        // becomes reachable, or the receiver would follow it to a stale node.
        n->next.store(nullptr, std::memory_order_relaxed);
        // Between these two steps the receiver still sees the end of the queue at `prev` and
        // reports it as empty. Nothing is lost, because callers set the command event only after
        // send returns. `prev` cannot be on the free list, since the receiver gives up a node only
        // once it has a successor.
        Node* prev = head_.exchange(n, std::memory_order_acq_rel);
        prev->next.store(n, std::memory_order_release);
        return true;
    }

    // Receiver: the next command, without waiting.
    bool try_receive(StreamCommand& out) noexcept {
        Node* next = tail_->next.load(std::memory_order_acquire);
        if (!next) return false;
        out = next->command;
        // The received node becomes the new spent node and the old one is recycled. `tail_` has to
        // move first, because a sender may reuse `done` as soon as it is on the free list.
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
        // The release on success publishes `free_next` to the acquire in pop_free. A failed
        // exchange reloads `old`, so the link is written again on each attempt.
        Node* old = free_.load(std::memory_order_relaxed);
        do {
            n->free_next = old;
        } while (!free_.compare_exchange_weak(old, n, std::memory_order_release, std::memory_order_relaxed));
    }
    Node* pop_free() noexcept {
        Node* old = free_.load(std::memory_order_acquire);
        // Reading `old->free_next` is sound because nodes leave this list only here, under the
        // sender's lock. An empty list gives null, and send then allocates.
        while (old && !free_.compare_exchange_weak(old, old->free_next, std::memory_order_acquire))
            ;
        return old;
    }

    std::mutex send_mutex_;
    std::atomic<Node*> head_{nullptr};
    // Not atomic, since after construction only the receiver uses it, until the destructor.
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
        // The lock is held while the callback runs, so two calls never overlap.
        std::lock_guard lock(mutex_);
        call(error);
    }
    // Calls only when the lock is free at once.
    void try_report(const HostError& error) noexcept {
        // Used for xruns, where losing a report is better than holding up capture.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) call(error);
    }

private:
    void call(const HostError& error) noexcept {
        if (!callback_) return;
        // An exception must not leave a noexcept function, as that would end the process; a
        // throwing callback is ignored.
        try {
            callback_(error);
        } catch (...) {
        }
    }
    std::mutex mutex_;
    ErrorCallback callback_;
};

// A missing enumerator or a failed lookup counts as no default. The console role matches the one
// the watcher listens for.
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
        // The notification may concern any endpoint and its id is not checked. What counts is
        // whether a default is still there, so unplugging an unrelated device signals nothing.
        if (new_state & gone) signal_if_no_default();
        return plat::code::kOk;
    }
    Status on_device_removed(std::u16string_view) override {
        signal_if_no_default();
        return plat::code::kOk;
    }
    Status on_default_device_changed(plat::DataFlow flow, plat::Role role, std::u16string_view) override {
        // The platform notifies once per role, so keeping to one role gives one signal for a
        // change that affects several.
        if (role == plat::Role::Console && flow == flow_) signal();
        return plat::code::kOk;
    }
    Status on_device_added(std::u16string_view) override { return plat::code::kOk; }
    Status on_property_value_changed(std::u16string_view, const plat::PropertyKey&) override {
        return plat::code::kOk;
    }

private:
    void signal_if_no_default() {
        // Notifications arrive on platform threads, which have not necessarily set up COM.
        ensure_com();
        if (!default_endpoint_exists(flow_)) signal();
    }
    void signal() {
        // The flag is the fallback for an event that could not be set. run_turn looks at it before
        // each wait, so the change is then noticed on the stream thread's next turn.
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
    // A copy would unregister the same watcher a second time.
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

// Creates the event and the flag, and hands both to the watcher and to the caller. The
// registration object is made only after the platform accepted the watcher, so the failure paths
// have nothing to unregister.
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
    // The order is fixed: run_turn reads the index of the signalled handle as command, audio or
    // watcher. Only the first `handle_count` entries are waited on.
    std::array<plat::Event, 3> handles;  // command event, audio event, watcher event
    std::size_t handle_count = 2;
    plat::DataFlow watched_flow = plat::DataFlow::Render;
    std::shared_ptr<std::atomic<bool>> device_changed;  // only with a watcher
    plat::Event command_event;
    // Set when the backend runs the turns on its own audio thread: the stream thread then only
    // takes commands and device changes, and `playing` mirrors the client's state for it.
    bool direct = false;
    // Gate for DirectDriver, which runs turns only while this is true.
    std::atomic<bool> live{false};

    StreamRunState() = default;
    // Written by hand because an atomic cannot be moved. `live` is not carried over and starts
    // false, so the state may be moved only before playback begins. A new field has to be added
    // here too, or it is lost on the way into the thread.
    StreamRunState(StreamRunState&& o) noexcept
        : client(std::move(o.client)), commands(std::move(o.commands)), handles(std::move(o.handles)),
          handle_count(o.handle_count), watched_flow(o.watched_flow), device_changed(std::move(o.device_changed)),
          command_event(std::move(o.command_event)), direct(o.direct) {}

    bool has_watcher() const { return handle_count == 3; }
};

// Next means go round again, Audio that a period is due, End that the thread should finish.
enum class Turn { Next, Audio, End };

// Only reports: StreamInvalidated when another default exists, DeviceNotAvailable when none is
// left. The stream itself goes on until the handle is dropped or a later call fails.
void handle_device_change(StreamRunState& st, ErrorSink& errors) {
    if (!st.has_watcher()) return;
    if (default_endpoint_exists(st.watched_flow)) errors.report(HostError(HostErrorKind::StreamInvalidated));
    else errors.report(HostError(HostErrorKind::DeviceNotAvailable));
}

// Commands, the device-changed flag, then one wait.
Turn run_turn(StreamRunState& st, ErrorSink& errors) {
    StreamCommand command;
    // Several sends may collapse into one wake-up of the event, so the queue is emptied before the
    // next wait. After Play, Pause, Play the client ends up running.
    while (st.commands->try_receive(command)) {
        switch (command) {
            case StreamCommand::Play:
                // A repeated Play does nothing, and neither does Pause on a stopped client.
                if (!st.client.playing) {
                    if (Status s = st.client.audio_client->start(); plat::failed(s)) {
                        errors.report(with_context("Failed to start audio client", s));
                        return Turn::End;
                    }
                    st.client.playing = true;
                    st.live.store(true, std::memory_order_release);
                }
                break;
            case StreamCommand::Pause:
                if (st.client.playing) {
                    // Closed before stop(), so that the backend's thread begins no new turn on a
                    // client being stopped. Play does the reverse and opens the gate only after
                    // start() succeeded.
                    st.live.store(false, std::memory_order_release);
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
    // The exchange clears the flag while reading it, so one change is reported once.
    if (st.device_changed && st.device_changed->exchange(false, std::memory_order_acq_rel))
        handle_device_change(st, errors);
    const std::uint32_t r = plat::wait_for_multiple_objects(
        std::span<const plat::Event>(st.handles.data(), st.handle_count), false, plat::kInfinite);
    if (r == plat::kWaitFailed) {
        errors.report(HostError(HostErrorKind::StreamInvalidated, "Failed to wait for audio event"));
        return Turn::End;
    }
    // A command only ends the wait; the caller's loop comes back and the drain above handles it.
    if (r == plat::kWaitObject0) return Turn::Next;
    if (r == plat::kWaitObject0 + 1) return Turn::Audio;
    handle_device_change(st, errors);
    return Turn::Next;
}

// One render turn: tops the buffer up to `target` queued frames through the callback. false
// ends the stream; `failure` then says why, unless the callback asked for the end.
class RenderTurn {
public:
    // Holds references into the stream state and the callback, so both must stay in place for the
    // turn's life. stream_thread_main keeps them as its own parameters.
    RenderTurn(StreamClient& c, OutputDataCallback& data)
        : c_(c), render_(*std::get<0>(c.io_client)), data_(data), width_(sample_size(c.sample_format)) {}

    bool prepare(std::optional<HostError>& failure) {
        if (Status s = c_.clock->get_frequency(frequency_); plat::failed(s)) {
            failure = with_context("Failed to get audio clock frequency", s);
            return false;
        }
        // Clock positions are counted in units of this frequency, so with zero they could not be
        // turned into time.
        if (frequency_ == 0) {
            failure = HostError(HostErrorKind::BackendError, "IAudioClock::GetFrequency returned zero");
            return false;
        }
        return true;
    }

    bool run(std::uint32_t target, std::optional<HostError>& failure) {
        std::uint32_t padding = 0;
        if (Status s = c_.audio_client->get_current_padding(padding); plat::failed(s)) {
            failure = with_context("Failed to get current padding", s);
            return false;
        }
        target = std::min(target, c_.buffer_frames);
        // With a target of 960 and 480 frames still queued, 480 are requested. If the queue
        // already reaches the target, the turn succeeds without calling the callback.
        const std::uint32_t free = padding < target ? target - padding : 0;
        if (free == 0) return true;
        std::uint8_t* buffer = nullptr;
        if (Status s = render_.get_buffer(free, buffer); plat::failed(s)) {
            failure = host_error_from_hresult(s);
            return false;
        }
        const std::size_t bytes = static_cast<std::size_t>(free) * c_.bytes_per_frame;
        // Whatever part of the block the callback leaves unwritten plays as silence.
        fill_silence(buffer, bytes, c_.sample_format);
        std::uint64_t position = 0, qpc = 0;
        if (Status s = c_.clock->get_position(position, &qpc); plat::failed(s)) {
            failure = with_context("Failed to get clock position", s);
            return false;
        }
        // `written_` does not yet include this block, so the timestamp belongs to the block's
        // first frame.
        const PlaybackTimestamp ts =
            playback_timestamp(qpc, position, frequency_, written_, c_.config.sample_rate, c_.latency);
        SampleBlock block{buffer, bytes / width_, c_.sample_format};
        // `failure` stays empty here, which tells the loops that the end was requested and that
        // nothing is to be reported.
        if (!data_.call(block, ts)) return false;
        // Converts in place after the callback has filled the block; each 24-bit sample occupies 4
        // bytes.
        if (c_.sample_format == SampleFormat::I24) i24_to_device(buffer, bytes / 4);
        if (Status s = render_.release_buffer(free, 0); plat::failed(s)) {
            failure = host_error_from_hresult(s);
            return false;
        }
        written_ += free;
        return true;
    }

    // Whether the stream still works, with the turn's own error when not.
    bool probe(std::optional<HostError>& failure) {
        std::uint32_t padding = 0;
        if (Status s = c_.audio_client->get_current_padding(padding); plat::failed(s)) {
            failure = with_context("Failed to get current padding", s);
            return false;
        }
        return true;
    }

private:
    StreamClient& c_;
    plat::RenderClient& render_;
    OutputDataCallback& data_;
    std::size_t width_;
    std::uint64_t frequency_ = 0;
    std::uint64_t written_ = 0;
};

// One capture turn: hands every waiting packet to the callback.
class CaptureTurn {
public:
    // The scratch buffer is sized once, so capture turns need not allocate. Bytes are rounded up
    // to whole 32-bit words: 441 mono 16-bit frames are 882 bytes, which gives 221 words.
    CaptureTurn(StreamClient& c, InputDataCallback& data)
        : c_(c),
          capture_(*std::get<1>(c.io_client)),
          data_(data),
          // Reused for silent packets and 24-bit reshaping.
          scratch_((static_cast<std::size_t>(c.buffer_frames) * c.bytes_per_frame + 3) / 4, 0),
          width_(sample_size(c.sample_format)) {}

    bool prepare(std::optional<HostError>&) { return true; }

    bool run(std::uint32_t, std::optional<HostError>& failure, ErrorSink* xruns) {
        const std::size_t scratch_bytes = scratch_.size() * 4;
        for (;;) {
            std::uint32_t next = 0;
            if (Status s = capture_.get_next_packet_size(next); plat::failed(s)) {
                failure = host_error_from_hresult(s);
                return false;
            }
            if (next == 0) return true;
            std::uint8_t* packet = nullptr;
            std::uint32_t frames = 0, flags = 0;
            std::uint64_t device_position = 0, packet_qpc = 0;
            const Status got = capture_.get_buffer(packet, frames, flags, &device_position, &packet_qpc);
            // Checked before the failure test, as it is not an error. No packet was handed out, so
            // there is nothing to release and the size is asked for again.
            if (got == plat::code::kAudioBufferEmpty) continue;
            if (plat::failed(got)) {
                failure = host_error_from_hresult(got);
                return false;
            }
            // A discontinuity at device position 0 is not counted, since no earlier frames can
            // have been lost.
            if ((flags & plat::buffer_flag::kDataDiscontinuity) && device_position != 0) {
                // With a sink the xrun is reported at once. Without one, on the backend's thread,
                // it is only noted for take_xrun.
                if (xruns) xruns->try_report(HostError(HostErrorKind::Xrun));
                else xrun_.store(true, std::memory_order_relaxed);
            }

            std::size_t bytes = static_cast<std::size_t>(frames) * c_.bytes_per_frame;
            const void* view = packet;
            if (flags & plat::buffer_flag::kSilent) {
                // Limits the write to the scratch buffer, so a larger packet reaches the callback
                // shortened. release_buffer below still gets the packet's full frame count. A
                // silent packet's own bytes are ignored and replaced by generated silence.
                bytes = std::min(bytes, scratch_bytes);
                fill_silence(scratch_.data(), bytes, c_.sample_format);
                view = scratch_.data();
            } else if (c_.sample_format == SampleFormat::I24) {
                bytes = std::min(bytes, scratch_bytes);
                i24_from_device(packet, scratch_.data(), bytes / 4);
                view = scratch_.data();
            }
            std::uint64_t position = 0, clock_qpc = 0;
            if (Status s = c_.clock->get_position(position, &clock_qpc); plat::failed(s)) {
                failure = with_context("Failed to get clock position", s);
                return false;
            }
            const SampleBlock block{const_cast<void*>(view), bytes / width_, c_.sample_format};
            if (!data_.call(block, capture_timestamp(packet_qpc, clock_qpc))) return false;
            if (Status s = capture_.release_buffer(frames); plat::failed(s)) {
                failure = with_context("Failed to release capture buffer", s);
                return false;
            }
        }
    }
    // Has the same shape as RenderTurn::run, so that DirectDriver can call either kind of turn.
    bool run(std::uint32_t frames, std::optional<HostError>& failure) { return run(frames, failure, nullptr); }

    bool probe(std::optional<HostError>& failure) {
        std::uint32_t next = 0;
        if (Status s = capture_.get_next_packet_size(next); plat::failed(s)) {
            failure = host_error_from_hresult(s);
            return false;
        }
        return true;
    }

    // A discontinuity seen on the backend's thread, for the stream thread to report.
    bool xrun_pending() const noexcept { return xrun_.load(std::memory_order_relaxed); }
    // Reading also clears, so several discontinuities between two looks become one report.
    bool take_xrun() noexcept { return xrun_.exchange(false, std::memory_order_relaxed); }

private:
    StreamClient& c_;
    plat::CaptureClient& capture_;
    InputDataCallback& data_;
    std::vector<std::uint32_t> scratch_;
    std::size_t width_;
    std::atomic<bool> xrun_{false};
};

template <class Callback>
using TurnFor = std::conditional_t<std::is_same_v<Callback, OutputDataCallback>, RenderTurn, CaptureTurn>;

// The stream thread's own loop: a turn per audio event.
template <class T>
void event_loop(StreamRunState& st, T& turn, ErrorSink& errors) {
    std::optional<HostError> failure;
    for (;;) {
        const Turn t = run_turn(st, errors);
        if (t == Turn::End) return;
        if (t == Turn::Next) continue;
        bool more;
        // Capture drains all that is waiting and needs no target. It gets the sink because this
        // loop already runs on the stream thread. Render aims for a full buffer.
        if constexpr (std::is_same_v<T, CaptureTurn>) more = turn.run(0, failure, &errors);
        else more = turn.run(st.client.buffer_frames, failure);
        if (!more) {
            if (failure) errors.report(*failure);
            return;
        }
    }
}

// Turns run on the backend's audio thread; the first end or failure stops them and wakes the
// stream thread, which reports it.
template <class T>
class DirectDriver final : public plat::PeriodHandler {
public:
    DirectDriver(StreamRunState& st, T& turn) : st_(st), turn_(turn) {}

    void on_period(std::uint32_t frames) noexcept override {
        // No turn runs after the first end or while the stream is paused.
        if (ended_.load(std::memory_order_acquire) || !st_.live.load(std::memory_order_acquire)) return;
        bool more = false;
        // The function is noexcept, so an exception has to stop here. It ends the stream with no
        // failure set, and hence without a report.
        try {
            more = turn_.run(frames, failure_);
        } catch (...) {
            failure_.reset();
        }
        if (!more) {
            // `failure_` is written before this release store, so a thread that sees ended() as
            // true also sees the failure. The event then wakes the stream thread from its endless
            // wait.
            ended_.store(true, std::memory_order_release);
            st_.command_event.set();
        } else if constexpr (std::is_same_v<T, CaptureTurn>) {
            // Borrows the command event: run_turn finds no command and returns Next, and
            // direct_loop then picks up the xrun.
            if (turn_.xrun_pending()) st_.command_event.set();
        }
    }

    bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
    // After the handler was removed.
    std::optional<HostError>& failure() noexcept { return failure_; }

private:
    StreamRunState& st_;
    T& turn_;
    std::optional<HostError> failure_;
    std::atomic<bool> ended_{false};
};

template <class T>
void direct_loop(StreamRunState& st, T& turn, ErrorSink& errors) {
    // The backend keeps a pointer to this local object, so the handler has to be removed before
    // the function returns.
    DirectDriver<T> driver(st, turn);
    // A refusal is not fatal: the stream falls back to turns on its own thread.
    if (plat::failed(st.client.audio_client->set_period_handler(&driver))) {
        st.direct = false;
        event_loop(st, turn, errors);
        return;
    }
    // The audio event now only says the stream was invalidated.
    std::optional<HostError> lost;
    for (;;) {
        if (driver.ended()) break;
        if constexpr (std::is_same_v<T, CaptureTurn>)
            if (turn.take_xrun()) errors.try_report(HostError(HostErrorKind::Xrun));
        const Turn t = run_turn(st, errors);
        if (t == Turn::End) break;
        // An audio event prompts a probe of the client. If the probe succeeds the loop simply
        // continues.
        if (t == Turn::Audio && !turn.probe(lost)) break;
    }
    // Shutdown order matters: close the gate, remove the handler, and only then read the driver's
    // failure, which the backend's thread may write until then. That failure takes precedence over
    // one found by the probe.
    st.live.store(false, std::memory_order_release);
    st.client.audio_client->set_period_handler(nullptr);
    if (driver.ended() && driver.failure()) errors.report(*driver.failure());
    else if (lost) errors.report(*lost);
}

template <class Callback>
void stream_thread_main(const char* name, StreamRunState st, std::unique_ptr<Callback> data,
                        std::shared_ptr<ErrorSink> errors, LatchWaiter waiter) {
    pthread_setname_np(pthread_self(), name);
    ensure_com();
    // Real-time scheduling for the thread's life; what was granted is logged.
    auto priority = MmcssGuard::enter();
    // Nothing touches the client before the latch opens; if the wait answers false, the thread
    // goes straight to closing the channel.
    if (waiter.wait()) {
        try {
            TurnFor<Callback> turn(st.client, *data);
            std::optional<HostError> failure;
            if (!turn.prepare(failure)) {
                if (failure) errors->report(*failure);
            } else if (st.direct) {
                direct_loop(st, turn, *errors);
            } else {
                event_loop(st, turn, *errors);
            }
        } catch (...) {
        }
    }
    // Reached on every path, including after an exception. From here on play() and pause() answer
    // StreamInvalidated.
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
        // Ends the current stream, normally by joining its thread, before taking over the other.
        // The self-check keeps an assignment to itself from ending the stream.
        drop();
        inner_ = std::move(other.inner_);
    }
    return *this;
}
Stream::~Stream() { drop(); }

void Stream::drop() noexcept {
    if (!inner_) return;
    // A thread still parked at the latch would never read Terminate, and the join below would not
    // return.
    inner_->latch.release();
    if (inner_->commands->send(StreamCommand::Terminate)) inner_->command_event.set();
    if (inner_->thread.joinable()) {
        // The handle may be destroyed inside a callback on the stream thread, and a thread cannot
        // join itself. Detaching works because the thread owns its state and shares the channel
        // and the error sink.
        if (inner_->thread.get_id() == std::this_thread::get_id()) inner_->thread.detach();
        else inner_->thread.join();
    }
    // Comes after the join, so in that case the watcher is unregistered once the thread has
    // finished.
    inner_.reset();
}

namespace {
HostResult<void> send_command(Stream::Inner* inner, StreamCommand command) {
    // A moved-from handle, a closed channel and an event that cannot be set all give the same
    // error. Success only means the command was delivered; if starting or stopping fails later,
    // the error callback hears of it.
    if (!inner || !inner->commands->send(command) || !inner->command_event.set())
        return HostError(HostErrorKind::StreamInvalidated, "Stream command channel closed");
    return {};
}
}  // namespace

HostResult<void> Stream::play() { return send_command(inner_.get(), StreamCommand::Play); }
HostResult<void> Stream::pause() { return send_command(inner_.get(), StreamCommand::Pause); }
// 3 for a stream on a default device, 2 for one on a pinned endpoint, 0 for a moved-from handle.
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
    // Installing no handler serves as a probe: success means the backend supports period handlers.
    // direct_loop still copes if the real one is refused.
    st.direct = plat::succeeded(st.client.audio_client->set_period_handler(nullptr));
    // The pace hook needs both callbacks. These hooks are optional, so a backend that rejects them
    // does not fail the build.
    if (render && config.render_pace && config.render_taken) (void)st.client.audio_client->set_render_pace(config.render_pace, config.render_taken);
    if (render && config.render_rewrite) (void)st.client.audio_client->set_render_rewrite(config.render_rewrite);
    if (config.cycle_mark) (void)st.client.audio_client->set_cycle_mark(config.cycle_mark);
    auto inner = std::make_unique<Stream::Inner>();
    // A pinned endpoint does not follow the default, so it needs no watcher and waits on two
    // handles.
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

    // These positions must match the order run_turn expects; the watcher's event is already in
    // place at index 2.
    st.handles[0] = inner->command_event;
    st.handles[1] = st.client.event;
    st.command_event = inner->command_event;
    st.commands = inner->commands;

    auto parker = std::make_shared<Parker>();
    LatchWaiter waiter = inner->latch.waiter(parker);
    // Linux limits thread names to 15 characters, and "vexa_wasapi_out" uses all of them.
    const char* name = render ? "vexa_wasapi_out" : "vexa_wasapi_in";
    try {
        inner->thread = std::thread(stream_thread_main<Callback>, name, std::move(st), std::move(data), std::move(errors),
                                    std::move(waiter));
    } catch (const std::system_error& e) {
        // No thread is running here, so returning destroys `inner` and with it the watcher's
        // registration.
        return HostError(HostErrorKind::ResourceLimit, "Failed to create audio thread: " + e.code().message());
    }
    inner->latch.register_thread(std::move(parker));
    // Comes last, so the thread starts its work only when `inner` is complete.
    inner->latch.release();
    return Stream(std::move(inner));
}

}  // namespace

// The type of the data callback selects the direction in build_stream, here and in
// build_output_stream.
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
