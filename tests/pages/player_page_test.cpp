// The Player page: the source filter, the small label rules, and the seek bar and the episode deck
// driven headless through the item probe.

#include "torrent/provider/title_match.hpp"
#include "ui/app_rules.hpp"
#include "ui/pages/player_page_view.hpp"
#include "ui/widget_memory.hpp"

#include "page_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>

namespace velmora_anime::ui {
namespace {

using testing::HeadlessUi;
using testing::click_for;
using testing::in_window;
using Row = torrent::provider::SourceRow;

// Covers the Player page from its pure rules up to whole frames. The first tests call the source
// filter and label helpers directly; the later ones put inputs in a Rig, draw player_page
// headless, find items by their probe labels and check the action a click returned. The page
// reports a wish as an action and the Rig never applies it, so its inputs change only where a test
// sets them. Layout tests draw two frames before measuring and use the seek bar's edges as the
// reference for the card.
TorrentSource source(std::string title, std::string magnet, std::optional<std::string> quality = std::nullopt) {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = std::move(magnet);
  s.quality = std::move(quality);
  s.size = "1.4 GiB";
  return s;
}

TEST(PlayerSources, ChipsAndTextFilter) {
  // The first two sources name one resolution in the title and the other in the quality field,
  // which is why both the 1080p and the 720p chip keep both of them. The third link starts with
  // blanks and the fourth is a plain mkv, yet both count as Direct HLS.
  const std::vector<TorrentSource> sources = {
      source("[SubsPlease] Show - 01 (1080p)", "magnet:?xt=1", "720p"),
      source("[Judas] Show - 01 (720p) Dual", "magnet:?xt=2", "1080p"),
      source("Show 01 HLS", "  https://cdn.example/ep1.m3u8"),
      source("Show 01 file", "http://127.0.0.1/ep1.mkv"),
  };
  // Row i describes source i, so the two lists must keep the same order and length.
  const std::vector<Row> rows = {
      {"[subsplease] show - 01 (1080p)", "Japanese (Sub)", "0 seeds", "SubsPlease", false, true, true},
      {"[judas] show - 01 (720p) dual", "Dual Audio", "3 seeds", "Judas", true, true, true},
      {"show 01 hls", "English (Dub)", "0 seeds", std::nullopt, false, false, false},
      {"show 01 file", "English (Dub)", "0 seeds", std::nullopt, false, false, false},
  };
  struct Case {
    std::string chip, text;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"All", "", {0, 1, 2, 3}},
      {"", "", {0, 1, 2, 3}},  // an unknown chip filters nothing
      {"1080p", "", {0, 1}},
      {"720p", "", {0, 1}},
      {"Dual Audio", "", {1}},
      {"Direct HLS", "", {2, 3}},
      {"All", "subsplease", {0}},
      {"All", "english", {}},  // the language is never searched
      {"Direct HLS", "file", {3}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> kept;
    // The position is the index in the full source list, not the place among the rows kept.
    for (const ShownSource& s : source_filter_chip(sources, rows, c.chip, c.text)) kept.push_back(s.position);
    EXPECT_EQ(kept, c.want) << "'" << c.chip << "' '" << c.text << "'";
  }
}

TEST(PlayerRules, LabelsAndEnabling) {
  // The long title is cut to 17 characters plus an ellipsis. A title of blanks counts as missing,
  // and with no language either the label falls back to the track number.
  EXPECT_EQ(track_label({"audio", "jpn", "Japanese 5.1 Surround Mix Final", 2, false}), "#2 [jpn] Japanese 5.1 Surr\u2026");
  EXPECT_EQ(track_label({"sub", std::nullopt, "   ", 4, false}), "Track #4");
  EXPECT_EQ(track_label({"sub", "eng", std::nullopt, 3, false}), "#3 [eng]");
  EXPECT_EQ(track_label({"sub", std::nullopt, "Signs & Songs", 5, false}), "#5 Signs & Songs");
  // A delay that rounds to zero must show no sign; plain one-decimal formatting would print -0.04
  // as -0.0.
  for (auto [d, want] : {std::pair{0.04, "0.0s"}, {-0.04, "0.0s"}, {1.5, "+1.5s"}, {-1.5, "-1.5s"}}) {
    EXPECT_EQ(sub_delay_label(d), want) << d;
  }
  // Seconds are rounded up and never go below 1, so 1.2 gives 2 while 0.2 and -3 both give 1.
  for (auto [s, want] : {std::pair{0.0f, 1u}, {-3.0f, 1u}, {0.2f, 1u}, {1.2f, 2u}, {9.0f, 9u}}) {
    EXPECT_EQ(up_next_seconds(s), want) << s;
  }
  // The expected text fits an input in MiB/s shown in decimal megabytes: 1048576 bytes are
  // 1.048576 MB.
  EXPECT_EQ(download_rate_text(1.0), "1.05 MB/s");
  Anime a;
  a.episodes = 12;
  EXPECT_FALSE(next_episode_enabled(&a, 12));
  EXPECT_TRUE(next_episode_enabled(&a, 11));
  // A count of 0 is treated like an unset one: the length is unknown, so no episode is the last.
  // Without a show there is no next episode at all.
  a.episodes = 0;
  EXPECT_TRUE(next_episode_enabled(&a, 12));
  a.episodes.reset();
  EXPECT_TRUE(next_episode_enabled(&a, 500));
  EXPECT_FALSE(next_episode_enabled(nullptr, 1));
  // The segments overlap from 150 to 200. At 160 the one listed first wins, and at 250 only the
  // second still applies.
  const std::vector<SegmentView> segs = {{100, 200, 1}, {150, 300, 2}};
  EXPECT_EQ(current_segment(segs, 160), 0u);
  EXPECT_EQ(current_segment(segs, 250), 1u);
  EXPECT_EQ(current_segment(segs, 99), std::nullopt);
}

// Inputs for a 12-episode show at episode length 1440 seconds, playing at 100. in.anime points at
// the Rig's own member, so a copied Rig would still point into the one it was copied from; change
// anime in place instead.
struct Rig {
  PlayerPageInputs in;
  SourceFilter filter;
  Anime anime;
  Rig() {
    anime.id = 7;
    anime.title.english = "Frieren";
    anime.episodes = 12;
    in.anime = &anime;
    in.title = "Frieren";
    in.duration = 1440;
    in.position = 100;
  }
  // The returned callable keeps a pointer to this Rig and reads the inputs afresh on each frame.
  // It must not outlive the Rig, and a test may change in or filter between two frames.
  auto draw(float w = 1200) {
    return [this, w] { return in_window(w, 2000, [&] { return player_page(in, filter); }); };
  }
};

// Uses EXPECT because googletest's ASSERT macros only work in functions returning void. After a
// failure it returns -1, a position that matches none of the expected ones.
double seek_of(const std::optional<PlayerPageAction>& a) {
  EXPECT_TRUE(a.has_value());
  if (!a) return -1;
  auto* s = std::get_if<PlayerPageAction::SeekTo>(&a->value);
  EXPECT_NE(s, nullptr);
  return s ? s->seconds : -1;
}

TEST(PlayerSeekBar, ClickAndDrag) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  auto draw = r.draw();
  ui.frame(draw);
  ui.frame(draw);
  auto bar = ui.find("player_seek_bar");
  ASSERT_TRUE(bar.has_value());
  ImGuiIO& io = ImGui::GetIO();
  const float y = bar->center().y;
  const float x0 = bar->min.x;
  const float w = bar->max.x - bar->min.x;
  // Keeps the last action of any frame, since the frames after the one that seeks may return
  // nothing and would otherwise hide it.
  std::optional<PlayerPageAction> got;
  auto frame = [&] {
    if (auto a = draw()) got = a;
  };

