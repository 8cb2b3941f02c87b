// The Settings and Player pages drawn from fixture data in a real GL window at a narrow and a wide
// width, written to the build folder's screens/, with a key pixel checked at a probed widget.

#include "ui/pages/player_page_view.hpp"
#include "ui/pages/settings_page.hpp"
#include "ui/settings_cards.hpp"
#include "ui/widget_memory.hpp"
#include "ui/theme.hpp"
#include "ui/widget_kit.hpp"

#include "page_shots.hpp"
#include "support/gl_window.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora_anime::ui {
namespace {

using velmora_anime::testing::GlWindow;
using velmora_anime::testing::Shot;
using velmora_anime::testing::shoot;
using velmora_anime::testing::rgb;

// Every text and control drawn in a Settings card ends at least the card's inner margin short of
// its right edge, in the window as drawn (with the scroll area's bar).
void expect_inside_cards(const Shot& s, float width) {
  const float margin = settings_card_margin(width);
  std::vector<ImVec4> cards;
  for (std::string_view id : settings_card_ids()) {
    auto it = s.items.find(std::string(id));
    // A fatal assertion returns from this helper only: a card that was not drawn fails the test,
    // but the caller goes on with its next shot.
    ASSERT_NE(it, s.items.end()) << id << " at " << width;
    cards.push_back(it->second);
  }
  for (const auto& [label, r] : s.items) {
    // An item belongs to the first card whose left edge lies strictly left of it and whose height
    // holds its top. The strict test keeps a card from matching itself, and the top range is half
    // open, so an item starting exactly at a card's bottom is not in it. The right edge is left
    // out of the search, so an item that overruns still finds its card.
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const ImVec4& c) {
      return r.x > c.x && r.y >= c.y && r.y < c.w;
    });
    // Items outside the cards have no inner margin to keep.
    if (card == cards.end()) continue;
    // Half a pixel is allowed for rounding: with a card ending at x = 400 and a margin of 16, an
    // item may end at 384.5.
    EXPECT_LE(r.z, card->z - margin + 0.5f) << "\"" << label << "\" runs past its card at " << width;
  }
}

