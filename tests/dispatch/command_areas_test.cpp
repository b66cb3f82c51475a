// The areas listed in the back end attach a handler to every command of the catalogue.
#include <gtest/gtest.h>

#include "lib/app_core.hpp"
#include "lib/catalogue.hpp"
#include "lib/dispatcher.hpp"

#include <string>
#include <vector>

TEST(CommandAreas, EveryCatalogueCommandHasAHandler) {
    tsn::lib::Registry registry;
    tsn::lib::register_all_commands(registry);
    std::vector<std::string> missing;
    for (const auto& spec : tsn::lib::catalogue())
        if (!registry.has(spec.name)) missing.emplace_back(spec.name);
    EXPECT_TRUE(missing.empty()) << missing.size() << " commands have no handler, the first " << missing.front();
}
