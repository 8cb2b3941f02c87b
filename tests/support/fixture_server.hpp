#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) running on its own thread, for tests of
// anything that talks HTTP: routes answer with canned replies (status, headers, body, gzip,
// redirects, delays, stalls, dropped connections) and every request is recorded.
//
//   test_support::FixtureServer server;
//   server.route("/search", test_support::Reply::json(R"({"data":[]})"));
//   ... point the code under test at server.url("/search?q=x") ...
//   EXPECT_EQ(server.requests().at(0).headers.get("User-Agent"), "velmora-anime/0.3");

#include <rt/http_message.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  rt::http::Headers headers;
  std::string body;
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                    // gzip the body when the request's Accept-Encoding allows it
  std::chrono::milliseconds delay{0};   // wait this long before answering
  bool stall = false;                   // never answer; hold the connection until the client closes it
  std::optional<std::size_t> stall_after_body_bytes;  // send the head and this many body bytes, then hold
  std::optional<std::size_t> cut_after_body_bytes;    // send the head and this many body bytes, then close
  bool drop = false;                    // close the connection without answering
  bool close = false;                   // answer with "Connection: close", then close

  static Reply text(std::string body, std::string content_type = "text/plain");
  static Reply json(std::string body) { return text(std::move(body), "application/json"); }
  static Reply redirect(std::string location, unsigned status = 302);
  static Reply with_status(unsigned status, std::string body = {});

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FixtureServer {
 public:
  FixtureServer();   // listening when constructed
  ~FixtureServer();  // stops the thread; open connections are closed
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by `path_and_query`.
  [[nodiscard]] std::string url(std::string_view path_and_query = "/") const;

  // Requests whose path (target without the query) is `path` get `reply` (any method). A later
  // route for the same path replaces the earlier one. Unrouted paths get 404.
  void route(std::string path, Reply reply);
  void route(std::string path, Handler handler);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  [[nodiscard]] std::size_t connections_closed() const;  // ended for any reason

  // Block until the condition holds or `limit` passes; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `data` compressed in the gzip format.
[[nodiscard]] std::string gzip(std::string_view data);

}  // namespace test_support
