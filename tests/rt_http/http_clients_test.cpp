/*
 * Sends one request through each shared client to a local fixture server and compares the headers
 * that arrive with a table, then times a connect attempt that gets no answer. run_task drives each
 * request to its end on the calling thread before the next one starts, so the server's request log
 * lines up with the table.
 */
#include "run_task.hpp"
#include "support/fixture_server.hpp"
#include "support/unresponsive_listener.hpp"

#include "net/http_clients.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace {

namespace http = rt::http;
using namespace std::chrono_literals;
using rt_http_test::run_task;
using test_support::FixtureServer;
using test_support::Reply;

// Runs during static initialization, ahead of the test bodies, so proxy settings in the
// environment cannot divert the loopback requests.
const bool kHttpClientsNoProxy = [] {
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return true;
}();

TEST(SharedHttpClients, SendTheirUserAgentAndCompressionRule) {
  FixtureServer server;
  const std::string text(4000, 'r');
  auto reply = Reply::text(text);
  reply.gzip = true;
  server.route("/r", reply);

  struct Row {
    const char* name;
    const http::Client& (*client)();
    std::optional<std::string_view> user_agent;
    bool asks_for_gzip;
  };
  const Row rows[] = {
      {"default", &velmora_anime::default_client, "velmora-anime/0.2", false},
      {"provider", &velmora_anime::provider_client, "velmora-anime/0.3", true},
      {"torrent index", &velmora_anime::torrent_index_client, "velmora-anime/0.3", true},
      {"debrid", &velmora_anime::debrid_client, "VelmoraAnime/2", true},
      {"offline download", &velmora_anime::offline_download_client, std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    auto r = run_task(row.client().send(http::Request::get(server.url("/r"))));
    ASSERT_TRUE(r) << row.name << ": " << r.error().message;
    EXPECT_EQ(r->body, text) << row.name;
    // Row i owns request i only while each send reaches the server exactly once; the ASSERT above
    // stops the loop before a failed send could shift the pairing.
    const auto seen = server.requests().at(i);
    EXPECT_EQ(seen.headers.get("User-Agent"), row.user_agent) << row.name;
    auto accept = seen.headers.get("Accept-Encoding");
    EXPECT_EQ(accept && accept->find("gzip") != std::string_view::npos, row.asks_for_gzip) << row.name;
    // Stricter than the check above, which a header such as "identity" would pass: here the header
    // must be absent altogether.
    if (!row.asks_for_gzip) {
      EXPECT_FALSE(accept) << row.name;
    }
  }
}

TEST(SharedHttpClients, TorrentIndexClientGivesUpConnectingQuickly) {
  test_support::UnresponsiveListener unreachable;
  auto started = std::chrono::steady_clock::now();
  auto r = run_task(velmora_anime::torrent_index_client().send(
      http::Request::get("http://127.0.0.1:" + std::to_string(unreachable.port()) + "/")));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, http::Errc::connect_timeout) << r.error().message;
  // The lower bound tells a real wait from an immediate refusal, which would return within
  // milliseconds.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
