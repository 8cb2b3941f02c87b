/*
 * Parses two environment settings into a TestSwitches value and keeps it for the life of the
 * process, so later changes to the environment have no effect.
 */
#include "http_test_switches.hpp"

#include "rt/test_switches.hpp"

#include <string_view>

namespace rt::http::detail {

TestSwitches parse_test_switches(const char* connect_to, const char* ca_bundle) {
  TestSwitches out;
  if (connect_to != nullptr) {
    std::string_view rest(connect_to);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto entry = rest.substr(0, comma);
      // Without a comma `rest` becomes empty and the loop ends. The text "a, ,b" gives the two
      // entries "a" and "b".
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
      while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
      if (!entry.empty()) out.connect_to.emplace_back(entry);
    }
  }
  if (ca_bundle != nullptr && *ca_bundle != '\0') out.ca_bundle = ca_bundle;
  return out;
}

const TestSwitches& test_switches() {
  // A function-local static is initialised once, even if several threads make the first call
  // together.
  static const TestSwitches switches = [] {
    const auto connect_to = test_switch("VELMORA_TEST_CONNECT_TO");
    const auto ca_bundle = test_switch("VELMORA_TEST_CA_BUNDLE");
    return parse_test_switches(connect_to ? connect_to->c_str() : nullptr, ca_bundle ? ca_bundle->c_str() : nullptr);
  }();
  return switches;
}

}  // namespace rt::http::detail
