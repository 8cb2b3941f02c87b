// Remembered widget state: defaults of absent entries, limits, and when a memo computes again.

#include "support/ui_harness.hpp"
#include "ui/remembered_state.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::ui {
namespace {

// The defaults are read before the first set_card_width, because afterwards card_width returns the
// stored value.
TEST(RememberedState, CardSizeDefaultsAndLimits) {
  testing::HeadlessUi ui(1400, 880);
  EXPECT_EQ(card_width(), 178.0f);
  EXPECT_EQ(card_height(card_width()), 312.0f);
  // Widths are held to 110..260 when stored: 300 comes back as 260, 90 as 110, and 150 passes
  // unchanged.
  for (auto [in, stored] : {std::pair{300.0f, 260.0f}, {90.0f, 110.0f}, {150.0f, 150.0f}}) {
    set_card_width(in);
    EXPECT_EQ(card_width(), stored) << in;
  }
  // An id with nothing stored under it reads as a default-constructed state.
  EXPECT_EQ(carousel_nav_state(carousel_nav_id(7, "latest_updated")), CarouselNavState{});
}

TEST(RememberedState, TakenAndOnceEntries) {
  testing::HeadlessUi ui(1400, 880);
  EXPECT_FALSE(take_hovered_anime());
  Anime a;
  a.id = 9;
  note_hovered_anime(a);
  // Taking also empties the entry, so the same hover is handed out once and the next take finds
  // nothing.
  EXPECT_EQ(take_hovered_anime()->id, 9u);
  EXPECT_FALSE(take_hovered_anime());

  // The drawer scrolls once per opening.
  EXPECT_TRUE(drawer_scroll_once());
  EXPECT_FALSE(drawer_scroll_once());
  // Clearing the mark re-arms the scroll for the next opening.
  clear_drawer_scrolled();
  EXPECT_TRUE(drawer_scroll_once());
}

TEST(RememberedState, DescriptionsAreCleanedOncePerLength) {
  testing::HeadlessUi ui(1400, 880);
  Anime show;
  show.id = 3;
  // The key is computed while the show has no description, so it has to be taken before the text
  // is assigned below. The placeholder stays under this key and cannot hide the real synopsis when
  // that arrives.
  const ImGuiID bare = clean_description_id(show);
  EXPECT_EQ(cached_clean_description(bare, show), "No synopsis available.");
  show.description = "Elves <i>outlive</i> humans.";
  const ImGuiID arrived = clean_description_id(show);
  EXPECT_NE(arrived, bare);
  EXPECT_EQ(cached_clean_description(arrived, show), "Elves outlive humans.");
  // Same length, same key: the stored text is kept.
  show.description = "Dwarf <i>outlive</i> humans.";
  // Both texts are 28 characters long, so the key does not change and the earlier cleaned text is
  // returned.
  EXPECT_EQ(clean_description_id(show), arrived);
  EXPECT_EQ(cached_clean_description(arrived, show), "Elves outlive humans.");

  show.description = std::string(200, 'x');
  const std::string snip = cached_description_snippet(description_snippet_id(3), show);
  // The 200 characters are cut to 154 and an ellipsis is added.
  EXPECT_EQ(snip, std::string(154, 'x') + "…");
}

TEST(RememberedState, MpvProbesRunOncePerFieldText) {
  testing::HeadlessUi ui(1400, 880);
  std::vector<std::optional<std::string>> probed;
  FindMpvConfigDir find = [&](const std::optional<std::string>& key) -> std::optional<std::filesystem::path> {
    probed.push_back(key);
    if (!key) return std::nullopt;
    return std::filesystem::path(*key);
  };
  CountShaders count = [](const std::filesystem::path&) { return size_t{4}; };
  const ImGuiID id = memory_id(kMpvConfigDirId);
  // Only the latest key is remembered. The second "/cfg" reuses the first result, the empty field
  // probes with no key, the blank one counts as the same, and the return to "/cfg" probes again:
  // three probes for six calls.
  for (std::string_view field : {"/cfg", "/cfg", "", "  ", "/cfg", "/cfg"}) {
    auto dir = settings_cached_mpv_config_dir(id, field, find, count);
    EXPECT_EQ(mpv_config_dir_badge(dir), field == "/cfg" ? "Anime4K Shaders: /cfg (4 .glsl)" : "No mpv shaders dir detected");
  }
  EXPECT_EQ(probed, (std::vector<std::optional<std::string>>{"/cfg", std::nullopt, "/cfg"}));
  EXPECT_EQ(mpv_config_dir_badge(MpvShaderDir{"/c", 0}), "Config Dir: /c");

  int located = 0;
  LocateMpv locate = [&](const std::optional<std::string>& key) {
    ++located;
    return std::filesystem::path(key.value_or("/nonexistent/mpv"));
  };
  const ImGuiID bin = memory_id(kMpvBinaryId);
  // The flag beside the path is false for the nonexistent file and true for "/", which exists. The
  // empty and blank fields share one lookup, hence two in total.
  EXPECT_EQ(settings_cached_mpv_binary(bin, "", locate), std::make_pair(std::filesystem::path("/nonexistent/mpv"), false));
  EXPECT_EQ(settings_cached_mpv_binary(bin, " ", locate).second, false);
  EXPECT_EQ(settings_cached_mpv_binary(bin, "/", locate), std::make_pair(std::filesystem::path("/"), true));
  EXPECT_EQ(located, 2);
}

TEST(RememberedState, LogSnapshotIsSharedUntilTheCounterMoves) {
  testing::HeadlessUi ui(1400, 880);
  int taken = 0;
  auto snapshot = [&] {
    ++taken;
    return std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"line"});
  };
  const ImGuiID id = memory_id(kLogSnapshotId);
  // Holding the first snapshot keeps its address in use, so the pointer comparison after the
  // counter moves cannot match by chance.
  LogLines a = cached_log_snapshot(id, 1, snapshot);
  EXPECT_EQ(cached_log_snapshot(id, 1, snapshot).get(), a.get());
  EXPECT_NE(cached_log_snapshot(id, 2, snapshot).get(), a.get());
  EXPECT_EQ(taken, 2);
}

