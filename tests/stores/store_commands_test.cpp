// "store_get_health" and "store_reset_damaged" through the dispatcher.
#include "application/stores/durable_store.hpp"

#include "dispatch/harness.hpp"
#include "store_files.hpp"

namespace ta = tsn::stores;
using tsn::test::write_text;

namespace {

// Registers the store commands with the dispatcher before each test but leaves out the
// StoreRegistry they work on. A test that needs one calls manage_registry(), which lets the first
// test see the answer given without it.
class StoreCommands : public tsn::test::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        ta::register_store_commands(h.registry());
    }
    // Hands the registry to the managed states and also returns it, so that a test can reach the
    // same stores as the commands do.
    std::shared_ptr<ta::StoreRegistry> manage_registry() {
        auto registry = std::make_shared<ta::StoreRegistry>(dir);
        h.states.manage(registry);
        return registry;
    }
    tsn::test::DispatchHarness h;
};


TEST_F(StoreCommands, AnswerNotReadyWithoutARegistry) {
    EXPECT_EQ(h.error_of("store_get_health"), "The stores are not ready");
    EXPECT_EQ(h.error_of("store_reset_damaged", R"({"store":"settings.json"})"), "The stores are not ready");
}

TEST_F(StoreCommands, HealthListsSoundboardThenSettings) {
    auto registry = manage_registry();
    EXPECT_EQ(h.call("store_get_health").json,
              R"([{"store":"soundboard.json","health":"healthy"},{"store":"settings.json","health":"healthy"}])");
    // Asking twice for one name must give the same store, not a second one over the same file.
    EXPECT_EQ(ta::get_store(*registry, "settings.json"), ta::get_store(*registry, "settings.json"));
}

TEST_F(StoreCommands, ResetOnlyDamagedKnownStoresAndTellTheListener) {
    // Written before the registry exists, so the first opening of this store already meets the
    // broken text.
    write_text(dir / "soundboard.json", "{not json");
    auto registry = manage_registry();
    std::vector<std::string> told;
    registry->set_reset_listener([&](const std::string& name) { told.push_back(name); });

    EXPECT_EQ(h.call("store_get_health").json,
              R"([{"store":"soundboard.json","health":"damaged"},{"store":"settings.json","health":"healthy"}])");
    // The name must match in full, with its extension; a store file name that the health list
    // lacks is refused too.
    EXPECT_EQ(h.error_of("store_reset_damaged", R"({"store":"settings"})"), "Unknown store");
    EXPECT_EQ(h.error_of("store_reset_damaged", R"({"store":"sync_state.json"})"), "Unknown store");

    // Resetting a healthy store succeeds, yet the listener must not hear of it.
    EXPECT_EQ(h.call("store_reset_damaged", R"({"store":"settings.json"})").json, "null");  // healthy: nothing
    EXPECT_TRUE(told.empty());

    EXPECT_EQ(h.call("store_reset_damaged", R"({"store":"soundboard.json"})").json, "null");
    EXPECT_EQ(told, std::vector<std::string>{"soundboard.json"});
    // The same registry reports the store healthy right after the reset, with no reopening by the
    // test.
    EXPECT_EQ(h.call("store_get_health").json,
              R"([{"store":"soundboard.json","health":"healthy"},{"store":"settings.json","health":"healthy"}])");
}

}  // namespace