  // A click at a quarter of the width.
  io.MousePos = ImVec2(x0 + w * 0.25f, y);
  // The pointer rests on the bar for a frame before the press, and press and release each get
  // their own frame. Dear ImGui compares the button state between frames, so a press and release
  // inside one frame would go unseen.
  ui.frame(frame);
  io.MouseDown[0] = true;
  ui.frame(frame);
  io.MouseDown[0] = false;
  ui.frame(frame);
  // A quarter of 1440 seconds is 360.
  EXPECT_NEAR(seek_of(got), 360.0, 0.5);

  // A drag: the stored value follows the pointer, nothing seeks until the release.
  got.reset();
  io.MousePos = ImVec2(x0 + w * 0.5f, y);
  ui.frame(frame);
  io.MouseDown[0] = true;
  ui.frame(frame);
  // The last step lies left of the bar, so the stored value must stop at 0 instead of going to
  // -432.
  for (float f : {0.4f, 0.2f, -0.3f}) {
    io.MousePos = ImVec2(x0 + w * f, y);
    ui.frame(frame);
  }
  ui.frame(frame);  // the labels read the value the last frame stored
  EXPECT_FALSE(got.has_value());
  // A stored 0.0 differs from no stored value: the drag is still on and points at the very start.
  EXPECT_EQ(memory_get<double>(memory_id("player_scrub_drag")), 0.0);
  // The time labels show the dragged position, not the playing one.
  EXPECT_TRUE(ui.find("player_time:00:00 / 24:00").has_value());
  io.MouseDown[0] = false;
  ui.frame(frame);
  EXPECT_EQ(seek_of(got), 0.0);
  ui.frame(frame);
  // The release must clear the stored value, because the time labels prefer it to the playing
  // position.
  EXPECT_FALSE(memory_get<double>(memory_id("player_scrub_drag")).has_value());

