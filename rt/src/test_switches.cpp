/*
 * Reads switches from environment variables in builds with VELMORA_TEST_SWITCHES on, treating an
 * empty variable as unset; other builds report every switch as unset.
 */
#include "rt/test_switches.hpp"

#include <cstdlib>

namespace rt {

#if VELMORA_TEST_SWITCHES
bool test_switches_built() { return true; }

std::optional<std::string> test_switch(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
#else
bool test_switches_built() { return false; }

std::optional<std::string> test_switch(const char*) { return std::nullopt; }
#endif

}  // namespace rt
