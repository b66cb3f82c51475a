#pragma once
// The simulated audio backend: an in-process device world for deterministic tests.
//
// Devices appear and disappear, defaults change, mix formats are chosen per device, and time
// advances in 10 ms ticks, either by hand (`tick`) or on a background thread (`run_realtime`).
// Each tick a render device mixes what its started streams queued; a capture device then takes
// its input from a render device it is the cable of (bit-exact), from what it hears of a
// speaker (the acoustic path: gain and delay), from fed samples or a tone. Loopback streams on
// a render device read what it played. Injected faults and call counters come from `faults()`.
//
//   auto& sim = Simulation::instance();   // installs the simulation as the process backend
//   sim.reset();
//   auto cable = sim.add_device({.name = "CABLE Input", .flow = DataFlow::Render});
//   sim.add_device({.name = "CABLE Output", .flow = DataFlow::Capture, .cable_of = cable});

#include "platform/audio/backend.hpp"
#include "platform/audio/notification_hub.hpp"
#include "platform/audio/sim/activation_queue.hpp"
#include "platform/audio/sim/device_spec.hpp"
#include "platform/audio/sim/device_world.hpp"
#include "platform/audio/stream_core.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsn::platform::audio::sim {

class Simulation final : public Backend, public std::enable_shared_from_this<Simulation> {
public:
    // The process's simulation, installed as its backend on first call.
    static Simulation& instance();

    // Back to an empty world: no devices, no defaults, manual clock, no faults, counters zero.
    // Streams still open keep running until their clients are released; they are invalidated.
    void reset();

    // Adds a device (active) and answers its id. The first device of a direction becomes its
    // default. Notifies "added".
    std::string add_device(DeviceSpec spec);
    // Marks the device not present; its pinned streams are invalidated; a default moves to the
    // first remaining device of that direction. Notifies "state changed", "removed" and, for a
    // default, "default changed".
    void remove_device(const std::string& id);
    // Makes a device active again after removal.
    void restore_device(const std::string& id);
    // "" removes the default of that direction.
    void set_default(DataFlow flow, const std::string& id);
    void set_name(const std::string& id, std::string name);

    // Advances the clock by `ticks` × 10 ms, moving audio.
    void tick(int ticks = 1);
    // Ticks on a background thread in real time (true) or by hand only (false).
    void run_realtime(bool on);

    FaultTable& faults() { return faults_; }
    // Activation of the default device completes after this delay.
    void set_activation_delay(std::chrono::milliseconds delay) { activation_delay_ms_ = delay.count(); }
    // Activation of the default device reports success without a client.
    void set_activation_without_client(bool on) { activation_no_client_ = on; }
    std::thread::id activation_thread_id() const;
    std::thread::id notification_thread_id() const { return hub_.thread_id(); }
    // Waits until every notification so far was delivered.
    void flush_notifications() { hub_.flush(); }

    // Samples (interleaved at the device's format) a capture device plays before its tone.
    void feed(const std::string& id, const std::vector<double>& samples);
    // Capture packets of the device carry the silent flag (and garbage bytes).
    void set_silent(const std::string& id, bool silent);
    // Keeps what a render device outputs from now on (interleaved doubles).
    void record_output(const std::string& id, bool on);
    std::vector<double> recorded_output(const std::string& id);
    // Streams open on a device (pinned and following the default).
    std::size_t open_streams(const std::string& id);
    std::uint64_t underruns(const std::string& id);

    // Backend
    const char* name() const override { return "simulated"; }
    std::shared_ptr<DeviceEnumerator> enumerator() override;
    Status activate_default(DataFlow flow, std::shared_ptr<ActivationHandler> handler,
                            std::shared_ptr<ActivateOperation>& operation) override;
    std::uint64_t now_100ns() override { return now_.load(std::memory_order_acquire); }

    ~Simulation() override;

    using Device = sim::Device;
    using Client = sim::Client;

private:
    Simulation();
    friend class SimEndpoint;
    friend class SimEnumerator;
    friend class SimCollection;
    friend class SimPort;

    void notify_default(DataFlow flow, const std::string& id);
    void complete_activation(DataFlow flow, ActivationHandler& handler);

    std::mutex mutex_;
    DeviceWorld world_;
    std::atomic<std::uint64_t> now_{10'000'000'000ull};  // 1000 s
    FaultTable faults_;
    NotificationHub hub_;
    std::shared_ptr<DeviceEnumerator> enumerator_;

    std::atomic<long long> activation_delay_ms_{0};
    std::atomic<bool> activation_no_client_{false};
    std::atomic<bool> realtime_{false};
    std::thread ticker_;
    ActivationQueue activations_;  // last: its thread calls back into the members above
};

}  // namespace tsn::platform::audio::sim