  // Released beyond the right end: the whole duration.
  got.reset();
  io.MousePos = ImVec2(x0 + w * 0.5f, y);
  io.MouseDown[0] = true;
  ui.frame(frame);
  // The pointer may leave the bar while the button is held; 1.5 widths would be 2160 seconds, and
  // the seek is held to 1440.
  io.MousePos = ImVec2(x0 + w * 1.5f, y);
  ui.frame(frame);
  ui.frame(frame);
  io.MouseDown[0] = false;
  ui.frame(frame);
  EXPECT_EQ(seek_of(got), 1440.0);

  // A drag that loses the pointer drops its value, so the release seeks nowhere.
  got.reset();
  io.MousePos = ImVec2(x0 + w * 0.5f, y);
  io.MouseDown[0] = true;
  ui.frame(frame);
  io.MousePos = ImVec2(x0 + w * 0.3f, y);
  ui.frame(frame);
  ui.frame(frame);
  // Dear ImGui uses -FLT_MAX for a mouse position that is not available. It arrives while the
  // button is still down, so the drag has to end here and not at the release.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  ui.frame(frame);
  EXPECT_FALSE(memory_get<double>(memory_id("player_scrub_drag")).has_value());
  io.MouseDown[0] = false;
  ui.frame(frame);
  EXPECT_FALSE(got.has_value());
}

// On a narrow page the track row wraps before a combo or button that would pass the card's edge.
TEST(PlayerTracks, TheRowWrapsInsideTheCard) {
  // One audio and one subtitle track, so that both track combos are drawn beside the delay
  // buttons.
  std::vector<MpvTrack> tracks(2);
  tracks[0].kind = "audio";
  tracks[0].id = 1;
  tracks[0].lang = "jpn";
  tracks[1].kind = "sub";
  tracks[1].id = 2;
  tracks[1].lang = "eng";
  for (float w : {340.0f, 400.0f, 560.0f, 800.0f}) {
    HeadlessUi ui(1400, 2400);
    Rig r;
    r.in.tracks = tracks;
    auto draw = r.draw(w);
    ui.frame(draw);
    ui.frame(draw);
    auto bar = ui.find("player_seek_bar");
    ASSERT_TRUE(bar.has_value());
    for (const char* item : {"mpv_audio_track", "mpv_sub_track", "-0.5s", "+0.5s"}) {
      auto it = ui.find(item);
      ASSERT_TRUE(it.has_value()) << item << " at " << w;
      // The seek bar's right end marks the limit, with half a unit of slack for rounding.
      EXPECT_LE(it->max.x, bar->max.x + 0.5f) << item << " at " << w;
    }
  }
}

TEST(PlayerTracks, SubDelayKeepsItsGapWithoutTracks) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  r.in.connected = true;  // the row shows for a connected player even without tracks
  auto draw = r.draw();
  ui.frame(draw);
  ui.frame(draw);
  auto bar = ui.find("player_seek_bar");
  auto caption = ui.find("text:Sub Delay:");
  ASSERT_TRUE(bar && caption);
  // With no track combos before it, the caption must still start 12 points in from the bar's left
  // end.
  EXPECT_NEAR(caption->min.x - bar->min.x, pt(12), 0.5f);
}