TEST(SettingsPlayerScreens, NarrowAndWide) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();

  AppConfig config;
  // The "Connected: velmora" badge checked below takes its name from here.
  config.anilist_username = "velmora";
  config.debrid_service = "TorBox";
  config.debrid_api_key = "not-a-real-key";
  // One line for each of three levels. The log callbacks share ownership of this buffer, and its
  // generation stays at 1, so the log looks unchanged from frame to frame.
  auto lines = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"12:00:01 INFO velmora: started", "12:00:02 WARN stream: slow peers",
                               "12:00:03 ERROR anilist: token rejected"});
  SettingsInputs settings;
  settings.cache_size_text = "1.2 GB";
  settings.track_codes = [](const AppConfig&) { return std::pair<std::string, std::string>{"ja,jpn", "en,eng"}; };
  // A fixed answer, so the page looks the same whether or not a player is installed.
  settings.find_mpv_exe = [](std::string_view) { return std::string("mpv"); };
  settings.default_streams_dir = "/home/user/.cache/velmora/streams";
  settings.log.generation = [] { return uint64_t{1}; };
  settings.log.length = [lines] { return lines->size(); };
  settings.log.lines = [lines] { return lines; };

  Anime anime;
  anime.id = 7;
  anime.title.english = "Frieren: Beyond Journey's End";
  anime.episodes = 28;
  // Copied from anime, so it keeps the 28 episodes; only id and English title differ.
  Anime next = anime;
  next.id = 8;
  next.title.english = "Frieren Season 2";
  std::vector<TorrentSource> sources(3);
  sources[0] = {"[SubsPlease] Frieren - 05 (1080p) [ABCD1234].mkv", "magnet:?xt=a", "1.4 GiB", 120, 4, "", {}, "1080p",
                std::nullopt, std::nullopt, std::nullopt};
  sources[1] = {"[Judas] Frieren - 05 (720p) Dual Audio", "magnet:?xt=b", "700 MiB", 0, 0, "", {}, "720p", std::nullopt,
                std::nullopt, std::nullopt};
  sources[2] = {"Frieren 05 HLS", "https://cdn.example/frieren/05.m3u8", "Unknown", 0, 0, "", {}, std::nullopt,
                std::nullopt, std::nullopt, std::nullopt};
  // Rows stand in the same order as sources, one for each, so current_source = 0 means the first
  // entry of both.
  const std::vector<torrent::provider::SourceRow> rows = {
      {"[subsplease] frieren - 05 (1080p) [abcd1234].mkv", "Japanese (Sub)", "120 seeds", "SubsPlease", false, true, false},
      {"[judas] frieren - 05 (720p) dual audio", "Dual Audio", "0 seeds", "Judas", true, false, true},
      {"frieren 05 hls", "English (Dub)", "0 seeds", std::nullopt, false, false, false}};
  const std::vector<SegmentView> segments = {{60, 150, 0}, {1290, 1380, 1}};
  const std::vector<MpvTrack> tracks = {{"audio", "jpn", "Japanese", 1, true}, {"sub", "eng", "Full Subtitles", 1, true},
                                        {"sub", "eng", "Signs & Songs", 2, false}};
  PlayerPageInputs player;
  // The inputs keep the addresses of anime and next, so both must outlive every draw of the player
  // page.
  player.anime = &anime;
  player.title = "Frieren: Beyond Journey's End";
  player.episode = 5;
  player.status = "Streaming via SubsPlease \u2022 1080p";
  player.connected = true;
  player.builtin = true;
  player.playing = true;
  player.stats = StreamStatsView{"Frieren - 05", std::nullopt, 6.4, 38.5, 42, 17};
  player.prebuffer = std::pair{6u, false};
  player.transport_enabled = true;
  player.up_next = std::pair{6u, 7.2f};
  player.next_season = &next;
  // Lies inside the first segment, 60 to 150, so the page is drawn with playback within a segment.
  player.position = 100;
  player.duration = 1440;
  player.segments = segments;
  player.tracks = tracks;
  player.sources = sources;
  player.rows = rows;
  player.current_source = 0;
  player.language_preset = "Japanese (Sub)";
  player.anime4k_preset = "Mode A+A (Ctrl+1)";
  SourceFilter filter;

  for (int width : {340, 400, 470, 1340}) {
    GlWindow win(width, 1400);
    ASSERT_TRUE(win.ok()) << SDL_GetError();
    const std::string suffix = "-" + std::to_string(width);
    Shot s = shoot(win, [&] { settings_page(settings, config); });
    velmora_anime::testing::save_png(s.px, "page-settings" + suffix);
    EXPECT_EQ(s.fill_of("badge:Connected: velmora"), rgb(SUCCESS_FILL)) << suffix;
    EXPECT_EQ(s.fill_of("language_grid"), rgb(BG_SURFACE)) << suffix;
    expect_inside_cards(s, static_cast<float>(width));
    // The page's end, with the log console open.
    ui::memory_put(ui::memory_id("settings_debug_logs_open"), true);
    Shot end = shoot(win, [&] {
      // The scroll window is found by part of its name, because ImGui builds a child window's name
      // from its parent's name and an id. The request is made before the page is drawn, since
      // ImGui applies it when the window next begins, and 1e6 is clamped to the real end of the
      // content.
      for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find("settings_page_scroll") != std::string_view::npos) ImGui::SetScrollY(w, 1e6f);
      }
      settings_page(settings, config);
    });
    velmora_anime::testing::save_png(end.px, "page-settings-end" + suffix);
    // "Hide Logs" is the toggle's label only while the console is open, so this also depends on
    // the flag set above. The two buttons are compared with each other, not with a theme colour.
    EXPECT_EQ(end.fill_of("Hide Logs"), end.fill_of("Copy All")) << suffix;
    expect_inside_cards(end, static_cast<float>(width));
    // Closed again so that the next width's first shot does not start with the console open.
    ui::memory_put(ui::memory_id("settings_debug_logs_open"), false);
    // The player page is drawn at one narrow and one wide size; 340 and 470 serve the settings
    // page alone.
    if (width != 400 && width != 1340) continue;
    Shot p = shoot(win, [&] { player_page(player, filter); });
    velmora_anime::testing::save_png(p.px, "page-player" + suffix);
    EXPECT_EQ(p.fill_of("badge:Episode 5"), rgb(ACCENT_WASH)) << suffix;
  }
  SDL_Quit();
}

}  // namespace
}  // namespace velmora_anime::ui
