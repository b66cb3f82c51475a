// Linked into the test programs: they point the overrides at their fakes.

#include "infrastructure/overrides/overrides.hpp"

namespace {
[[maybe_unused]] const bool honoured = (tsn::overrides::honour_test_overrides(), true);
}