TEST(PlayerSeekBar, BufferAndHoverLabel) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  const std::vector<SegmentView> segs = {{300, 420, 0}};
  r.in.segments = segs;
  auto draw = r.draw();
  // The buffered stretch is left out at 0.4 and painted at 0.6, so the smallest amounts draw
  // nothing.
  for (auto [percent, painted] : {std::pair{0.4, false}, std::pair{0.6, true}}) {
    r.in.stats = StreamStatsView{};
    r.in.stats->buffer_percent = percent;
    ui.frame(draw);
    EXPECT_EQ(ui.find("player_seek_buffer").has_value(), painted) << percent;
  }
  auto bar = ui.find("player_seek_bar");
  ASSERT_TRUE(bar.has_value());
  // A quarter of 1440 seconds is 06:00, inside the segment from 300 to 420, so the hover label
  // adds that segment's name.
  ImGui::GetIO().MousePos = ImVec2(bar->min.x + (bar->max.x - bar->min.x) * 0.25f, bar->center().y);
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("player_seek_hover:06:00 \u2022 OP").has_value());
  // Hovering leaves the time label at the playing position: 100 seconds is 01:40.
  EXPECT_TRUE(ui.find("player_time:01:40 / 24:00").has_value());
  ui.move_pointer_away();
}

TEST(PlayerSeekBar, NoLengthNeverSeeks) {
  HeadlessUi ui(1200, 2000);
  // A duration of 1 counts as no length just like 0, so a full click on the bar yields no action.
  for (double duration : {0.0, 1.0}) {
    Rig r;
    r.in.duration = duration;
    auto got = click_for<PlayerPageAction>(ui, "player_seek_bar", r.draw());
    EXPECT_FALSE(got.has_value()) << duration;
  }
}

TEST(PlayerDeck, EpisodeButtonsFollowTheEpisode) {
  HeadlessUi ui(1200, 2000);
  struct Case {
    uint32_t episode;
    std::optional<uint32_t> count;
    const char* label;
    bool fires;
  };
  // The first episode has no previous one and episode 12 of 12 has no next one. With a count of 0
  // or none, Next Ep still works at 12.
  for (const Case& c : {Case{1, 12, "Prev Ep", false}, Case{2, 12, "Prev Ep", true}, Case{12, 12, "Next Ep", false},
                        Case{12, 0, "Next Ep", true}, Case{12, std::nullopt, "Next Ep", true}}) {
    Rig r;
    r.in.episode = c.episode;
    // This reaches the page because in.anime points at r.anime.
    r.anime.episodes = c.count;
    auto got = click_for<PlayerPageAction>(ui, c.label, r.draw());
    EXPECT_EQ(got.has_value(), c.fires) << c.label << " at " << c.episode;
  }
  Rig r;
  auto keep = click_for<PlayerPageAction>(ui, "Keep Offline", r.draw());
  EXPECT_FALSE(keep.has_value());  // no stream yet
  r.in.stream_url = "http://127.0.0.1:9/stream";
  keep = click_for<PlayerPageAction>(ui, "Keep Offline", r.draw());
  ASSERT_TRUE(keep.has_value());
  EXPECT_TRUE(std::holds_alternative<PlayerPageAction::KeepOffline>(keep->value));
}

