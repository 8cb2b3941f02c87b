// My List: the row cache key, the rows built from the list, history and early releases, and the
// page's buttons in a headless frame.

#include "page_harness.hpp"
#include "ui/pages/my_list.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::click_for;
using velmora_anime::testing::HeadlessUi;
using velmora_anime::testing::in_window;

Anime my_list_show(uint32_t id, const char* title, std::optional<uint32_t> episodes = std::nullopt) {
  Anime a;
  a.id = id;
  a.title.english = title;
  a.episodes = episodes;
  return a;
}

WatchProgress my_list_seen(uint32_t id, uint32_t ep, bool completed, int64_t at) {
  WatchProgress w;
  w.anime_id = id;
  w.episode = ep;
  w.completed = completed;
  w.updated_at = at;
  return w;
}

TEST(MyListKey, SipHash13MatchesAReferenceImplementation) {
  // Values of CPython's SipHash-1-3 with a zero key (PYTHONHASHSEED=0, hash(bytes)).
  std::vector<uint8_t> b15(15);
  std::iota(b15.begin(), b15.end(), 0);
  std::vector<uint8_t> b64(64);
  std::iota(b64.begin(), b64.end(), 0);
  EXPECT_EQ(siphash13(b15), 17514137373579004394ULL);
  EXPECT_EQ(siphash13(b64), 8493894268803903686ULL);
}

