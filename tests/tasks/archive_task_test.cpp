// The Internet Archive fallback against a fixture that every https request of this binary lands
// on: the rows kept for the show and episode, and the empty answers.

#include <gtest/gtest.h>

#include "net/http_clients.hpp"
#include "rt/runtime.hpp"
#include "support/fixture_server.hpp"
#include "support/tls_front.hpp"
#include "tasks/discovery_tasks.hpp"
#include "tasks/inbox.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::tasks;
using namespace std::chrono_literals;
using test_support::Reply;
using test_tasks::Inbox;

test_support::FixtureServer& archive() {
  static test_support::FixtureServer server;
  static const bool routed = (test_support::route_https_to(server), true);
  (void)routed;
  return server;
}

Anime star_trail() {
  Anime a;
  a.id = 7;
  a.title.romaji = "Hoshi no Michi";
  a.title.english = "Star Trail";
  a.format = "TV";
  a.episodes = 12;
  return a;
}

std::string item_files(const std::string& name) { return R"({"files":[{"name":")" + name + R"(","size":"20000000"}]})"; }

msg::SubtitleSources run(rt::Runtime& rt, Anime anime, uint32_t episode = 3) {
  Inbox inbox;
  rt.block_on(internet_archive_episode_task(default_client(), std::move(anime), episode, "English", 9, inbox.ui));
  auto m = inbox.only<msg::SubtitleSources>();
  EXPECT_EQ(m.language, "English");
  EXPECT_EQ(m.generation, 9u);
  return m;
}

// Of the items found, only the one naming this show and episode is kept.
TEST(ArchiveEpisode, KeepsTheRowsOfThisShowAndEpisode) {
  auto& server = archive();
  server.route("/advancedsearch.php",
               Reply::json(R"({"response":{"docs":[{"identifier":"star-trail-s1","title":"Star Trail Season 1"},)"
                           R"({"identifier":"moon-garden","title":"Moon Garden"}]}})"));
  server.route("/metadata/star-trail-s1", Reply::json(item_files("Star Trail - 03 [1080p].mkv")));
  server.route("/metadata/moon-garden", Reply::json(item_files("Moon Garden - 03 [1080p].mkv")));
  const auto before = server.requests().size();
  auto rt = std::move(rt::Runtime::create({})).value();
  auto m = run(*rt, star_trail());
  ASSERT_EQ(m.sources.size(), 1u);
  EXPECT_NE(m.sources[0].title.find("Star Trail - 03"), std::string::npos) << m.sources[0].title;
  auto requests = server.requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_NE(requests[before].target.find("Star%20Trail"), std::string::npos) << requests[before].target;

  // Without an English or romaji title nothing is asked.
  Anime untitled = star_trail();
  untitled.title.english.reset();
  untitled.title.romaji.reset();
  untitled.title.native = "星の道";
  EXPECT_TRUE(run(*rt, untitled).sources.empty());
  EXPECT_EQ(server.requests().size(), requests.size());
}

// The fallback looks for a file of the episode even for a one-episode show: a file that names no
// episode is not taken for it.
TEST(ArchiveEpisode, TheFileMustNameTheEpisodeEvenForAMovie) {
  auto& server = archive();
  server.route("/advancedsearch.php",
               Reply::json(R"({"response":{"docs":[{"identifier":"star-trail-movie","title":"Star Trail"}]}})"));
  server.route("/metadata/star-trail-movie", Reply::json(item_files("Star Trail [1080p].mkv")));
  Anime movie = star_trail();
  movie.format = "MOVIE";
  movie.episodes = 1;
  auto rt = std::move(rt::Runtime::create({})).value();
  EXPECT_TRUE(run(*rt, movie, 1).sources.empty());
  server.route("/metadata/star-trail-movie", Reply::json(item_files("Star Trail - 01 [1080p].mkv")));
  EXPECT_EQ(run(*rt, movie, 1).sources.size(), 1u);
}

// A search still unanswered after 18 s gives an empty list.
TEST(ArchiveEpisode, ASlowSearchGivesAnEmptyList) {
  Reply stall;
  stall.stall = true;
  archive().route("/advancedsearch.php", stall);
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.clock = std::make_shared<rt::VirtualClock>();
  auto rt = std::move(rt::Runtime::create(o)).value();
  const auto start = rt->clock().now();
  EXPECT_TRUE(run(*rt, star_trail()).sources.empty());
  EXPECT_GE(rt->clock().now() - start, kArchiveSearchLimit);
}

}  // namespace
