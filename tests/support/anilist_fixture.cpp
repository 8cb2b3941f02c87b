/*
 * Answers GraphQL POSTs in-process: each body is parsed, sorted into an operation by marker text
 * in its query, logged, then answered by the handler registered for that operation. A franchise
 * query with no handler is answered from the stored relation graph, and anything else unanswered
 * gets a GraphQL error. Handlers, log and graph are shared between the test and the server's
 * requests, so each access takes the mutex.
 */
#include "support/anilist_fixture.hpp"

#include "support/files.hpp"

namespace test_support {

using nlohmann::json;

AniListFixture::AniListFixture() {
  server_.route("/graphql", [this](const RecordedRequest& raw) { return answer(raw); });
}

// The first match wins and the search is case-sensitive, so order decides for queries holding
// several markers: one with both "mediaListEntry" and "Media(id: $id" is a list_entry, not
// details.
std::string AniListFixture::classify(const std::string& q) {
  auto has = [&](const char* s) { return q.find(s) != std::string::npos; };
  if (has("Viewer {")) return "viewer";
  if (has("MediaListCollection(")) return "list_collection";
  if (has("SaveMediaListEntry(")) return "save_entry";
  if (has("mediaListEntry")) return "list_entry";
  if (has("airingSchedules(")) return "airing";
  if (has("id_in: $ids")) return "franchise";
  if (has("Media(id: $id")) return "details";
  if (has("$search: String")) return "browse";
  if (has("season: $season")) return "seasonal";
  if (has("TRENDING_DESC")) return "trending";
  return "unknown";
}

void AniListFixture::on(const std::string& operation, Reply reply) {
  // Takes no lock here, since the overload it calls locks the same non-recursive mutex.
  on(operation, [reply](const GraphQlRequest&) { return reply; });
}

void AniListFixture::on(const std::string& operation, GraphQlHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[operation] = std::move(handler);
}

void AniListFixture::set_franchise_graph(json nodes) {
  std::lock_guard lock(mutex_);
  graph_ = std::move(nodes);
}

std::vector<GraphQlRequest> AniListFixture::requests(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  if (operation.empty()) return seen_;
  std::vector<GraphQlRequest> out;
  for (const auto& r : seen_)
    if (r.operation == operation) out.push_back(r);
  return out;
}

Reply AniListFixture::answer(const RecordedRequest& raw) {
  GraphQlRequest req;
  req.raw = raw;
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so the
  // query stays empty and the request is still logged, as "unknown".
  json body = json::parse(raw.body, nullptr, false);
  if (body.is_object() && body.contains("query") && body["query"].is_string()) {
    req.query = body["query"].get<std::string>();
    req.variables = body.value("variables", json());
  }
  req.operation = classify(req.query);
  GraphQlHandler handler;
  json graph;
  {
    std::lock_guard lock(mutex_);
    // Counted before the request joins the log, so it does not count itself: the third "trending"
    // request gets index 2.
    for (const auto& r : seen_) req.index += r.operation == req.operation ? 1 : 0;
    seen_.push_back(req);
    if (auto it = handlers_.find(req.operation); it != handlers_.end()) handler = it->second;
    if (!handler && req.operation == "franchise") graph = graph_;
  }
  // Runs on a copy after the lock is released, so a handler may itself call on() or requests()
  // without deadlocking.
  if (handler) return handler(req);
  if (req.operation == "franchise") {
    json media = json::array();
    for (const auto& id : req.variables.value("ids", json::array())) {
      // The cap counts nodes accepted, not ids asked for: 60 ids of which 15 are unknown still
      // return all 45 others.
      if (media.size() == 50) break;
      auto key = std::to_string(id.get<long long>());
      if (!graph.contains(key)) continue;
      const auto& node = graph[key];
      if (node.contains("type") && node["type"] != "ANIME") continue;
      media.push_back(node);
    }
    return Reply::json(json{{"data", {{"Page", {{"media", media}}}}}}.dump());
  }
  return Reply::json(R"({"data":null,"errors":[{"message":"no fixture for this operation"}]})");
}

std::string anilist_data(const std::string& name) { return test_data("anilist/data/" + name); }

}  // namespace test_support
