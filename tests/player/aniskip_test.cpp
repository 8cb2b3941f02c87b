// The AniSkip client against a local fixture server: the request it sends, how each kind of
// reply maps to intervals or errors, and a server that does not answer in time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "player/aniskip.hpp"
#include "player_test_support.hpp"
#include "support/fixture_server.hpp"

namespace player_test {
namespace {

using namespace velmora_anime::player;
using test_support::FixtureServer;
using test_support::Reply;

// Loopback requests must not go to a proxy named in the environment.
const bool kNoProxy = [] {
  // The final 1 overwrites a value already present. The initialiser of this constant runs at
  // start-up, so the variables are set before a test creates a client.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return true;
}();

TEST(AniSkip, RequestAddress) {
  // The slashes at the end of the base collapse into one, and the length is written with three
  // decimals.
  EXPECT_EQ(aniskip_request_url("https://h/v2/skip-times//", 21, 1071, 1420.5),
            "https://h/v2/skip-times/21/1071?types=op&types=ed&types=recap&types=mixed-op&types=mixed-ed"
            "&episodeLength=1420.500");
  // A length of exactly 60 seconds is sent as 0, just like zero, negative and non-finite values.
  // The NaN and infinity cases matter because they would otherwise be formatted into the address
  // as words.
  for (double d : {60.0, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(aniskip_request_url("b", 1, 2, d).ends_with("&episodeLength=0")) << d;
  }
}

TEST(AniSkip, RepliesAndErrors) {
  FixtureServer server;
  // Four results for the mapping: a normal one, one with a length of zero, one with a type the
  // client does not know, and one without a length. The unknown type is dropped without failing
  // the rest, and both unusable lengths become empty.
  const std::string mixed = R"({"found":true,"results":[
      {"interval":{"startTime":1320.5,"endTime":1410},"skipType":"ed","skipId":"x","episodeLength":1420.2},
      {"interval":{"startTime":0,"endTime":89},"skipType":"mixed-op","episodeLength":0},
      {"interval":{"startTime":5,"endTime":10},"skipType":"intro","episodeLength":1420},
      {"interval":{"startTime":90,"endTime":150},"skipType":"recap"}],"message":"ok","statusCode":200})";
  // Each episode number selects one kind of reply. A 404 and a missing results list both count as
  // no intervals, while 500 and 400 are status errors. A missing found flag or an interval without
  // endTime is a parse error.
  server.route("/skip/21/1", Reply::json(mixed));
  server.route("/skip/21/2", Reply::json(R"({"found":false,"results":[]})"));
  server.route("/skip/21/3", Reply::json(R"({"found":true})"));
  server.route("/skip/21/4", Reply::json(R"({"results":[]})"));
  server.route("/skip/21/5", Reply::with_status(404, R"({"found":false})"));
  server.route("/skip/21/6", Reply::with_status(500, "boom"));
  server.route("/skip/21/7", Reply::json(R"({"found":true,"results":[{"interval":{"startTime":1},"skipType":"op"}]})"));
  server.route("/skip/21/8", Reply::with_status(400, "bad"));
  Env env;
  auto client = aniskip_client_new(server.url("/skip/"));
  auto fetch = [&](uint32_t ep, double duration = 0) { return env.run(fetch_aniskip_times(client, 21, ep, duration)); };

  auto r = fetch(1, 1420.5);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // The fields of a segment are episode length, start, end and kind, and the segments keep the
  // order of the reply.
  EXPECT_EQ(*r, (std::vector<SkipSegment>{{1420.2, 1320.5, 1410, SkipKind::Ed},
                                          {std::nullopt, 0, 89, SkipKind::MixedOp},
                                          {std::nullopt, 90, 150, SkipKind::Recap}}));
  // The first recorded request belongs to the first fetch, since the calls run one after another.
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target,
            "/skip/21/1?types=op&types=ed&types=recap&types=mixed-op&types=mixed-ed&episodeLength=1420.500");
  EXPECT_EQ(sent.headers.get("User-Agent"), "velmora-anime/0.2");

  EXPECT_TRUE(fetch(2)->empty());
  EXPECT_TRUE(fetch(3)->empty());
  EXPECT_EQ(fetch(4).error().message, "Failed to parse AniSkip JSON response");
  EXPECT_TRUE(fetch(5)->empty());
  EXPECT_EQ(fetch(6).error().message, "AniSkip API returned error status");
  EXPECT_EQ(fetch(7).error().message, "Failed to parse AniSkip JSON response");
  EXPECT_EQ(fetch(8).error().message, "AniSkip API returned error status");
  // The second fetch used the default duration of 0, so this shows the unknown length in a request
  // that was really sent.
  EXPECT_EQ(server.requests().at(1).target.substr(server.requests().at(1).target.find("episodeLength")), "episodeLength=0");
}

TEST(AniSkip, NoReplyInTimeIsASendFailure) {
  FixtureServer server;
  // The stalled reply keeps the request open, so only the client's own time limit can end it.
  server.route("/skip/1/1", [](const test_support::RecordedRequest&) {
    Reply r;
    r.stall = true;
    return r;
  });
  Env env;
  // A limit of 300 milliseconds keeps the test short.
  auto client = aniskip_client_new(server.url("/skip"), std::chrono::milliseconds(300));
  auto r = env.run(fetch_aniskip_times(client, 1, 1, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to send AniSkip request");
  // The outer message is the same for different transport failures, so the cause has to keep the
  // underlying reason.
  EXPECT_TRUE(r.error().cause != nullptr);
}

// Without any HTTP client (the transfer library cannot start) the client still exists: its
// look-ups fail and playback goes on without intervals.
TEST(AniSkip, NoHttpClientAtAllFailsTheLookUpsOnly) {
  // This factory takes the place of the real one and always fails. Creating the client must still
  // succeed, with the failure delayed until the first look-up, where it appears as an ordinary
  // send error.
  auto none = [](rt::http::ClientConfig) -> rt::Result<rt::http::Client> { return rt::Error("no transfers"); };
  auto client = aniskip_client_new("http://127.0.0.1:1/skip", kAniSkipRequestLimit, none);
  Env env;
  auto r = env.run(fetch_aniskip_times(client, 1, 1, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to send AniSkip request");
}

TEST(AniSkip, ResultsMapping) {
  // Type names are matched by exact case, so "OP" is dropped while "op" is kept. A negative length
  // is treated like a missing one, and its interval is kept.
  const std::vector<AniSkipResult> results{
      {{1, 2}, "op", 1440}, {{3, 4}, "OP", 1440}, {{5, 6}, "mixed-ed", -3}, {{7, 8}, "recap", std::nullopt}};
  EXPECT_EQ(aniskip_results_to_segments(results),
            (std::vector<SkipSegment>{{1440, 1, 2, SkipKind::Op}, {std::nullopt, 5, 6, SkipKind::MixedEd},
                                      {std::nullopt, 7, 8, SkipKind::Recap}}));
}

}  // namespace
}  // namespace player_test