TEST(RememberedState, PlayerRepaintDelay) {
  struct Case {
    std::optional<double> delay;
    double predicted, want;
  };
  // A missing delay counts as 0.033 and the predicted time is added, giving 0.043 for 0.01. With
  // no prediction, 0.001 is raised to 0.002 and 0.2 lowered to 0.05; 0.02 with 0.08 gives 0.07,
  // not 0.10.
  for (const Case& c : {Case{std::nullopt, 0.0, 0.033}, Case{std::nullopt, 0.01, 0.043}, Case{0.001, 0.0, 0.002},
                        Case{0.2, 0.0, 0.05}, Case{0.02, 0.08, 0.07}}) {
    EXPECT_NEAR(player_repaint_after(c.delay, c.predicted), c.want, 1e-12) << c.delay.value_or(-1) << " " << c.predicted;
  }
}

TEST(RememberedState, SeekBarDrag) {
  testing::HeadlessUi ui(1400, 880);
  EXPECT_EQ(seek_bar_scrub(true, false, false, 1.5f, 100).shown, 100.0);  // limited to the end
  EXPECT_EQ(seek_bar_scrub(true, false, false, 0.25f, 100).shown, 25.0);
  // The release seeks to the position stored by the last drag step, 0.25 x 100 = 25, and ignores
  // its own 0.9.
  ScrubStep end = seek_bar_scrub(false, true, false, 0.9f, 100);
  EXPECT_EQ(end.seek_to, 25.0);
  EXPECT_FALSE(end.shown);
  EXPECT_FALSE(seek_bar_scrub(false, true, false, 0.9f, 100).seek_to);  // taken once
  // A value left over while no drag is in progress is dropped without a seek.
  memory_put(memory_id(kScrubDragId), 40.0);
  EXPECT_FALSE(seek_bar_scrub(false, false, false, 0, 100).seek_to);
  EXPECT_FALSE(memory_get<double>(memory_id(kScrubDragId)));
  // Stored anew because the call above removed it; the third flag alone must drop it too.
  memory_put(memory_id(kScrubDragId), 40.0);
  EXPECT_FALSE(seek_bar_scrub(false, false, true, 0, 100).seek_to);
  EXPECT_FALSE(memory_get<double>(memory_id(kScrubDragId)));
}

}  // namespace
}  // namespace velmora_anime::ui
