#pragma once
// Helpers for stand-ins of the source providers: recorded replies read from tests/, query values
// of recorded requests, and a fixture whose replies on one path are chosen by one query value
// (Nyaa by "q", AniZip by "anilist_id", ...), so a test can make one search stall, fail or answer
// garbage while the others answer.
//
//   test_support::KeyedFixture nyaa("/", "q", test_support::Reply::text(empty_rss, "application/xml"));
//   nyaa.on("Show 05", test_support::Reply::text(test_support::test_data("provider_search/data/x.xml")));
//   nyaa.on("Slow 05", test_support::stalled());
//   ... point the code at nyaa.base() ...
//   EXPECT_EQ(nyaa.hits("Show 05"), 1u);

#include "support/files.hpp"
#include "support/fixture_server.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The value of query key `key` in the request target, percent-decoded ("+" kept as is); empty when
// absent.
std::string query_value(const RecordedRequest& request, std::string_view key);

// Replies of the shapes a misbehaving service gives.
Reply stalled();                      // never answers
Reply failing(unsigned status = 503);  // an error status with a short body
Reply garbage(std::string content_type = "application/json");  // a 200 whose body is no valid document

class KeyedFixture {
 public:
  // Requests to `path` are answered by the reply set for their `key` query value, else `fallback`.
  KeyedFixture(std::string path, std::string key, Reply fallback);

  void on(const std::string& value, Reply reply);
  // Requests seen with that value so far.
  [[nodiscard]] std::size_t hits(const std::string& value) const;
  // Values in arrival order.
  [[nodiscard]] std::vector<std::string> values() const;

  [[nodiscard]] std::string base() const { return server_.url(""); }
  [[nodiscard]] FixtureServer& server() { return server_; }

 private:
  Reply answer(const RecordedRequest& request);

  std::string key_;
  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, Reply> replies_;
  Reply fallback_;
  std::vector<std::string> seen_;
  FixtureServer server_;  // last: its thread stops before the members above go
};

}  // namespace test_support
