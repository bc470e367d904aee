/*
 * Checks that the library reports exactly this release version string.
 */
#include "quaywire/version.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Version, MatchesGreeting) { EXPECT_EQ(std::string(quaywire::version()), "1.5.9"); }
