// From collected rows to the returned list: the strict check with its trace, the Nyaa fallback
// pass and the relaxed pass; and the TorBox promotion against a checkcached fixture.

#include "support.hpp"
#include "support/provider_fixtures.hpp"
#include "torrent/provider/debrid_check.hpp"
#include "torrent/provider/release_filter.hpp"
#include "torrent/provider/source_ranking.hpp"

namespace {

using namespace provider_test;
using provider::NyaaQuery;
using provider::ProviderOps;
using provider::RowsResult;
using provider::SourceRows;
using test_support::Reply;

struct NyaaScript {
  std::vector<std::string> asked;
  // Given in full to every request, whatever its text, so two requests bring each row back twice.
  SourceRows answer;
};

// Keeps a raw pointer to the script, which must stay alive until the search has finished.
rt::Task<RowsResult> scripted_nyaa(NyaaScript* s, NyaaQuery q) {
  s->asked.push_back(provider::nyaa_search_queries(q) + "@" + q.category.value_or("1_2"));
  co_return s->answer;
}

// The filter and the titles are locals of this coroutine, so they stay alive in its frame for as
// long as the awaited call runs. The operations hold a pointer to `nyaa`, which the caller must
// keep alive for the same time.
rt::Task<SourceRows> keep(SourceRows all, Anime anime, NyaaScript& nyaa) {
  auto ops = std::make_shared<ProviderOps>();
  ops->nyaa = [sp = &nyaa](NyaaQuery q) { return scripted_nyaa(sp, std::move(q)); };
  const auto filter = provider::build_release_filter(anime, {5});
  const auto titles = provider::derive_search_titles(anime);
  auto kept = co_await provider::keep_episode_rows(std::move(all), filter, titles, 5, std::move(ops));
  co_return kept;
}

std::vector<std::string> ranking_titles(const SourceRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

TEST(KeepingRows, StrictThenFallbackThenRelaxed) {
  Env env(true);
  Anime anime = show(950, "Starlit Harbor");
  // The second title is what makes the fallback pass send a second request.
  anime.title.romaji = "Hoshiakari";
  // Each row fails the strict check for a different reason: A names episode 4, B names no episode,
  // and C has the right episode of another show.
  const SourceRows collected{row("[A] Starlit Harbor - 04 [1080p]", 30, hash_of(1)),
                             row("[B] Starlit Harbor [1080p][HEVC]", 30, hash_of(2)),
                             row("[C] Unrelated Show - 05 [1080p]", 30, hash_of(3))};

  // Rows of episode 5 pass at once, and the fallback search is not needed.
  NyaaScript unused;
  SourceRows with_episode = collected;
  with_episode.push_back(row("[D] Starlit Harbor - 05 [1080p]", 30, hash_of(4)));
  // B would pass the relaxed check but is not added, because one strict match is enough to end the
  // search.
  EXPECT_EQ(ranking_titles(env.run(keep(with_episode, anime, unused))), (std::vector<std::string>{"[D] Starlit Harbor - 05 [1080p]"}));
  EXPECT_TRUE(unused.asked.empty());

  // None passes: the fallback search (all "1_0") runs, and its passing rows are the answer. Every
  // dropped row is traced.
  NyaaScript found;
  found.answer = {row("[E] Hoshiakari - 05 [1080p]", 30, hash_of(5)), row("[F] Other - 05", 30, hash_of(6))};
  // The variable belongs to the whole process, so it is set only around this one run and removed
  // before the next.
  setenv("VELMORA_DISC_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  auto fallback = env.run(keep(collected, anime, found));
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("VELMORA_DISC_DEBUG");
  EXPECT_EQ(found.asked, (std::vector<std::string>{"Starlit Harbor 05@1_0", "Hoshiakari 05@1_0"}));
  // Both requests return E and F. F is dropped each time, and E is kept twice because this step
  // does not merge rows with the same hash.
  EXPECT_EQ(ranking_titles(fallback), (std::vector<std::string>{"[E] Hoshiakari - 05 [1080p]", "[E] Hoshiakari - 05 [1080p]"}));
  // The trace covers the collected rows only; F, dropped in the fallback pass, leaves no line.
  EXPECT_EQ(trace, "DROP | [A] Starlit Harbor - 04 [1080p]\nDROP | [B] Starlit Harbor [1080p][HEVC]\n"
                   "DROP | [C] Unrelated Show - 05 [1080p]\n");

  // The fallback finds nothing either: the rows that pass the relaxed check (no episode named).
  NyaaScript nothing;
  // The relaxed pass goes back to the collected rows. It accepts a missing episode number but not
  // a wrong one, so A stays out, and C still fails on its title.
  EXPECT_EQ(ranking_titles(env.run(keep(collected, anime, nothing))), (std::vector<std::string>{"[B] Starlit Harbor [1080p][HEVC]"}));
  EXPECT_EQ(nothing.asked.size(), 2u);
}

TorrentSource labelled(std::string title, std::string hash, std::string quality, std::string size = "1.4 GiB") {
  TorrentSource s = row(std::move(title), 20, std::move(hash));
  s.quality = std::move(quality);
  s.language = "Japanese (Sub)";
  s.size = std::move(size);
  return s;
}

// Installs the Debrid hook for the whole process and resets it on destruction, so the object must
// live until the promotion under test has finished.
struct Hook {
  explicit Hook(std::string service, bool free_plan = false) {
    provider::DebridHook hook;
    hook.config = [service] { return std::optional<provider::DebridSettings>({"k", service}); };
    // The lambda calls a separate coroutine instead of being one itself. `free_plan` is then
    // copied into the coroutine's frame as a parameter, and the task does not depend on the lambda
    // object staying alive.
    hook.torbox_free_plan = [free_plan](std::string) { return plan(free_plan); };
    hook.info_hash_hex = [](const TorrentSource& s) { return s.info_hash; };
    hook.torbox_api_base = [] { return std::string("https://api.torbox.app/v1/api"); };
    provider::set_debrid_hook(hook);
  }
  ~Hook() { provider::set_debrid_hook({}); }
  static rt::Task<bool> plan(bool free) { co_return free; }
};

rt::Task<SourceRows> promote(SourceRows rows) {
  auto r = co_await provider::promote_debrid_cached(std::move(rows));
  co_return r;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// {"data":{"h1":{},...}} or {"data":[{"hash":"h1"},...]}.
std::string data_object(std::initializer_list<std::string> hashes) {
  std::string o;
  for (const auto& h : hashes) o += (o.empty() ? "\"" : ",\"") + h + "\":{\"name\":\"x\"}";
  return R"({"success":true,"data":{)" + o + "}}";
}
// Needs at least one hash, because the fixed tail begins with a comma. The tail adds an object
// without a hash and a bare number, which the check has to skip without losing the valid entries.
std::string data_array(std::initializer_list<std::string> hashes) {
  std::string o;
  for (const auto& h : hashes) o += (o.empty() ? "{\"hash\":\"" : ",{\"hash\":\"") + h + "\"}";
  return R"({"success":true,"data":[)" + o + R"(,{"name":"no hash"},7]})";
}

// The top row sets what may move up: 1080p with Japanese subtitles. When all the others are held,
// "720" stays for its height and "dub 1080" for its language, while "other 1080" and "big 1080" go
// to the front in their ranked order. The top row itself is not held, so it drops to third place.
TEST(TorBoxCheck, PromotesHeldReleasesOfTheTopRowsLanguageAndHeight) {
  test_support::FixtureServer torbox;
  test_support::route_https_to(torbox);
  // Ranked: the top row is a 1080p Japanese-subtitle release.
  SourceRows ranked{labelled("top 1080", hash_of(0xa1), "1080p"), labelled("720", hash_of(0xa2), "720p"),
                    labelled("other 1080", hash_of(0xa3), "1080p"),
                    labelled("big 1080", hash_of(0xa4), "1080p", "14.0 GiB"), labelled("dub 1080", hash_of(0xa5), "1080p")};
  ranked[4].language = "English (Dub)";
  const std::string held2 = hash_of(0xa2), held3 = hash_of(0xa3), held4 = hash_of(0xa4), held5 = hash_of(0xa5);
  using Order = std::vector<std::string>;
  const Order unchanged{"top 1080", "720", "other 1080", "big 1080", "dub 1080"};
  const struct {
    const char* name;
    std::string service;
    bool free_plan;
    Reply reply;
    Order order;
  } cases[] = {
      {"data object", "TorBox", false, Reply::json(data_object({held2, held3, held4, held5})),
       {"other 1080", "big 1080", "top 1080", "720", "dub 1080"}},
      {"data array, upper-case hashes", "TorBox", false, Reply::json(data_array({upper(held3), upper(held4)})),
       {"other 1080", "big 1080", "top 1080", "720", "dub 1080"}},
      {"free plan: nothing over 10 GiB", "TorBox", true, Reply::json(data_array({held3, held4})),
       {"other 1080", "top 1080", "720", "big 1080", "dub 1080"}},
      {"another shape", "TorBox", false, Reply::json(R"({"data":"yes"})"), unchanged},
      {"not JSON", "TorBox", false, test_support::garbage(), unchanged},
      {"error status", "TorBox", false, test_support::failing(401), unchanged},
      {"another service asks nothing", "Real-Debrid", false, Reply::json(data_object({held3})), unchanged},
  };
  for (const auto& c : cases) {
    Env env;
    Hook hook(c.service, c.free_plan);
    torbox.route("/v1/api/torrents/checkcached", c.reply);
    // The server is shared by all cases and its request list keeps growing, so each case counts
    // only what it adds.
    const size_t before = torbox.requests().size();
    auto out = env.run(promote(ranked));
    EXPECT_EQ(ranking_titles(out), c.order) << c.name;
    // A bad reply or an error status still counts as one request, so the check is not repeated
    // after a failure.
    EXPECT_EQ(torbox.requests().size() - before, c.service == "TorBox" ? 1u : 0u) << c.name;
  }
}

TEST(TorBoxCheck, StalledCheckLeavesTheOrderAfter2500ms) {
  test_support::FixtureServer torbox;
  test_support::route_https_to(torbox);
  torbox.route("/v1/api/torrents/checkcached", test_support::stalled());
  Env env;
  Hook hook("TorBox");
  // Both rows have the same language and height, so neither is ruled out by those before the check
  // is sent.
  const SourceRows ranked{labelled("a", hash_of(1), "1080p"), labelled("b", hash_of(2), "1080p")};
  // Time moves only once the request has reached the server. It has to be arranged before the run
  // below, which blocks until the promotion ends.
  env.advance_after([&] { return torbox.wait_for_requests(1); }, 2500ms);
  EXPECT_EQ(ranking_titles(env.run(promote(ranked))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(env.elapsed(), 2500ms);
  // A single row is never checked.
  EXPECT_EQ(env.run(promote({ranked[1]})).size(), 1u);
  // Still the one request of the stalled check above.
  EXPECT_EQ(torbox.requests().size(), 1u);
}

}  // namespace