TEST(PlayerDeck, ChoosingTheCurrentPresetYieldsNothing) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  r.in.language_preset = "Japanese (Sub)";
  auto draw = r.draw();
  // A frame is drawn first so the combo can be found, then one click opens it and a second picks
  // the item, whose probe label is the combo's name, a colon and the item's text. Any action from
  // the opening click is dropped.
  auto open_and_pick = [&](const std::string& item) {
    ui.frame(draw);
    ui.click("player_quick_lang", draw);
    return click_for<PlayerPageAction>(ui, "player_quick_lang:" + item, draw);
  };
  EXPECT_FALSE(open_and_pick("Japanese (Sub)").has_value());
  auto got = open_and_pick("English (Dub)");
  ASSERT_TRUE(got.has_value());
  // The Rig still holds Japanese (Sub) after the first pick, so this one is a real change.
  EXPECT_EQ(std::get<PlayerPageAction::TrackLangChanged>(got->value).language, "English (Dub)");
}

TEST(PlayerDeck, SpeedAndSleepYieldOnlyAChange) {
  using A = PlayerPageAction;
  HeadlessUi ui(1200, 2000);
  // timer is the current setting: unset for off, 0 for the end of the episode, otherwise the
  // minutes chosen. An empty want means the pick must yield nothing.
  struct Case {
    double speed;
    std::optional<uint32_t> timer;
    std::optional<std::string> label;
    std::string combo, item;
    std::optional<A> want;
  };
  const Case cases[] = {
      {1.0, {}, {}, "player_speed_combo", "1.00x", {}},
      {1.0, {}, {}, "player_speed_combo", "1.50x", A{A::SetSpeed{1.5}}},
      {1.0, {}, {}, "player_sleep_timer_combo", "Sleep: Off", {}},
      {1.0, {}, {}, "player_sleep_timer_combo", "In 15 min", A{A::SleepTimer{1, 15}}},
      {1.0, 15u, "Sleep: 12m", "player_sleep_timer_combo", "In 15 min", {}},  // the running timer is kept
      {1.0, 15u, "Sleep: 12m", "player_sleep_timer_combo", "Sleep: Off", A{A::SleepTimer{0, 0}}},
      {1.0, 0u, "Sleep: End of Ep", "player_sleep_timer_combo", "End of Episode", {}},
      {1.0, 0u, "Sleep: End of Ep", "player_sleep_timer_combo", "In 30 min", A{A::SleepTimer{1, 30}}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.in.speed = c.speed;
    r.in.sleep_timer = c.timer;
    r.in.sleep_label = c.label;
    auto draw = r.draw();
    ui.frame(draw);
    ui.click(c.combo, draw);
    auto got = click_for<PlayerPageAction>(ui, c.combo + ":" + c.item, draw);
    SCOPED_TRACE(c.item);
    // Past this check got and want are both set or both empty. The empty pair leaves by the
    // continue below, which makes reading want afterwards valid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    if (auto* want = std::get_if<A::SetSpeed>(&c.want->value)) {
      EXPECT_EQ(std::get<A::SetSpeed>(got->value).speed, want->speed);
    } else {
      const auto& w = std::get<A::SleepTimer>(c.want->value);
      const auto& g = std::get<A::SleepTimer>(got->value);
      EXPECT_EQ(g.kind, w.kind);
      EXPECT_EQ(g.minutes, w.minutes);
    }
  }
}

TEST(PlayerDeck, PlayAndSeeksActOnlyOnSomethingOpen) {
  HeadlessUi ui(1200, 2000);
  for (bool open : {false, true}) {
    Rig r;
    // This flag alone decides: the same three buttons are clicked with it off and on, and nothing
    // else in the Rig changes.
    r.in.transport_enabled = open;
    for (const char* button : {"Play", "-10s", "+85s"}) {
      auto got = click_for<PlayerPageAction>(ui, button, r.draw());
      EXPECT_EQ(got.has_value(), open) << button;
    }
  }
}

// The deck wraps inside the playback card at every width: no control is cut off at its edge.
// Wide, the quick combos follow the deck's buttons on their line with 4 points more than the row's gap.
TEST(PlayerDeck, TheQuickCombosKeepTheirSpaceAfterTheButtons) {
  HeadlessUi ui(1400, 2400);
  Rig r;
  auto draw = r.draw(1200);
  ui.frame(draw);
  ui.frame(draw);
  auto keep = ui.find("Keep Offline");
  auto audio = ui.find("text:Audio:");
  auto lang = ui.find("player_quick_lang");
  auto a4k = ui.find("text:Anime4K:");
  ASSERT_TRUE(keep && audio && lang && a4k);
  // The caption's top lies above the button's bottom, so the two share a line; their exact tops
  // may differ because their heights do.
  EXPECT_LT(audio->min.y, keep->max.y) << "one line";
  // The row's gap of 6 points plus the extra 4 makes 10.
  EXPECT_NEAR(audio->min.x - keep->max.x, pt(6 + 4), 0.5f);
  // Between the language combo and the next caption the distance is 4 points in all.
  EXPECT_NEAR(a4k->min.x - lang->max.x, pt(4), 0.5f);
}

