// The Settings and Player pages drawn headless from the application object: what they read, and
// their actions reaching the application.

#include "app/settings_player_pages.hpp"
#include "app_fakes.hpp"
#include "support/files.hpp"
#include "support/ui_harness.hpp"

#include <fstream>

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

TorrentSource magnet_source(std::string title, char hash_digit) {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = "magnet:?xt=urn:btih:" + std::string(40, hash_digit);
  return s;
}

// Episode 2 of show 7 found with `sources`, the first launched and started at a loopback address.
void play_first_of(Rig& rig, std::vector<TorrentSource> sources) {
  App& app = *rig.app;
  const std::string title = sources.front().title;
  app.find_episode_sources(show(7), 2, false, false, std::nullopt);
  rig.send(msg::SourcesFound{std::move(sources), app.playback_generation, 2, false});
  rig.frame();
  app.launch_playback(0, false);
  rig.send(msg::PlaybackStarted{"http://127.0.0.1:9/stream", title, app.playback_generation, 0, true, false});
  rig.frame();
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

// The configuration folder's badge counts the shader files mpv loads: those directly in its
// "shaders" folder, in any letter case, not those in folders below it.
TEST(SettingsPlayerPages, TheMpvFolderBadgeCountsTheShadersMpvLoads) {
  Rig rig;
  App& app = *rig.app;
  test_support::TempDir dir{"velmora-mpv-cfg"};
  std::filesystem::create_directories(dir.path / "shaders" / "older");
  for (const char* f : {"shaders/a.glsl", "shaders/B.GLSL", "shaders/notes.txt", "shaders/older/c.glsl"}) {
    std::ofstream(dir.path / f) << "x";
  }
  app.config.mpv_config_dir = dir.path.string();
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 3200);
  auto frame = [&] { (void)draw_page(pages, ui::Page::Kind::Settings, rig.runtime->clock().now()); };
  ui.frame(frame);
  ui.frame(frame);
  EXPECT_TRUE(ui.find("badge:Anime4K Shaders: " + dir.path.string() + " (2 .glsl)").has_value());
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


// The page marks the source and shows the figures that play: after a failover neither the left
// source's figures (a poll of the old launch arriving late included) nor, while the offline copy
// plays, the batch it was kept from.
TEST(SettingsPlayerPages, PlayerPageShowsTheSourceAndFiguresThatPlay) {
  Rig rig;
  App& app = *rig.app;
  TorrentSource batch = magnet_source("[V] Show (01-02) [1080p]", 'a');
  batch.seeders = 3;
  TorrentSource single = batch;
  single.title = "[V] Show - 02 [1080p]";
  single.magnet = magnet_source("", 'b').magnet;
  play_first_of(rig, {single, batch});
  auto tick = [&](uint64_t generation, double mbps, uint32_t peers) {
    msg::PlayerStatus t;
    t.generation = generation;
    t.connected = t.loaded = true;
    t.paused = false;
    t.stats = StreamStats{};
    t.stats->download_mbps = mbps;
    t.stats->peers = peers;
    t.stats->progress_percent = 29.7;
    rig.send(t);
    rig.frame();
  };
  tick(app.playback_generation, 0.0, 0);

  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 2400);
  auto frame = [&] { (void)draw_page(pages, ui::Page::Kind::Player, rig.runtime->clock().now()); };
  // The row whose button says "Playing": the rows' buttons top to bottom are in list order.
  auto playing_row = [&]() -> std::optional<size_t> {
    ui.frame(frame);
    std::vector<std::pair<float, bool>> buttons;
    for (const auto& it : ui.items())
      if (it.label == "Playing" || it.label == "Stream") buttons.emplace_back(it.min.y, it.label == "Playing");
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(buttons.size(), app.player.sources.size());
    for (size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i].second) return i;
    return std::nullopt;
  };
  EXPECT_EQ(playing_row(), 0u);
  EXPECT_TRUE(ui.find("badge:0.00 MB/s").has_value()) << "the stalled source's own figures";

  // The failover launches the batch; a poll of the left source reports after it.
  const uint64_t left = app.playback_generation;
  app.launch_playback(1, false);
  rig.frame();
  tick(left, 0.0, 0);
  EXPECT_EQ(playing_row(), 1u);
  EXPECT_FALSE(ui.find("badge:0.00 MB/s").has_value()) << "the left source's figures shown for the new one";
  tick(app.playback_generation, 2.0, 5);
  ui.frame(frame);
  EXPECT_TRUE(ui.find("badge:2.10 MB/s").has_value());
  EXPECT_TRUE(ui.find("badge:5 peers (0 seeds)").has_value());

  // The offline copy plays in mpv.
  app.open_local_video("/offline/Show - 02.mkv", "Show", show(7), 2);
  rig.frame();
  EXPECT_EQ(playing_row(), std::nullopt) << "the batch is marked while the offline copy plays";
  EXPECT_FALSE(ui.find("badge:2.10 MB/s").has_value());
  ui.frame(frame);
  EXPECT_TRUE(ui.find("badge:Direct Stream: /offline/Show - 02.mkv").has_value()) << "the playing file is named";
}

