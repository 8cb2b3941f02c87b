// The Settings and Player pages drawn headless from the application object: what they read, and
// their actions reaching the application.

#include "app/settings_player_pages.hpp"
#include "app_fakes.hpp"
#include "support/ui_harness.hpp"

namespace app_test {
namespace {

using velmora_anime::testing::HeadlessUi;

std::optional<ui::PageAction> draw_page(SettingsPlayerPages& pages, ui::Page::Kind kind, rt::Instant now) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
  std::optional<ui::PageAction> action;
  EXPECT_TRUE(pages.draw(ui::Page::of(kind), now, action));
  ImGui::End();
  return action;
}

TEST(SettingsPlayerPages, SaveFromTheSettingsPageReachesTheApplication) {
  Rig rig;
  App& app = *rig.app;
  app.config.debrid_service = "AllDebrid";
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 3200);
  std::optional<ui::PageAction> got;
  auto frame = [&] {
    if (auto a = draw_page(pages, ui::Page::Kind::Settings, rig.runtime->clock().now())) got = a;
  };
  ui.frame(frame);
  ui.frame(frame);
  EXPECT_TRUE(ui.find("badge:Audio: Japanese (Sub)").has_value());
  rig.log->clear();
  ui.click("Save & Apply Settings", frame);
  ASSERT_TRUE(got.has_value());
  app.route_page_action(std::move(*got), ui::Page::of(ui::Page::Kind::Settings));
  rig.settle();
  EXPECT_EQ(rig.log->events().front(), "write config ok");
  EXPECT_EQ(rig.log->count("debrid settings 'AllDebrid'"), 1u);
}

TEST(SettingsPlayerPages, PlayerPageBuildsTheSourceRowsAndSwitchesSources) {
  Rig rig;
  App& app = *rig.app;
  app.player.anime = show(3, "Frieren");
  app.player.episode = 4;
  TorrentSource a;
  a.title = "[SubsPlease] Frieren - 04 (1080p)";
  a.magnet = "magnet:?xt=urn:btih:aa";
  TorrentSource b;
  b.title = "[Judas] Frieren - 04 (720p)";
  b.magnet = "magnet:?xt=urn:btih:bb";
  set_player_sources(app.player, {a, b});
  app.player.position = 500;
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 2400);
  std::optional<ui::PageAction> got;
  auto frame = [&] {
    if (auto r = draw_page(pages, ui::Page::Kind::Player, rig.runtime->clock().now())) got = r;
  };
  ui.frame(frame);
  ui.frame(frame);
  EXPECT_EQ(app.player.source_rows.size(), 2u);
  EXPECT_TRUE(ui.find("badge:2 sources").has_value());
  EXPECT_TRUE(ui.find("badge:Episode 4").has_value());
  EXPECT_TRUE(ui.find("badge:Judas").has_value());
  ui.click("Stream", frame);
  ASSERT_TRUE(got.has_value());
  app.route_page_action(std::move(*got), ui::Page::of(ui::Page::Kind::Player));
  // The release group of the chosen source is remembered and the position kept for its start.
  EXPECT_EQ(app.pending_resume, 500.0);
  EXPECT_TRUE(app.config.series_prefs.count(3) != 0);
}

}  // namespace
}  // namespace app_test
