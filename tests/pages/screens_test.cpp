// Every browse page drawn from fixture data in a real GL window at a narrow and a wide width,
// written to the build folder's screens/ (page and width in the name), with a key pixel checked
// at a widget the item probe located.

#include "ui/pages/calendar.hpp"
#include "ui/pages/details.hpp"
#include "ui/pages/discover.hpp"
#include "ui/pages/home.hpp"
#include "ui/pages/my_list.hpp"
#include "ui/pages/section_all.hpp"
#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include "page_shots.hpp"
#include "support/gl_window.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::GlWindow;
using velmora_anime::testing::Shot;
using velmora_anime::testing::shoot;
using velmora_anime::testing::rgb;

// Draws seven browse pages from fixture data in real windows 480 and 1280 wide, saves a picture of
// each and compares the fill at one labelled item with its theme colour. History, calendar and
// saved list copy entries from one list of ten shows, while release rows and several page inputs
// point into it, so that list must not grow once they are made. Each width gets its own window,
// inputs and view states, and SDL is shut down after the last window is gone.
Anime show(uint32_t id, const char* title, uint32_t episodes) {
  Anime a;
  a.id = id;
  a.title.english = title;
  a.title.romaji = std::string(title) + " (romaji)";
  a.episodes = episodes;
  a.average_score = 70 + id % 25;
  a.format = "TV";
  a.status = id % 2 ? "RELEASING" : "FINISHED";
  a.genres = {"Action", "Fantasy", "Drama"};
  a.season = "FALL";
  a.season_year = 2025;
  a.description = "A long journey after the end of the adventure, told one quiet episode at a time.";
  return a;
}

