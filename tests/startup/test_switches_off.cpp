// The switches' reader as a build without tests compiles it: set or not, no switch is read.

#include "rt/test_switches.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(TestSwitchesOff, NoSwitchIsRead) {
  ASSERT_FALSE(rt::test_switches_built());
  for (const char* name : {"VELMORA_TEST_CONNECT_TO", "VELMORA_TEST_CA_BUNDLE", "VELMORA_TEST_RELEASE_KEY"}) {
    ::setenv(name, "set", 1);
    EXPECT_EQ(rt::test_switch(name), std::nullopt) << name;
  }
}

}  // namespace