TEST(PlayerDeck, EveryControlStaysInsideTheCard) {
  // 559 and 560 stand next to each other to catch a layout that changes at that width.
  for (float w : {340.0f, 480.0f, 559.0f, 560.0f, 640.0f, 760.0f, 1200.0f}) {
    HeadlessUi ui(1400, 2400);
    Rig r;
    auto draw = r.draw(w);
    ui.frame(draw);
    ui.frame(draw);
    auto bar = ui.find("player_seek_bar");
    ASSERT_TRUE(bar.has_value());
    for (const char* item : {"Play", "+85s", "Mute", "player_volume", "player_speed_combo", "player_sleep_timer_combo",
                             "On Top", "Fullscreen (F)"}) {
      auto it = ui.find(item);
      ASSERT_TRUE(it.has_value()) << item << " at " << w;
      // Only right edges are compared, so a control that wraps to a lower line passes.
      EXPECT_LE(it->max.x, bar->max.x + 0.5f) << item << " at " << w;
    }
  }
}

TEST(PlayerPrompts, UpNextFrameIsOutlinedInTheRoseOfTheSelectedRows) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  // The 9.5 seconds left are rounded up, so the text to look for says 10s.
  r.in.up_next = std::pair{uint32_t{2}, 9.5f};
  auto draw = r.draw();
  ui.frame(draw);
  ui.frame(draw);
  auto text = ui.find("text:Up Next: Episode 2 in 10s");
  auto bar = ui.find("player_seek_bar");
  ASSERT_TRUE(text && bar);
  // The area reaches 1 unit past the bar on both sides and 12 points above and below the text, so
  // that it takes in the frame's outline and not just the words.
  auto colours = ui.colours_in(ImVec2(bar->min.x - 1, text->min.y - pt(12)), ImVec2(bar->max.x + 1, text->max.y + pt(12)));
  EXPECT_NE(std::find(colours.begin(), colours.end(), Rgba{244, 63, 94, 210}), colours.end());
}

TEST(PlayerPrompts, StartNextSeasonCarriesThePendingShow) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  Anime next;
  // The id differs from the playing show's 7, so the check at the end tells which of the two the
  // action carries.
  next.id = 8;
  next.title.english = "Frieren Season 2";
  r.in.next_season = &next;
  auto got = click_for<PlayerPageAction>(ui, "Start Ep 1", r.draw());
  ASSERT_TRUE(got.has_value());
  auto* start = std::get_if<PlayerPageAction::StartNextSeason>(&got->value);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->anime.id, 8u);
}

TEST(PlayerSources, RowsYieldTheirSourceAndTheCountCountsAll) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  const std::vector<TorrentSource> sources = {source("[A] Show 01 1080p", "magnet:?xt=a"),
                                              source("[B] Show 01 720p", "https://cdn.example/b.m3u8")};
  const std::vector<Row> rows = {{"[a] show 01 1080p", "Japanese (Sub)", "0 seeds", "A", false, true, false},
                                 {"[b] show 01 720p", "English (Dub)", "0 seeds", "B", false, false, true}};
  r.in.sources = sources;
  r.in.rows = rows;
  // The chip leaves only the second row on the page, so the Copy and Stream buttons found below
  // belong to it.
  r.filter.chip = "720p";
  auto draw = r.draw();
  auto got = click_for<PlayerPageAction>(ui, "Copy", draw);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<PlayerPageAction::CopyLink>(got->value).text, "https://cdn.example/b.m3u8");
  // The badge counts all sources, although the chip shows just one.
  EXPECT_TRUE(ui.find("badge:2 sources").has_value());
  EXPECT_FALSE(ui.find("badge:0 seeds").has_value());  // a direct source has no seeds badge
  got = click_for<PlayerPageAction>(ui, "Stream", draw);
  ASSERT_TRUE(got.has_value());
  // The index refers to the full list: the only visible row is still source 1.
  EXPECT_EQ(std::get<PlayerPageAction::SwitchSource>(got->value).index, 1u);
}

