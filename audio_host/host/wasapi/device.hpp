#pragma once
// Audio endpoints: the process-wide enumerator, Device handles, names and directions, the
// formats a device offers, and activation of its audio client.
//
// A device is identified by its friendly name; there is no endpoint-id accessor. The default
// handles (DefaultOutput, DefaultInput) hold no endpoint: each use looks the current default up
// again, and their audio client is activated through the default-device path so a stream on it
// follows default changes. An Endpoint handle is pinned to one endpoint.
//
//   ensure_com();
//   auto list = enumerate_devices();
//   while (auto d = list->next()) if (supports_input(*d)) names.push_back(*try_device_name(std::move(*d)));
//
// Each handle carries a client slot caching one activated audio client: format queries reuse
// it, opening a stream takes it out (take_audio_client).

#include "audio_host/error.hpp"
#include "audio_host/lib/config.hpp"
#include "platform/audio/interfaces.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tsn::audio_host {

namespace plat = platform::audio;

enum class DeviceKind : std::uint8_t { DefaultOutput = 0, DefaultInput = 1, Endpoint = 2 };

// One cached audio client, shared by a handle and whatever took a reference to the slot. The
// lock counts as poisoned when an exception left a holder's critical section.
struct AudioClientSlot {
    std::mutex mutex;
    bool poisoned = false;
    std::shared_ptr<plat::AudioClient> client;
};

class Device {
public:
    static Device make_default_output();
    static Device make_default_input();
    static Device make_endpoint(std::shared_ptr<plat::Endpoint> endpoint);

    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    DeviceKind kind() const noexcept { return kind_; }
    // Present only for Endpoint.
    const std::shared_ptr<plat::Endpoint>& endpoint() const noexcept { return endpoint_; }
    const std::shared_ptr<AudioClientSlot>& client_slot() const noexcept { return slot_; }

private:
    Device(DeviceKind kind, std::shared_ptr<plat::Endpoint> endpoint);
    DeviceKind kind_;
    std::shared_ptr<plat::Endpoint> endpoint_;
    std::shared_ptr<AudioClientSlot> slot_;
};

// An enumeration of active endpoints; the count is fixed when it is made.
class DeviceList {
public:
    DeviceList(std::shared_ptr<plat::EndpointCollection> collection, std::uint32_t count)
        : collection_(std::move(collection)), count_(count) {}
    // The next endpoint with a new, empty client slot; none after the last. An item that cannot
    // be read (it vanished meanwhile) is skipped.
    std::optional<Device> next();
    std::uint32_t count() const { return count_; }

private:
    std::shared_ptr<plat::EndpointCollection> collection_;
    std::uint32_t count_;
    std::uint32_t index_ = 0;
};

// ---- endpoints and names ----

// The process-wide enumerator, created on first call (null while the platform refuses one).
std::shared_ptr<plat::DeviceEnumerator> device_enumerator();
std::optional<Device> default_input_device();
std::optional<Device> default_output_device();
// All active endpoints of both directions.
HostResult<DeviceList> enumerate_devices();
// Render or capture; an endpoint whose direction cannot be read answers a DeviceNotAvailable
// error ("could not get endpoint data_flow").
HostResult<plat::DataFlow> data_flow(const Device& device);
bool supports_input(const Device& device);
bool supports_output(const Device& device);
// The held endpoint, or the current default of a default handle's direction.
std::shared_ptr<plat::Endpoint> resolve_endpoint(const Device& device);
HostResult<std::string> device_name(const Device& device);
HostResult<std::string> device_name_string(const Device& device);
// Takes the handle; none on any error.
std::optional<std::string> try_device_name(Device device);

// ---- activation ----

using ActivationTimeout = std::optional<std::chrono::nanoseconds>;

// The slot, locked and holding a client. Keep it only as long as the client is used.
class LockedSlot {
public:
    LockedSlot(std::shared_ptr<AudioClientSlot> slot, std::unique_lock<std::mutex> lock)
        : slot_(std::move(slot)), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    LockedSlot(LockedSlot&&) noexcept = default;
    ~LockedSlot() {
        if (slot_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) slot_->poisoned = true;
    }
    plat::AudioClient& client() const { return *slot_->client; }
    const std::shared_ptr<plat::AudioClient>& client_ptr() const { return slot_->client; }
    // Moves the client out and releases the lock.
    std::shared_ptr<plat::AudioClient> take();

private:
    std::shared_ptr<AudioClientSlot> slot_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

HostResult<LockedSlot> ensure_audio_client(const Device& device, ActivationTimeout timeout);
HostResult<std::shared_ptr<plat::AudioClient>> take_audio_client(const Device& device, ActivationTimeout timeout);

// A failed platform call: its code and the origin text attached to it, if any.
struct PlatformError {
    Status code = 0;
    std::u16string origin;
};
struct ActivatedClient {
    std::shared_ptr<plat::AudioClient> client;
    std::optional<PlatformError> error;
};
// Activates an audio client on a default-device interface path and waits for it.
ActivatedClient activate_audio_interface(std::u16string_view interface_path, ActivationTimeout timeout);

// ---- formats ----

std::optional<SupportedConfig> mix_format_to_config(plat::AudioClient& client, const plat::WaveFormat& format);
HostResult<SupportedConfig> default_input_config(const Device& device);
HostResult<SupportedConfig> default_output_config(const Device& device);
HostResult<std::vector<SupportedConfigRange>> supported_input_configs(const Device& device);
HostResult<std::vector<SupportedConfigRange>> supported_output_configs(const Device& device);
// The rate must lie in the range ("sample rate out of range" stops the caller otherwise).
SupportedConfig supported_config_with_sample_rate(const SupportedConfigRange& range, std::uint32_t rate);
// greater: a is preferred.
std::weak_ordering compare_config_ranges(const SupportedConfigRange& a, const SupportedConfigRange& b);
std::optional<plat::WaveFormatExtensible> wave_format_for(std::uint16_t channels, std::uint32_t sample_rate,
                                                          SampleFormat format);
HostResult<void> validate_stream_config(const StreamConfig& config);
// d (100 ns units) as frames at `rate`, rounded half up.
std::uint32_t frames_from_duration(plat::Duration100ns d, std::uint32_t rate);

}  // namespace tsn::audio_host
