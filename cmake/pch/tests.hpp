// The library headers and GoogleTest, parsed once for all tests.
#include "library.hpp"

#include <gtest/gtest.h>
