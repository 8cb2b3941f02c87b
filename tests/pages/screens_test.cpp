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

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora_anime::ui {
namespace {
namespace fs = std::filesystem;

struct Shot {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;  // top row first
  std::map<std::string, ImVec4> items;  // probe label -> rectangle of the last frame
  std::array<int, 3> at(float x, float y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 4];
    return {p[0], p[1], p[2]};
  }
  // The fill just inside the left edge of an item, half way down.
  std::array<int, 3> fill_of(const std::string& label) const {
    auto it = items.find(label);
    if (it == items.end()) return {-1, -1, -1};
    return at(it->second.x + 4, (it->second.y + it->second.w) * 0.5f);
  }
};

class GlWindow {
 public:
  GlWindow(int w, int h) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("velmora-pages", 0, 0, w, h, SDL_WINDOW_OPENGL);
    if (window_ == nullptr) return;
    gl_ = SDL_GL_CreateContext(window_);
    SDL_GL_MakeCurrent(window_, gl_);
    ctx_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    apply_theme();
  }
  ~GlWindow() {
    set_item_probe(nullptr);
    if (ctx_ != nullptr) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext(ctx_);
    }
    if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }
  bool ok() const { return ctx_ != nullptr; }

  // Draws a few frames of `page` in a window filling the screen and reads the last one back.
  Shot draw(const std::function<void()>& page) {
    Shot s;
    for (int i = 0; i < 4; ++i) {
      s.items.clear();
      set_item_probe([&s](std::string_view label, ImVec2 a, ImVec2 b) {
        s.items.emplace(std::string(label), ImVec4(a.x, a.y, b.x, b.y));
      });
      SDL_Event ev;
      while (SDL_PollEvent(&ev) == 1) ImGui_ImplSDL2_ProcessEvent(&ev);
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      ImGui::NewFrame();
      ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
      ui_zoom_for_screen();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
      page();
      ImGui::End();
      ImGui::Render();
      SDL_GL_GetDrawableSize(window_, &s.w, &s.h);
      glViewport(0, 0, s.w, s.h);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      if (i == 3) {
        std::vector<uint8_t> flipped(static_cast<size_t>(s.w) * s.h * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, s.w, s.h, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
        s.rgba.resize(flipped.size());
        for (int y = 0; y < s.h; ++y) {
          std::copy_n(&flipped[static_cast<size_t>(s.h - 1 - y) * s.w * 4], s.w * 4, &s.rgba[static_cast<size_t>(y) * s.w * 4]);
        }
      }
      SDL_GL_SwapWindow(window_);
    }
    set_item_probe(nullptr);
    return s;
  }

 private:
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
};

void save(const Shot& s, const std::string& name) {
  fs::path dir = fs::path(std::getenv("VELMORA_BINARY_DIR")) / "screens";
  fs::create_directories(dir);
  ASSERT_NE(stbi_write_png((dir / (name + ".png")).c_str(), s.w, s.h, 4, s.rgba.data(), s.w * 4), 0) << name;
}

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

constexpr std::array<int, 3> rgb(Rgba c) { return {c.r, c.g, c.b}; }

TEST(PageScreens, EveryPageNarrowAndWide) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  const char* names[] = {"Frieren", "Dandadan", "Solo Leveling", "One Piece", "Kaiju No. 8", "Orb", "Apothecary",
                         "Blue Lock", "Mashle", "Spy Family"};
  std::vector<Anime> shows;
  for (uint32_t i = 0; i < 10; ++i) shows.push_back(show(i + 1, names[i], 12 + i));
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

    setenv("TZ", "UTC", 1);
    tzset();
    const std::vector<Page> pages{
        {"home", [&] { home_page(home, hero); }, "badge:#1 TRENDING", ACCENT_WASH},
        {"section", [&] { section_all_page(section); }, "badge:Page 1", ACCENT_WASH},
        {"discover", [&] { discover_page(discover, filters, dview); }, "Search", ACCENT},
        {"calendar", [&] { calendar_page(cal, cview); }, width < 640 ? "badge:6 eps" : "badge:6 episodes this week", ACCENT_WASH},
        {"my_list", [&] { my_list_page(mine, mview); }, "badge:2 saved", ACCENT_WASH},
        {"details", [&] { details_page(details, selected, details_view); }, "badge:Live", SUCCESS_FILL},
    };
    for (const Page& p : pages) {
      Shot s = win.draw(p.draw);
      save(s, "page-" + p.name + suffix);
      EXPECT_EQ(s.fill_of(p.key), rgb(p.fill)) << p.name << suffix;
    }
  }
  SDL_Quit();
}

}  // namespace
}  // namespace velmora_anime::ui
