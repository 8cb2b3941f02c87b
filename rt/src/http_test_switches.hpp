#pragma once
// Environment switches that let end-to-end tests point the real program at local fixture services.
// They are test switches, not user features (see rt/http_client.hpp).

#include <optional>
#include <string>
#include <vector>

namespace rt::http::detail {

struct TestSwitches {
  std::vector<std::string> connect_to;  // curl CONNECT_TO entries
  std::optional<std::string> ca_bundle;
};

// `connect_to` is a comma-separated list; blank entries are skipped. Null or empty means unset.
[[nodiscard]] TestSwitches parse_test_switches(const char* connect_to, const char* ca_bundle);

// VELMORA_TEST_CONNECT_TO and VELMORA_TEST_CA_BUNDLE, read at the first call of the process (none
// in a build without test switches).
[[nodiscard]] const TestSwitches& test_switches();

}  // namespace rt::http::detail
