/*
 * Gives tests a shared device simulation that is reset around each one, and finds devices through
 * the host's own enumeration.
 */
#pragma once
// A fresh simulated device world per test.

#include "audio_host/host/com.hpp"
#include "audio_host/host/wasapi/device.hpp"
#include "platform/audio/sim/simulation.hpp"

#include <gtest/gtest.h>

namespace host_test {

namespace plat = tsn::platform::audio;
using plat::DataFlow;
using plat::sim::DeviceSpec;
using plat::sim::Simulation;

class HostSim : public ::testing::Test {
protected:
    Simulation& sim = Simulation::instance();
    void SetUp() override {
        sim.reset();
        tsn::audio_host::ensure_com();
    }
    // The simulation outlives the test, so added devices and injected faults are cleared here too.
    void TearDown() override { sim.reset(); }

    // The enumerated device with this name.
    std::optional<tsn::audio_host::Device> find(const std::string& name) {
        auto list = tsn::audio_host::enumerate_devices();
        if (!list.ok()) return std::nullopt;
        while (auto d = list->next()) {
            // A device whose name cannot be read is passed over; with duplicate names the first
            // enumerated wins.
            auto n = tsn::audio_host::device_name(*d);
            if (n.ok() && n.value() == name) return d;
        }
        return std::nullopt;
    }
};

}  // namespace host_test
