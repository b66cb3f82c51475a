#pragma once
// The device watcher: every 2 s a snapshot of the endpoint names and the two defaults' names;
// when it differs from the previous one, "[DeviceWatcher] The audio devices changed" is logged
// and "audio-devices-changed" (payload null) is emitted, so the front end lists the devices again.
//
//   start_device_watcher(app);   // once, at set-up; the thread runs until the process ends
//
// Snapshots are compared sorted, so a new enumeration order is no change; a failed enumeration
// is skipped and the next one is compared with the older snapshot.

#include "lib/dispatcher.hpp"
#include "lib/emitter.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tsn::devices {

inline constexpr const char* kDeviceWatcherTarget = "tessarindo_lib::application::device_watcher";
inline constexpr const char* kAudioDevicesChanged = "audio-devices-changed";
inline constexpr std::chrono::seconds kDeviceWatchPeriod{2};

using DeviceSnapshot = std::vector<std::string>;

// Every readable endpoint name in enumeration order, then "default input: {}" and
// "default output: {}" when those defaults exist and can be named; none when enumeration fails.
std::optional<DeviceSnapshot> snapshot_device_names();

// The watcher's state between polls.
class DeviceWatcher {
public:
    explicit DeviceWatcher(lib::Emitter& emitter) : emitter_(&emitter) {}
    // One poll; true when it reported a change.
    bool poll();

private:
    lib::Emitter* emitter_;
    std::optional<DeviceSnapshot> previous_;
};

// Polls every kDeviceWatchPeriod (between the end of one poll and the start of the next), forever.
[[noreturn]] void device_watcher_thread(lib::AppHandle app);
// Starts device_watcher_thread on a new thread that is never joined; false when it cannot start.
bool start_device_watcher(lib::AppHandle app);

}  // namespace tsn::devices