TEST(PageScreens, EveryPageNarrowAndWide) {
  const char* display = std::getenv("DISPLAY");
  // A missing or empty DISPLAY ends the test before SDL starts, so a machine without X reports a
  // skip and not a failure.
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  const char* names[] = {"Frieren", "Dandadan", "Solo Leveling", "One Piece", "Kaiju No. 8", "Orb", "Apothecary",
                         "Blue Lock", "Mashle", "Spy Family"};
  std::vector<Anime> shows;
  // The bound must match the ten names. Index i gets id i + 1 and 12 + i episodes: shows[0] is id
  // 1 with 12, shows[9] is id 10 with 21.
  for (uint32_t i = 0; i < 10; ++i) shows.push_back(show(i + 1, names[i], 12 + i));
  // Set before history is filled, so the copy of shows[0] there carries it too.
  shows[0].next_airing = AiringSchedule{5, 1'797'206'400 + 5 * 3600, 0};
  std::vector<WatchProgress> history;
  for (uint32_t i = 0; i < 3; ++i) {
    WatchProgress w;
    w.anime_id = shows[i].id;
    w.episode = 3;
    w.position_secs = 600;
    w.duration_secs = 1440;
    w.anime = shows[i];
    history.push_back(w);
  }
  std::vector<ReleaseRow> latest{{&shows[3], 7, 1'797'206'400 - 3600}, {&shows[4], 2, 1'797'206'400 - 7200}};
  std::unordered_set<uint32_t> ids{1, 2};
  const int64_t now = 1'797'206'400 + 12 * 3600;
  std::vector<Anime> calendar;
  for (uint32_t i = 0; i < 6; ++i) {
    Anime a = shows[i];
    // Starts one hour before now and steps by three: i = 0 gives -1 h, i = 1 gives +2 h, i = 5
    // gives +14 h, so one entry is past and five are ahead.
    a.next_airing = AiringSchedule{4 + i, now + static_cast<int64_t>(i) * 3 * 3600 - 3600, 0};
    calendar.push_back(a);
  }

  for (int width : {480, 1280}) {
    GlWindow win(width, 900);
    ASSERT_TRUE(win.ok()) << SDL_GetError();
    const std::string suffix = "-" + std::to_string(width);
    struct Page {
      std::string name;
      std::function<void()> draw;
      std::string key;
      Rgba fill;
    };
    size_t hero = 0;
    HomeInputs home;
    std::vector<Anime> seasonal(shows.begin() + 2, shows.begin() + 7);
    home.trending = &shows;
    home.seasonal = &seasonal;
    home.airing = &shows;
    home.history = history;
    home.latest = latest;
    home.my_list_ids = &ids;
    home.title_language = "English";
    home.audio_label = "Japanese (Sub)";
    home.now = now;
    SectionInputs section;
    section.section = kTrending;
    section.anime = shows;
    section.has_next = true;
    section.my_list_ids = &ids;
    SectionInputs failed_section = section;
    failed_section.page = 2;
    // Both flags are set while the page is keyed on Retry, so the failure has to show even with
    // loading still on.
    failed_section.loading = failed_section.failed = true;
    anilist::BrowseFilters filters;
    filters.genre_in = {"Action"};
    DiscoverView dview;
    dview.filters_open = width > 1000;
    DiscoverInputs discover;
    discover.results = shows;
    discover.has_next_page = true;
    discover.my_list_ids = &ids;
    CalendarView cview;
    CalendarInputs cal;
    cal.entries = calendar;
    cal.my_list_ids = &ids;
    cal.now = now;
    MyListView mview;
    MyListInputs mine;
    std::vector<Anime> my_list{shows[0], shows[1]};
    mine.my_list = my_list;
    mine.history = history;
    mine.early = latest;
    std::vector<OfflineEpisode> offline{OfflineEpisode{1, "Frieren", 2, "/tmp/f2.mkv", 734003200, 0, {}}};
    mine.offline = offline;
    mine.now = now;
    uint32_t selected = 3;
    DetailsViewState details_view;
    DetailsInputs details;
    details.anime = &shows[0];
    details.history = history;
    details.aired_count = 12;
    details.early_episode = 13;
    details.title_language = "English";
    details.audio_label = "Japanese (Sub)";
    anilist::FranchiseOrder order{{{shows[0], "SEASON", 0, 0}, {shows[1], "SEASON", 0, 0}}, {{shows[2], "SIDE_STORY", 1, 0}}};
    details.franchise = &order;
    details.anilist_connected = true;
    details.now = now;

    // The zone is fixed before any page is drawn, so local times do not depend on the machine;
    // tzset makes the C library read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // The lambdas hold references to this pass's locals, so the list must not outlive the loop
    // body. The calendar's key depends on width: 480 is under 640 and expects the short badge.
    const std::vector<Page> pages{
        {"home", [&] { home_page(home, hero); }, "badge:#1 TRENDING", ACCENT_WASH},
        {"section", [&] { section_all_page(section); }, "badge:Page 1", ACCENT_WASH},
        {"section-failed", [&] { section_all_page(failed_section); }, "Retry", ACCENT},
        {"discover", [&] { discover_page(discover, filters, dview); }, "Search", ACCENT},
        {"calendar", [&] { calendar_page(cal, cview); }, width < 640 ? "badge:6 eps" : "badge:6 episodes this week", ACCENT_WASH},
        {"my_list", [&] { my_list_page(mine, mview); }, "badge:2 saved", ACCENT_WASH},
        {"details", [&] { details_page(details, selected, details_view); }, "badge:Live", SUCCESS_FILL},
    };
    for (const Page& p : pages) {
      Shot s = shoot(win, p.draw);
      velmora_anime::testing::save_png(s.px, "page-" + p.name + suffix);
      // The picture is saved first and a mismatch does not abort, so a wrong colour still leaves
      // its image and the remaining pages are drawn.
      EXPECT_EQ(s.fill_of(p.key), rgb(p.fill)) << p.name << suffix;
    }
  }
  SDL_Quit();
}

}  // namespace
}  // namespace velmora_anime::ui
