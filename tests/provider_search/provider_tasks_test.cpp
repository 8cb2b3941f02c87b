// Provider task bodies over scripted provider operations on the virtual clock: time limits, inner
// task sets, the AnimeTosho chain and the alternate-title fan-out.

#include "support.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/provider_tasks.hpp"
#include "torrent/provider/text_normalize.hpp"

namespace {

using namespace provider_test;
using provider::AltTitleInput;
using provider::NyaaQuery;
using provider::ProviderBatch;
using provider::ProviderOps;
using provider::RowsResult;
using provider::SourceRows;

// Answers every call after `delay` (24 h: never in time) with one row named after the call; a text
// starting with "fail" gives an error. Calls are recorded in order.
struct ProviderTasksScript {
  std::vector<std::string> calls;
  // Keyed by the full call text with its provider prefix, as in "aid:42". A call without an entry
  // takes 10 ms.
  std::map<std::string, rt::Duration> delays;
};

// The coroutine keeps only the raw pointer, so the script must outlive every task started from it;
// the call text is taken by value and lives in the coroutine's own frame.
rt::Task<RowsResult> answer(ProviderTasksScript* s, std::string call) {
  // Recorded before the sleep, so a call that is later cut off by a time limit still shows up in
  // the list. The chain test relies on this to see "aid:42" in its slow case.
  s->calls.push_back(call);
  auto it = s->delays.find(call);
  co_await rt::sleep(it == s->delays.end() ? rt::Duration(10ms) : it->second);
  // Tested after the sleep, so a failure takes as long to arrive as an answer would.
  if (call.starts_with("fail")) co_return rt::Error("provider failed");
  co_return SourceRows{row(call, 10)};
}

// Each operation puts its provider's prefix before the text so that one call list can tell them
// apart. Operations not assigned here stay unset, which is how the tests get an unavailable
// provider; a test that needs AniZip sets `anizip_mappings` itself.
std::shared_ptr<ProviderOps> scripted_ops(ProviderTasksScript& s) {
  auto ops = std::make_shared<ProviderOps>();
  auto* sp = &s;
  ops->knaben = [sp](std::string t) { return answer(sp, "knaben:" + t); };
  ops->torrents_csv = [sp](std::string t) { return answer(sp, "csv:" + t); };
  // No prefix here, so the apibay test can use its bare texts "a", "b" and "c" as keys of
  // `delays`.
  ops->apibay = [sp](std::string t) { return answer(sp, t); };
  ops->animetosho = [sp](std::string t) { return answer(sp, "tosho:" + t); };
  ops->animetosho_aid = [sp](uint32_t aid) { return answer(sp, "aid:" + std::to_string(aid)); };
  ops->nyaa = [sp](NyaaQuery q) {
    // A request without a category is written as "1_2", so in the recorded text it looks the same
    // as one that names "1_2".
    return answer(sp, "nyaa:" + provider::nyaa_search_queries(q) + "@" + q.category.value_or("1_2"));
  };
  // The fixed text begins with "fail", so this operation gives an error whatever the ids are.
  ops->seadex = [sp](uint32_t id, uint32_t ep) { return answer(sp, "fail seadex"); };
  return ops;
}

std::vector<std::string> provider_tasks_titles(const ProviderBatch& b) {
  std::vector<std::string> out;
  for (const auto& r : b.rows) out.push_back(r.title);
  return out;
}

TEST(ProviderTasks, InnerSetKeepsWhatArrivesInTime) {
  Env env(true);
  ProviderTasksScript s;
  s.delays = {{"a", 300ms}, {"b", 24h}, {"c", 100ms}};
  auto ops = scripted_ops(s);
  auto batch = env.run(provider::provider_task_apibay(ops, {"a", "b", "c"}));
  EXPECT_EQ(batch.kind, 3);
  EXPECT_EQ(provider_tasks_titles(batch), (std::vector<std::string>{"c", "a"}));  // completion order
  // c arrives at 100 ms and a at 300 ms, but the batch is held open for b until 3500 ms. The rows
  // already in survive the cut-off.
  EXPECT_EQ(env.elapsed(), 3500ms);                                  // b cut off at its limit

  auto none = env.run(provider::provider_task_apibay(ops, {}));
  EXPECT_TRUE(none.rows.empty());
  // The provider's error does not reach the caller: it turns into a batch that has its kind but no
  // rows.
  auto failed = env.run(provider::provider_task_seadex(ops, 1, 1));
  EXPECT_EQ(failed.kind, 0);
  EXPECT_TRUE(failed.rows.empty());
  // A provider that is not available answers with nothing at once.
  auto absent = env.run(provider::provider_task_torrentio(ops, 1, 1));
  EXPECT_EQ(absent.kind, 1);
  EXPECT_TRUE(absent.rows.empty());
}

using MappingsResult = rt::Result<std::optional<provider::AniZipMappings>>;

// AniZip's answer after `d`: an AniDB id, or no mappings.
rt::Task<MappingsResult> mappings_after(std::optional<uint32_t> anidb, rt::Duration d) {
  co_await rt::sleep(d);
  // No mappings is a successful result holding an empty optional, not an error.
  if (!anidb) co_return std::optional<provider::AniZipMappings>();
  provider::AniZipMappings m;
  m.anidb_id = anidb;
  co_return std::optional<provider::AniZipMappings>(m);
}

// AniZip's episode data for a show whose episode 5 is season 2 episode 5, absolute 29.
rt::Task<MappingsResult> fill_second_season(uint32_t id) {
  provider::AniZipEpisode e;
  e.seasonNumber = 2;
  e.episodeNumber = 5;
  e.absoluteEpisodeNumber = 29;
  provider::AniZipEpisodes episodes{{"5", e}};
  // The useful effect is this write to the cache. The returned optional is empty, so the season
  // and the absolute number can reach the alternate-title task only through the cache entry for
  // `id`.
  co_await provider::anizip_cache_access(std::move(episodes), id);
  co_return std::optional<provider::AniZipMappings>();
}

// The times add up step by step. AniZip at 10 ms plus the AniDB search at 10 ms gives 20 ms. A
// stalled AniDB search is dropped after 3500 ms, so 10 + 3500 + 10 for the text search gives 3520
// ms. A stalled AniZip is dropped after 1200 ms, and the text search ends at 1210 ms.
TEST(ProviderTasks, AnimeToshoChain) {
  const struct {
    const char* name;
    std::optional<uint32_t> anidb;  // none: AniZip has no mappings
    rt::Duration anizip_delay;
    rt::Duration aid_delay;
    std::vector<std::string> calls;
    rt::Duration took;
  } cases[] = {
      {"AniDB rows", 42, 10ms, 10ms, {"aid:42"}, 20ms},
      {"AniDB search too slow", 42, 10ms, 24h, {"aid:42", "tosho:Show"}, 3520ms},
      {"no AniDB id", std::nullopt, 10ms, 10ms, {"tosho:Show"}, 20ms},
      {"AniZip too slow", 42, 24h, 10ms, {"tosho:Show"}, 1210ms},
  };
  for (const auto& c : cases) {
    Env env(true);
    ProviderTasksScript s;
    // Only the AniDB search is varied; the text search keeps the default 10 ms.
    s.delays = {{"aid:42", c.aid_delay}};
    auto ops = scripted_ops(s);
    const auto anidb = c.anidb;
    const auto delay = c.anizip_delay;
    ops->anizip_mappings = [anidb, delay](uint32_t) { return mappings_after(anidb, delay); };
    auto batch = env.run(provider::provider_task_animetosho(ops, "Show", 5));
    EXPECT_EQ(s.calls, c.calls) << c.name;
    EXPECT_EQ(env.elapsed(), c.took) << c.name;
    EXPECT_EQ(batch.rows.size(), 1u) << c.name;
  }
}

TEST(ProviderTasks, YearStrippedTitle) {
  const struct {
    const char* title;
    // Empty when the title does not end in a four-digit year, or when nothing would remain without
    // it, as with " 2024". Brackets around the year need not balance: "A B (1999" gives "A B".
    std::optional<std::string> stripped;
  } cases[] = {{"Show (2024)", "Show"}, {"Show 2024", "Show"},  {" Show  ((2024)) ", "Show"},
               {"Show 2nd", std::nullopt}, {"Show", std::nullopt}, {"Show 202", std::nullopt},
               {" 2024", std::nullopt},     {"A B (1999", "A B"}};
  for (const auto& c : cases) EXPECT_EQ(provider::year_stripped_title(c.title), c.stripped) << c.title;
}

// Nyaa requests come first and the plain texts after them, so a comparison fixes the order within
// each list.
std::vector<std::string> plan_texts(const provider::AltTitlePlan& p) {
  std::vector<std::string> out;
  for (const auto& q : p.nyaa) out.push_back("nyaa:" + provider::nyaa_search_queries(q) + "@" + q.category.value_or("1_2"));
  for (const auto& t : p.texts) out.push_back(t);
  return out;
}

TEST(ProviderTasks, AlternateTitlePlan) {
  AltTitleInput in{"Show", "Show (2024)", {}, "Sho", "Shou no Hanashi", 1, 5};
  using V = std::vector<std::string>;
  EXPECT_EQ(plan_texts(provider::alt_title_plan(in, {5}, 2, 5)),
            (V{"nyaa:Show S02E05@1_0", "Show S02", "Show S02E05"}));
  // Season 1 adds no season forms, and 5 is skipped because it is the episode already asked for.
  // That leaves 29, which Nyaa gets under all four titles while the plain texts use only "Show".
  EXPECT_EQ(plan_texts(provider::alt_title_plan(in, {5, 29}, 1, 5)),
            (V{"nyaa:Show (2024) 29@1_0", "nyaa:Sho 29@1_0", "nyaa:Shou no Hanashi 29@1_0", "nyaa:Show 29@1_0", "Show 29"}));
  in.title_seasons = {2};  // a season the titles already name adds nothing
  EXPECT_TRUE(plan_texts(provider::alt_title_plan(in, {5}, 2, 5)).empty());
  // With the first title empty, "Show 2nd" takes its place in every form. The repeated 29 is not
  // folded, so its requests appear twice.
  AltTitleInput bare{"", "Show 2nd", {}, {}, {}, 1, 5};
  EXPECT_EQ(plan_texts(provider::alt_title_plan(bare, {5, 29, 29}, 3, 1)),
            (V{"nyaa:Show 2nd S03E01@1_0", "nyaa:Show 2nd 29@1_0", "nyaa:Show 2nd 29@1_0", "Show 2nd S03",
               "Show 2nd S03E01", "Show 2nd 29", "Show 2nd 29"}));
}

TEST(ProviderTasks, AlternateTitleTaskAsksAfterTheAniZipStep) {
  Env env(true);
  ProviderTasksScript s;
  auto ops = scripted_ops(s);
  ops->anizip_mappings = [](uint32_t id) { return fill_second_season(id); };
  auto batch = env.run(provider::provider_task_alt_title(ops, {"Show", "Show", {}, {}, {}, 930, 5}));
  EXPECT_EQ(batch.kind, 2);
  // Both titles are "Show", so "Show 29" goes to Nyaa once. Each of the three plain texts then
  // goes to Knaben and to Torrents-CSV in turn, which makes 2 + 3 * 2 = 8 calls with one row each.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"nyaa:Show S02E05@1_0", "nyaa:Show 29@1_0", "knaben:Show S02",
                                               "csv:Show S02", "knaben:Show S02E05", "csv:Show S02E05",
                                               "knaben:Show 29", "csv:Show 29"}));
  EXPECT_EQ(batch.rows.size(), 8u);

  // Nothing to ask: no leaf starts.
  ProviderTasksScript quiet;
  // A different id from the 930 above, whose cached season data would otherwise give this task
  // something to ask. These operations have no AniZip step to fill the cache either.
  auto none = env.run(provider::provider_task_alt_title(scripted_ops(quiet), {"Show", "Show", {}, {}, {}, 931, 5}));
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(quiet.calls.empty());
}

}  // namespace
