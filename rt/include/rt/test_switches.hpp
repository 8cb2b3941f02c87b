#pragma once
// The VELMORA_TEST_* environment switches that let tests point the real program at local fixture
// services (see http_client.hpp and the updater's release key). They exist only in test builds
// (CMake option VELMORA_TEST_SWITCHES, on with VELMORA_TESTS): the program a user builds reads none.

#include <optional>
#include <string>

namespace rt {

// Whether this build reads the switches at all.
[[nodiscard]] bool test_switches_built();

// The value of the switch `name` (a "VELMORA_TEST_" variable) when this build reads the switches
// and the variable is set and not empty; none otherwise.
[[nodiscard]] std::optional<std::string> test_switch(const char* name);

}  // namespace rt
