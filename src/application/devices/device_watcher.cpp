/*
 * Notices audio device changes by taking a list of names on each poll and comparing it with the
 * last good one. A background thread owns the DeviceWatcher, so its state needs no lock.
 */
#include "application/devices/device_watcher.hpp"

#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "infrastructure/log/log.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tsn::devices {

std::optional<DeviceSnapshot> snapshot_device_names() {
    // COM is set up per thread, so this is done on whichever thread takes the snapshot.
    audio_host::ensure_com();
    auto list = audio_host::enumerate_devices();
    if (!list.ok()) return std::nullopt;
    DeviceSnapshot names;
    while (auto device = list->next())
        if (auto name = audio_host::try_device_name(std::move(*device))) names.push_back(std::move(*name));
    // The prefixed default entries make a switch of default count as a change even when the set of
    // endpoints stays the same.
    if (auto d = audio_host::default_input_device())
        if (auto name = audio_host::try_device_name(std::move(*d))) names.push_back("default input: " + *name);
    if (auto d = audio_host::default_output_device())
        if (auto name = audio_host::try_device_name(std::move(*d))) names.push_back("default output: " + *name);
    return names;
}

bool DeviceWatcher::poll() {
    auto snapshot = snapshot_device_names();
    if (!snapshot) return false;
    std::sort(snapshot->begin(), snapshot->end());
    // The first good snapshot has nothing to be compared with, so it becomes the baseline and
    // reports no change.
    const bool changed = previous_ && *previous_ != *snapshot;
    previous_ = std::move(snapshot);
    if (!changed) return false;
    TSN_INFO(kDeviceWatcherTarget, "[DeviceWatcher] The audio devices changed");
    emitter_->emit(kAudioDevicesChanged, "null");
    return true;
}

void device_watcher_thread(lib::AppHandle app) {
    DeviceWatcher watcher(app.emitter());
    for (;;) {
        watcher.poll();
        std::this_thread::sleep_for(kDeviceWatchPeriod);
    }
}

bool start_device_watcher(lib::AppHandle app) {
    try {
        // Detached because the loop does not end; destroying a joinable std::thread would
        // terminate the program.
        std::thread(device_watcher_thread, app).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tsn::devices
