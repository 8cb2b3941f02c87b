#pragma once
// A local stand-in for the AniList GraphQL endpoint: POSTs to "/graphql" are sorted by the
// operation their query text holds, answered by a scripted reply per operation (recorded replies,
// errors, stalls) or, for the franchise batch, from a relation graph held here, and kept with
// their parsed query and variables.
//
//   test_support::AniListFixture anilist;
//   anilist.on("trending", test_support::Reply::json(anilist_data("trending_page.json")));
//   auto client = anilist_client_new(anilist.endpoint(), 300s);

#include "support/fixture_server.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

struct GraphQlRequest {
  std::string operation;  // "trending", "seasonal", "airing", "details", "browse", "franchise", "viewer",
                          // "list_collection", "list_entry", "save_entry" or "unknown"
  std::size_t index = 0;  // 0 for the first request of its operation
  std::string query;
  nlohmann::json variables;
  RecordedRequest raw;
};

using GraphQlHandler = std::function<Reply(const GraphQlRequest&)>;

class AniListFixture {
 public:
  AniListFixture();

  [[nodiscard]] std::string endpoint() const { return server_.url("/graphql"); }
  [[nodiscard]] FixtureServer& server() { return server_; }

  // The reply to every later request of `operation` (replacing an earlier one).
  void on(const std::string& operation, Reply reply);
  void on(const std::string& operation, GraphQlHandler handler);

  // The franchise batch answers from `nodes`: a JSON object from id text to a media object (with
  // its "relations"), giving the known ids among those asked for, first 50 only, anime only.
  void set_franchise_graph(nlohmann::json nodes);

  // Requests so far, in arrival order; with an operation, only those.
  [[nodiscard]] std::vector<GraphQlRequest> requests(const std::string& operation = {}) const;

  // Which operation a query text is.
  static std::string classify(const std::string& query);

  // The reply to one request as the fixture's own server gives it, for a server that serves
  // AniList next to other services.
  Reply answer(const RecordedRequest& raw);

 private:

  mutable std::mutex mutex_;  // guards the three members below
  std::map<std::string, GraphQlHandler> handlers_;
  std::vector<GraphQlRequest> seen_;
  nlohmann::json graph_ = nlohmann::json::object();
  FixtureServer server_;  // last: its thread stops before the members above go
};

// A data file of tests/anilist/data, read whole.
std::string anilist_data(const std::string& name);

}  // namespace test_support