TEST(MyListKey, FingerprintFeedsEveryInputInOrder) {
  Anime a = my_list_show(5, "A", 12);
  a.average_score = 85;
  a.next_airing = AiringSchedule{8, 1'700'000'000, 0};
  Anime b = my_list_show(9, "B");
  std::vector<Anime> list{a, b};
  std::vector<WatchProgress> history{my_list_seen(5, 5, true, 1'690'000'000)};
  std::vector<ReleaseRow> early{{&b, 3, 0}};
  MyListView v;
  v.filter = " Fri ";
  v.chip = MyListFilter::NewEps;
  v.sort = MyListSort::TitleAZ;
  // The same bytes laid out by hand and hashed by the reference implementation above.
  EXPECT_EQ(my_list_fingerprint(v, "English", list, history, early), 17746261692131726779ULL);
  // Titles are not part of the key; a history change is.
  list[0].title.english = "Renamed";
  EXPECT_EQ(my_list_fingerprint(v, "English", list, history, early), 17746261692131726779ULL);
  history[0].updated_at += 1;
  EXPECT_NE(my_list_fingerprint(v, "English", list, history, early), 17746261692131726779ULL);
}

struct Built {
  MyListView view;
  std::vector<MyListRow> rows() const { return view.rows; }
};

MyListView build(std::vector<Anime>& list, const std::vector<WatchProgress>& h, const std::vector<ReleaseRow>& e,
                 MyListFilter chip = MyListFilter::All, MyListSort sort = MyListSort::LastWatched, std::string filter = "") {
  MyListView v;
  v.chip = chip;
  v.sort = sort;
  v.filter = std::move(filter);
  build_my_list_rows(v, "English", list, h, e, 1);
  return v;
}

TEST(MyListRows, NewEpisodesResumeAndChips) {
  Anime fresh = my_list_show(1, "Fresh");  // never watched, episode 5 airs next
  fresh.next_airing = AiringSchedule{5, 100, 0};
  Anime one_new = my_list_show(2, "One New", 12);
  one_new.next_airing = AiringSchedule{5, 200, 0};
  Anime first_ep = my_list_show(3, "First Ep");  // next airing is episode 1: nothing out yet
  first_ep.next_airing = AiringSchedule{1, 50, 0};
  Anime done = my_list_show(4, "Done", 12);
  Anime unknown = my_list_show(5, "Unknown Count");
  std::vector<Anime> list{fresh, one_new, first_ep, done, unknown};
  std::vector<WatchProgress> h{my_list_seen(2, 3, true, 30), my_list_seen(4, 12, true, 40), my_list_seen(5, 2, true, 10)};
  for (uint32_t ep = 1; ep < 12; ++ep) h.push_back(my_list_seen(4, ep, true, 1));
  h.push_back(my_list_seen(5, 7, true, 5));  // older than episode 2: the newest entry decides the resume

  MyListView v = build(list, h, {}, MyListFilter::All, MyListSort::LastWatched);
  EXPECT_EQ(v.new_total, 2u);
  ASSERT_EQ(v.rows.size(), 5u);
  // Last watched first; the unwatched ones keep their list order after them.
  std::vector<size_t> order;
  for (const auto& r : v.rows) order.push_back(r.index);
  EXPECT_EQ(order, (std::vector<size_t>{3, 1, 4, 0, 2}));
  const MyListRow& f = v.rows[3];
  EXPECT_TRUE(f.has_new);
  EXPECT_EQ(f.latest, 4u);
  EXPECT_EQ(f.new_count, 4u);
  EXPECT_EQ(f.resume_episode, 1u);
  EXPECT_EQ(v.rows[1].new_count, 1u);       // "NEW · Ep 4", no count in front
  EXPECT_EQ(v.rows[1].resume_episode, 4u);  // episode 3 completed
  EXPECT_EQ(v.rows[0].resume_episode, 12u);  // capped at the count, not 13
  EXPECT_FALSE(v.rows[4].has_new);
  EXPECT_EQ(v.rows[2].resume_episode, 3u);  // episode 2 completed, the newest entry of the anime

  auto indices = [&](MyListFilter chip) {
    std::vector<size_t> out;
    for (const auto& r : build(list, h, {}, chip, MyListSort::LastWatched).rows) out.push_back(r.index);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(indices(MyListFilter::NewEps), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(indices(MyListFilter::Unstarted), (std::vector<size_t>{0, 2}));
  EXPECT_EQ(indices(MyListFilter::Completed), (std::vector<size_t>{3}));  // unknown count is never completed
  EXPECT_EQ(indices(MyListFilter::InProgress), (std::vector<size_t>{1, 4}));
}

TEST(MyListRows, SortsAreStableAndTheFilterMatchesTitles) {
  Anime a = my_list_show(1, "beta");
  a.average_score = 70;
  Anime b = my_list_show(2, "Alpha");
  b.next_airing = AiringSchedule{2, 500, 0};
  Anime c = my_list_show(3, "Gamma");
  c.average_score = 70;
  c.title.romaji = "Ganma Romaji";
  Anime d = my_list_show(4, "Delta");
  d.next_airing = AiringSchedule{2, 100, 0};
  std::vector<Anime> list{a, b, c, d};
  auto order = [&](MyListSort s, std::string filter = "") {
    std::vector<size_t> out;
    for (const auto& r : build(list, {}, {}, MyListFilter::All, s, filter).rows) out.push_back(r.index);
    return out;
  };
  EXPECT_EQ(order(MyListSort::NextAiring), (std::vector<size_t>{3, 1, 0, 2}));
  EXPECT_EQ(order(MyListSort::HighestScore), (std::vector<size_t>{0, 2, 1, 3}));
  EXPECT_EQ(order(MyListSort::TitleAZ), (std::vector<size_t>{1, 0, 3, 2}));
  EXPECT_EQ(order(MyListSort::LastWatched), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(order(MyListSort::TitleAZ, "  ROMAJI "), (std::vector<size_t>{2}));
  EXPECT_TRUE(order(MyListSort::TitleAZ, "zzz").empty());

  // Letters of any script, in any case on either side.
  list = {my_list_show(1, "\u0141\u00F3d\u017A Story"), my_list_show(2, "\u014Ckami Kakushi"),
          my_list_show(3, "\u0414\u0440\u0443\u0433\u043E\u0439"), my_list_show(4, "Plain")};
  EXPECT_EQ(order(MyListSort::LastWatched, "\u0142\u00F3d\u017A"), (std::vector<size_t>{0}));  // łódź
  EXPECT_EQ(order(MyListSort::LastWatched, "\u014D"), (std::vector<size_t>{1}));                 // ō
  EXPECT_EQ(order(MyListSort::LastWatched, "\u0414\u0420\u0423\u0413"), (std::vector<size_t>{2}));  // ДРУГ
}

TEST(MyListPage, ButtonsYieldTheirActionsAndTheEmptyState) {
  HeadlessUi ui(1400, 1600);  // zoom 1: page sizes are points
  Anime a = my_list_show(11, "Frieren", 28);
  a.next_airing = AiringSchedule{5, 100, 0};
  std::vector<Anime> list{a};
  std::vector<OfflineEpisode> offline{OfflineEpisode{11, "Frieren", 2, "/keep/frieren-2.mkv", 700u << 20, 0, {}}};
  MyListView view;
  MyListInputs in;
  in.my_list = list;
  in.offline = offline;
  in.title_language = "English";
  auto draw = [&] { return in_window(1200, 1600, [&] { return my_list_page(in, view); }); };

  auto play = click_for<HomeAction>(ui, "Watch Ep 1", draw);
  ASSERT_TRUE(play);
  EXPECT_EQ(std::get<HomeAction::PlayEpisode>(play->value).episode, 1u);
  EXPECT_TRUE(ui.find("badge:+4 NEW · Ep 4"));
  EXPECT_TRUE(ui.find("badge:1 with new episodes"));
  auto remove = click_for<HomeAction>(ui, "remove:11", draw);
  ASSERT_TRUE(remove);
  EXPECT_TRUE(std::holds_alternative<HomeAction::ToggleMyList>(remove->value));
  auto del = click_for<HomeAction>(ui, "delete_offline", draw);
  ASSERT_TRUE(del);
  EXPECT_EQ(std::get<HomeAction::DeleteOffline>(del->value).path, "/keep/frieren-2.mkv");

  // A filter that matches nothing keeps the offline section.
  view.filter = "nothing like it";
  ui.frame(draw);
  const auto play_offline = ui.find("Play Offline");
  ASSERT_TRUE(play_offline);
  EXPECT_FLOAT_EQ(play_offline->max.x - play_offline->min.x, 98);
  EXPECT_FLOAT_EQ(play_offline->max.y - play_offline->min.y, 28);
  EXPECT_FALSE(ui.find("Watch Ep 1"));

  in.my_list = {};
  in.offline = {};
  ui.frame(draw);
  EXPECT_TRUE(ui.find("badge:0 saved"));
  EXPECT_FALSE(ui.find("All"));  // no toolbar
}

}  // namespace
}  // namespace velmora_anime::ui