// The query and the rows' titles are lowered by one rule, so a title is found in any case and script.
TEST(PlayerSources, TheTextFilterMatchesTitlesInAnyCase) {
  HeadlessUi ui(1200, 2000);
  Rig r;
  const std::vector<TorrentSource> sources = {source("[Alpha] \u014Ckami Kakushi - 01", "magnet:?xt=a"),
                                              source("[Beta] \u0414\u0440\u0443\u0433\u043E\u0439 - 01", "magnet:?xt=b"),
                                              source("[Gamma] Plain - 01", "magnet:?xt=c")};
  // The rows come from the real tagging function instead of being written by hand, because its
  // lowering of titles must agree with what the filter does to the query.
  const std::vector<Row> rows = torrent::provider::source_quality_tag(sources);
  r.in.sources = sources;
  r.in.rows = rows;
  struct Case {
    std::string text;
    std::vector<std::string> shown;
  };
  // The first query has blanks around it that must not take part in the match. The last one occurs
  // in every title and keeps all three rows.
  const Case cases[] = {
      {" \u014CKAMI ", {"Alpha"}},                                       // ŌKAMI
      {"\u0434\u0440\u0443\u0433\u043E\u0439", {"Beta"}},           // другой
      {"\u0414\u0420\u0423\u0413\u041E\u0419", {"Beta"}},           // ДРУГОЙ
      {"- 01", {"Alpha", "Beta", "Gamma"}},
  };
  for (const Case& c : cases) {
    r.filter.text = c.text;
    auto draw = r.draw();
    ui.frame(draw);
    ui.frame(draw);
    // Each source has its own group, so the group badges tell which rows are on the page.
    for (const char* group : {"Alpha", "Beta", "Gamma"}) {
      const bool want = std::find(c.shown.begin(), c.shown.end(), group) != c.shown.end();
      EXPECT_EQ(ui.find(std::string("badge:") + group).has_value(), want) << "'" << c.text << "' " << group;
    }
  }
}

TEST(PlayerSources, TheTitleBlockStopsLeftOfTheRowsButtons) {
  // All the badges of one row. The long group name is there to use up the width, which leaves the
  // badges after it the most likely to reach the buttons.
  const std::vector<std::string> badges = {"P2P Torrent", "Japanese (Sub)", "1080p", "Some-Very-Long-Release-Group-Name Encodes-And-Remuxes",
                                           "1.4 GiB", "42 seeds"};
  for (const float w : {1200.0f, 700.0f}) {
    SCOPED_TRACE(w);
    HeadlessUi ui(1400, 2000);
    Rig r;
    std::vector<TorrentSource> sources = {
        source("[Some-Very-Long-Release-Group-Name Encodes-And-Remuxes] Sousou no Frieren - 01 (1080p) [Multi-Subs] [Dual Audio] [HEVC]",
               "magnet:?xt=a", "1080p")};
    sources[0].seeders = 42;
    const std::vector<Row> rows = {{"x", "Japanese (Sub)", "42 seeds", "Some-Very-Long-Release-Group-Name Encodes-And-Remuxes", false, true, false}};
    r.in.sources = sources;
    r.in.rows = rows;
    auto draw = r.draw(w);
    ui.frame(draw);
    ui.frame(draw);
    auto copy = ui.find("Copy");
    ASSERT_TRUE(copy.has_value());
    for (const std::string& b : badges) {
      auto it = ui.find("badge:" + b);
      ASSERT_TRUE(it.has_value()) << b;
      // Every badge has to end before Copy begins, at the wide and the narrow width alike.
      EXPECT_LT(it->max.x, copy->min.x) << b;
    }
  }
}

}  // namespace
}  // namespace velmora_anime::ui