// The duration shows once the player reports the stream; once mpv has closed (and its streams were
// stopped) no source plays and the dead address is gone; relaunching the source marks it again.
TEST(SettingsPlayerPages, AfterMpvClosedNoSourcePlays) {
  Rig rig;
  App& app = *rig.app;
  play_first_of(rig, {magnet_source("[V] Show - 02 [1080p]", 'b')});
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 2400);
  auto frame = [&] { (void)draw_page(pages, ui::Page::Kind::Player, rig.runtime->clock().now()); };
  ui.frame(frame);
  EXPECT_TRUE(ui.find("Playing").has_value());
  EXPECT_TRUE(ui.find("badge:Direct Stream: http://127.0.0.1:9/stream").has_value());
  EXPECT_TRUE(ui.find("player_time:00:00 / 00:00").has_value()) << "no duration before the player reports one";
  msg::PlayerStatus status;
  status.generation = app.playback_generation;
  status.connected = status.loaded = true;
  status.position = 0;
  status.duration = 1500;
  rig.send(status);
  rig.frame();
  ui.frame(frame);
  EXPECT_TRUE(ui.find("player_time:00:00 / 25:00").has_value());

  rig.send(msg::PlayerExited{app.player_epoch->load()});
  rig.frame();
  ui.frame(frame);
  EXPECT_FALSE(ui.find("Playing").has_value());
  EXPECT_TRUE(ui.find("Stream").has_value());
  EXPECT_FALSE(ui.find("badge:Direct Stream: http://127.0.0.1:9/stream").has_value());
  EXPECT_TRUE(ui.find("player_time:00:00 / 25:00").has_value()) << "the reported duration stays";

  app.reopen_in_mpv();
  rig.frame();
  ui.frame(frame);
  EXPECT_TRUE(ui.find("Playing").has_value());
}

// With the built-in player, the video area turns its waiting dots while an episode's sources are
// sought and stops them once the search found none: nothing is under way any more.
TEST(SettingsPlayerPages, TheVideoAreaWaitsOnlyWhileAnEpisodeIsPrepared) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = true;
  app.find_episode_sources(show(7), 3, true, false, std::nullopt);
  rig.settle();
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 2400);
  auto frame = [&] { (void)draw_page(pages, ui::Page::Kind::Player, rig.runtime->clock().now()); };
  ui.frame(frame);
  EXPECT_TRUE(ui.find("waiting-dots").has_value()) << "searching";
  // Under the dots the playback status, not the status line.
  app.status_text = "Copied magnet / stream URL to clipboard";
  ui.frame(frame);
  EXPECT_TRUE(ui.find(app.player.subtitle).has_value()) << app.player.subtitle;
  rig.send(msg::SourcesFound{{}, app.playback_generation, 3, true});
  rig.frame();
  ui.frame(frame);
  EXPECT_TRUE(ui.find("No sources found for Episode 3.").has_value());
  EXPECT_FALSE(ui.find("waiting-dots").has_value()) << "nothing is prepared";
}

// The page looks at the built-in player's session once a frame: that and the overlay's draw are
// its only holds of the player's lock.
TEST(SettingsPlayerPages, ThePlayerPageHoldsTheBuiltinLockTwiceAtMost) {
  Rig rig;
  App& app = *rig.app;
  rig.player->builtin = true;
  rig.player->builtin_session = true;
  SettingsPlayerPages pages(app);
  HeadlessUi ui(1280, 2400);
  auto frame = [&] { (void)draw_page(pages, ui::Page::Kind::Player, rig.runtime->clock().now()); };
  ui.frame(frame);
  rig.player->session_reads = rig.player->surface_draws = 0;
  ui.frame(frame);
  EXPECT_EQ(rig.player->surface_draws, 1);
  EXPECT_EQ(rig.player->session_reads, 1);
}

// With the built-in player and nothing open nor prepared, no area is drawn but its 12 points of
// space stay above the page; with mpv there is neither.
TEST(SettingsPlayerPages, TheIdleBuiltinPlayerPageKeepsTheAreasSpace) {
  auto top_of_page = [](bool builtin) {
    Rig rig;
    rig.player->builtin = builtin;
    SettingsPlayerPages pages(*rig.app);
    HeadlessUi ui(1280, 2400);
    auto frame = [&] { (void)draw_page(pages, ui::Page::Kind::Player, rig.runtime->clock().now()); };
    ui.frame(frame);
    ui.frame(frame);
    EXPECT_FALSE(ui.find("player_video_area").has_value());
    float top = FLT_MAX;
    for (const auto& it : ui.items()) top = std::min(top, it.min.y);
    // The gap as the area leaves it below itself: 12 points and the page's spacing.
    return std::pair(top, ui::pt(12) + ImGui::GetStyle().ItemSpacing.y);
  };
  const auto [mpv, gap] = top_of_page(false);
  EXPECT_NEAR(top_of_page(true).first - mpv, gap, 0.5f);
}

}  // namespace
}  // namespace app_test
