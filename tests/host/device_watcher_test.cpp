// The device watcher's polls over the simulated backend.
#include "application/devices/device_watcher.hpp"
#include "log_capture.hpp"
#include "sim_fixture.hpp"

#include <mutex>

using namespace host_test;
using tsn::devices::DeviceWatcher;

namespace {

// Keeps events in the order they were emitted. Both methods take the lock, so an event may be
// emitted on one thread while another takes the list.
class RecordingEmitter final : public tsn::lib::Emitter {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mu_);
        events_.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mu_);
        // Leaves the list empty, so an event is returned by one take only and a later poll cannot
        // be credited with it.
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

const std::pair<std::string, std::string> kChanged{"audio-devices-changed", "null"};


class Watcher : public HostSim {
protected:
    // Must stay declared before the watcher, which is constructed from it: members are built in
    // this order and destroyed in reverse.
    RecordingEmitter emitter;
    DeviceWatcher watcher{emitter};
    // Polls once and answers the events.
    std::vector<std::pair<std::string, std::string>> poll() {
        watcher.poll();
        return emitter.take();
    }
};

TEST_F(Watcher, SnapshotNamesEndpointsThenDefaults) {
    // No devices still gives a snapshot, an empty one. Only a failed enumeration gives nullopt, as
    // checked at the end, and the poll depends on that difference.
    EXPECT_EQ(tsn::devices::snapshot_device_names(), tsn::devices::DeviceSnapshot{});
    sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    sim.add_device({.name = "", .has_name = false, .flow = DataFlow::Render});
    EXPECT_EQ(tsn::devices::snapshot_device_names(),
              (tsn::devices::DeviceSnapshot{"Speakers", "Mic", "default input: Mic", "default output: Speakers"}));
    sim.faults().fail(plat::Call::EnumEndpoints, plat::code::kFail);
    EXPECT_FALSE(tsn::devices::snapshot_device_names());
}

TEST_F(Watcher, OneEventPerChange) {
    auto speakers = sim.add_device({.name = "Speakers", .flow = DataFlow::Render});
    sim.add_device({.name = "Mic", .flow = DataFlow::Capture});
    // Drained before the first poll, so the single log line expected later also proves that the
    // first poll and the unchanged one log nothing.
    LogCapture::instance().take(tsn::devices::kDeviceWatcherTarget);
    EXPECT_TRUE(poll().empty());  // the first snapshot is only kept

    EXPECT_TRUE(poll().empty());
    auto headset = sim.add_device({.name = "Headset", .flow = DataFlow::Render});
    EXPECT_EQ(poll(), (std::vector{kChanged}));
    EXPECT_TRUE(poll().empty());
    const auto logged = LogCapture::instance().take(tsn::devices::kDeviceWatcherTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "[DeviceWatcher] The audio devices changed");
    EXPECT_EQ(logged[0].level, tsn::log::Level::Info);

    // Only the entry "default output: Speakers" turns into "default output: Headset", and that
    // alone must count as a change.
    sim.set_default(DataFlow::Render, headset);  // same endpoints, another default
    EXPECT_EQ(poll(), (std::vector{kChanged}));

    // A failed enumeration is skipped; the next poll compares with the older snapshot.
    sim.faults().fail(plat::Call::EnumEndpoints, plat::code::kFail);
    // The first poll fails and the second succeeds. Had the failure been stored as an empty
    // snapshot, the second would see the devices reappear and send an event.
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(poll().empty());
    sim.faults().fail(plat::Call::EnumEndpoints, plat::code::kFail);
    EXPECT_TRUE(poll().empty());
    // The removal follows a skipped poll, so it is noticed only because the snapshot from before
    // the failure was kept.
    sim.remove_device(speakers);
    EXPECT_EQ(poll(), (std::vector{kChanged}));
    EXPECT_TRUE(poll().empty());
}

TEST_F(Watcher, OrderAndDirectionAreNoChange) {
    auto a = sim.add_device({.name = "Alpha", .flow = DataFlow::Render});
    auto b = sim.add_device({.name = "Beta", .flow = DataFlow::Capture});
    // Default entries name their direction, so "default output: Alpha" would become "default
    // input: Alpha" after the swap and count as a change. Both defaults are cleared to leave just
    // the names.
    sim.set_default(DataFlow::Render, "");
    sim.set_default(DataFlow::Capture, "");
    EXPECT_TRUE(poll().empty());
    // Replaced by endpoints of the other direction with the same names, listed the other way round.
    sim.remove_device(a);
    sim.remove_device(b);
    sim.add_device({.name = "Beta", .flow = DataFlow::Render});
    sim.add_device({.name = "Alpha", .flow = DataFlow::Capture});
    // Cleared again because a device added to a direction without one can become its default.
    sim.set_default(DataFlow::Render, "");
    sim.set_default(DataFlow::Capture, "");
    EXPECT_TRUE(poll().empty());
}

}  // namespace
