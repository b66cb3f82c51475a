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
#include "platform/audio/stream_core.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsn::platform::audio::sim {

struct DeviceSpec {
    std::string id;                          // generated when empty
    std::string name;                        // friendly name (UTF-8); empty with has_name=false: none
    bool has_name = true;
    std::optional<std::string> description;  // the device description property
    bool server_virtual = false;             // reported as virtual by the server
    std::optional<std::vector<char16_t>> raw_name;  // friendly name units as stored (may lack a zero)
    DataFlow flow = DataFlow::Render;
    SampleKind kind = SampleKind::F32;
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::optional<WaveFormatExtensible> mix_override;  // a mix format as given, even unusual ones
    bool capture_float = true;                         // capture also opens in float at the mix rate
    std::optional<std::pair<Duration100ns, Duration100ns>> buffer_limits;
    Duration100ns period = 100'000;
    std::string cable_of;    // capture: fed bit-exactly from this render device's output
    std::string hears;       // capture: acoustic path from this render device's output
    double acoustic_gain = 0.5;
    std::uint32_t acoustic_delay_frames = 480;
    double tone_hz = 0;
    double tone_amplitude = 0;
};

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

    struct Device;
    struct Client;

private:
    Simulation();
    friend class SimEndpoint;
    friend class SimEnumerator;
    friend class SimCollection;
    friend class SimPort;

    Device* find(const std::string& id);
    Device* default_device(DataFlow flow);
    void notify_default(DataFlow flow, const std::string& id);
    void tick_locked(std::vector<std::shared_ptr<StreamCore>>& holders);
    void activation_loop();

    std::mutex mutex_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::string default_render_;
    std::string default_capture_;
    std::uint64_t next_id_ = 1;
    std::atomic<std::uint64_t> now_{10'000'000'000ull};  // 1000 s
    FaultTable faults_;
    NotificationHub hub_;
    std::shared_ptr<DeviceEnumerator> enumerator_;

    std::atomic<long long> activation_delay_ms_{0};
    std::atomic<bool> activation_no_client_{false};
    struct Activation {
        DataFlow flow;
        std::shared_ptr<ActivationHandler> handler;
        std::chrono::steady_clock::time_point due;
    };
    std::mutex activation_mutex_;
    std::condition_variable activation_cv_;
    std::deque<Activation> activations_;
    bool stopping_ = false;
    std::thread activation_thread_;

    std::atomic<bool> realtime_{false};
    std::thread ticker_;
};

}  // namespace tsn::platform::audio::sim
