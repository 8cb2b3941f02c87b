// The Settings page: its layout metrics, the field rules, and the page drawn headless with the
// item probe (controls shown, widths, actions, the log console's snapshot).

#include "ui/pages/settings_page.hpp"
#include "ui/settings_cards.hpp"
#include "ui/widget_memory.hpp"

#include "page_harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace velmora_anime::ui {
namespace {

using testing::HeadlessUi;
using testing::click_for;
using testing::in_window;

// Tests the settings page from its parts up to the whole. The layout, field and log helpers are
// checked directly against tables of values; the rest draws the full page headless through a
// PageRig, finds items by label, clicks or types, and then looks at the config, the returned
// action or the callback counts. The rig's config and log persist between frames, so a test can
// change them, draw again and see how the page responds. Several tests draw twice, to show that a
// repeated frame does no extra work.
TEST(SettingsLayout, BreakpointWidthsAndCentring) {
  struct Case {
    float avail;
    SettingsLayout want;
  };
  // The column follows the available width up to 1000. Narrow content is 28 less than the column
  // (639 to 611) and wide content 40 less (640 to 600), but narrow content stops at 220, which at
  // 200 is wider than the column itself. The last two widths shrink to the content less 4 when it
  // is too small for them, so 272 gives 268.
  const Case cases[] = {
      {639, {true, 639, 611, 340, 420}},
      {640, {false, 640, 600, 240, 360}},
      {300, {true, 300, 272, 268, 268}},
      {200, {true, 200, 220, 216, 216}},
      {1600, {false, 1000, 960, 240, 360}},
  };
  for (const Case& c : cases) EXPECT_EQ(settings_layout(c.avail), c.want) << c.avail;
  // Exactly 1001 still gives no centring space. Above it the result is a whole number: 1401 leaves
  // 401 beside the 1000 column, and half of that, 200.5, comes out as 200.
  EXPECT_EQ(settings_centre_space(1001), std::nullopt);
  EXPECT_EQ(settings_centre_space(1001.5f), 0.0f);
  EXPECT_EQ(settings_centre_space(1401), 200.0f);
}

TEST(SettingsFields, OptionalTextsAndTheToken) {
  struct Case {
    std::string typed;
    std::optional<std::string> text, token;
  };
  // Blank input clears both fields. Otherwise the plain text keeps its surrounding whitespace,
  // while the token is trimmed.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"   \t", std::nullopt, std::nullopt},
      {" /opt/mpv ", " /opt/mpv ", "/opt/mpv"},
      {"tok\n", "tok\n", "tok"},
  };
  for (const Case& c : cases) {
    // Both start filled, so an empty result proves that the old value was cleared and not merely
    // never set.
    std::optional<std::string> text = "old";
    std::optional<std::string> token = "old";
    commit_optional_text(text, c.typed);
    commit_token(token, c.typed);
    EXPECT_EQ(text, c.text) << "'" << c.typed << "'";
    EXPECT_EQ(token, c.token) << "'" << c.typed << "'";
  }
  EXPECT_EQ(debrid_service_shown(""), "None");
  EXPECT_EQ(debrid_service_shown("TorBox"), "TorBox");
  EXPECT_EQ(player_backend_shown("mpv"), "External mpv");
  // The match is case-sensitive: any spelling other than "mpv" tried here falls to the built-in
  // player.
  EXPECT_EQ(player_backend_shown("MPV"), kBuiltinPlayerLabel);
}

TEST(SettingsLogs, LineColoursAndCopyText) {
  // ERROR wins over WARN even when it comes later in the line.
  EXPECT_EQ(log_line_color("12:00 WARN x ERROR y"), ERROR);
  EXPECT_EQ(log_line_color("12:00 WARN x"), WARN);
  EXPECT_EQ(log_line_color("12:00 INFO x"), TEXT_DIM);
  // With a colon straight after it, INFO is not taken as the level and the line gets the faint
  // colour.
  EXPECT_EQ(log_line_color("12:00 INFO: x"), TEXT_FAINT);
  EXPECT_EQ(join_log_lines({}), "");
  EXPECT_EQ(join_log_lines({"a", "b"}), "a\nb");
}

// The callbacks and the closure from draw() capture this, so a rig must stay where it was built
// and outlive its draws; a copy's callbacks would still work on the original.
struct PageRig {
  SettingsInputs in;
  AppConfig config;
  uint64_t generation = 1;
  // Counts the snapshots the page asks for, which shows whether an unchanged log is copied again.
  int copies = 0;
  std::vector<std::string> lines;
  std::vector<std::string> found_exe_for;

  PageRig() {
    in.track_codes = [](const AppConfig& c) { return std::pair<std::string, std::string>{c.preferred_language, "en"}; };
    // Records each lookup, so a test can tell how often and for which value the page searched.
    in.find_mpv_exe = [this](std::string_view c) {
      found_exe_for.emplace_back(c);
      return std::string("/nonexistent/mpv");
    };
    in.log.generation = [this] { return generation; };
    in.log.length = [this] { return lines.size(); };
    in.log.lines = [this] {
      ++copies;
      return std::make_shared<const std::vector<std::string>>(lines);
    };
    // Raising the generation along with the clear is what tells the page that its snapshot is
    // stale.
    in.log.clear = [this] {
      lines.clear();
      ++generation;
    };
  }
  auto draw(float w) {
    return [this, w] { return in_window(w, 4000, [&] { return settings_page(in, config); }); };
  }
};

// The action's kind, -1 for none. Out of line: g++ 12 misreads the inlined optional as uninitialised.
[[gnu::noinline]] int kind_of(const std::optional<SettingsAction>& a) { return a ? static_cast<int>(a->value) : -1; }

float width_of(const HeadlessUi& ui, std::string_view label) {
  auto it = ui.find(label);
  EXPECT_TRUE(it.has_value()) << label;
  // Divided by the zoom to compare with layout widths. A missing item gives 0, which would pass an
  // upper bound, but the check above has already failed the test by then.
  return it ? (it->max.x - it->min.x) / current_zoom() : 0;
}

TEST(SettingsPage, CustomLanguageFieldOnlyForTheExactChoiceAndAtMost300Wide) {
  HeadlessUi ui(1400, 4000);
  PageRig r;
  auto draw = r.draw(1400);
  // Differs from the real choice only in case, and must not bring up the keyword field.
  r.config.preferred_language = "other / custom";
  ui.frame(draw);
  EXPECT_FALSE(ui.find("custom_language").has_value());
  r.config.preferred_language = "Other / Custom";
  ui.frame(draw);
  EXPECT_LE(width_of(ui, "custom_language"), 300.5f);
  // An unlisted value stays as it is.
  r.config.preferred_quality = "1440p";
  ui.frame(draw);
  EXPECT_EQ(r.config.preferred_quality, "1440p");
}

TEST(SettingsPage, ChoicesAreStoredAsTheirText) {
  HeadlessUi ui(1400, 4000);
  PageRig r;
  auto draw = r.draw(1400);
  // The first frame gives the combo a position to click. List items carry the combo's label as a
  // prefix, such as "debrid_service:None".
  auto pick = [&](const char* combo, const std::string& item) {
    ui.frame(draw);
    ui.click(combo, draw);
    ui.frame(draw);  // the list settles where it opens
    ui.click(std::string(combo) + ":" + item, draw);
  };
  // An empty service shows as "None"; picking it stores the text.
  ASSERT_EQ(r.config.debrid_service, "");
  pick("debrid_service", "None");
  EXPECT_EQ(r.config.debrid_service, "None");
  // Picking "Other / Custom" shows the keyword field in the same frame; leaving it keeps the text.
  r.config.custom_language = "Arabic";
  pick("preferred_language", "Other / Custom");
  EXPECT_TRUE(ui.find("custom_language").has_value());
  pick("preferred_language", "English (Dub)");
  EXPECT_FALSE(ui.find("custom_language").has_value());
  // Hiding the keyword field must not erase what was typed in it.
  EXPECT_EQ(r.config.custom_language, "Arabic");
}

TEST(SettingsPage, ExplainedCombosFollowTheLayout) {
  HeadlessUi ui(1400, 4000);  // the zoom of a wide screen; the page gets `w`
  // The expected widths match the fourth value in the layout table: 240 when wide, 268 at 300.
  for (auto [w, want] : {std::pair{1400.0f, 240.0f}, std::pair{300.0f, 268.0f}}) {
    PageRig r;
    ui.frame(r.draw(w));
    for (const char* id : {"buffer_whole_episode", "player_backend", "anime4k_preset"}) {
      EXPECT_NEAR(width_of(ui, id), want, 0.5f) << id << " at " << w;
    }
  }
}

TEST(SettingsPage, ButtonsYieldTheirActions) {
  HeadlessUi ui(1400, 4000);
  PageRig r;
  auto draw = r.draw(1400);
  struct Case {
    const char* label;
    SettingsAction::Kind kind;
  };
  for (const Case& c : {Case{"Save & Apply Settings", SettingsAction::SaveApply},
                        Case{"Clear Cache", SettingsAction::ClearCache},
                        Case{"Clear Watch History", SettingsAction::ClearWatchHistory},
                        Case{"Open", SettingsAction::OpenFolder}, Case{"Test Key", SettingsAction::TestDebridKey},
                        Case{"Verify Token", SettingsAction::VerifyToken},
                        Case{"Sync Watchlist", SettingsAction::SyncWatchlist}}) {
    auto got = click_for<SettingsAction>(ui, c.label, draw);
    // A click that yields no action gives -1 and so fails here with the button's label.
    EXPECT_EQ(kind_of(got), static_cast<int>(c.kind)) << c.label;
  }
  // Set only after the loop, because the size becomes part of the label and "Clear Cache" alone
  // would no longer be the full text.
  r.in.cache_size_text = "1.2 GB";
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Clear Cache (1.2 GB)").has_value());
}

TEST(SettingsPage, TypedTokenIsTrimmedAndTheExecutableIsDetectedOncePerValue) {
  HeadlessUi ui(1400, 4000);
  PageRig r;
  auto draw = r.draw(1400);
  ui.frame(draw);
  ui.frame(draw);
  // Two frames but one lookup, and an empty path counts as a value to look up.
  EXPECT_EQ(r.found_exe_for, std::vector<std::string>{""});
  ui.click("anilist_token", draw);
  // ImGui queues the characters and hands them to the focused field in the following frames, so
  // the click has to come first.
  ImGui::GetIO().AddInputCharactersUTF8("  secret  ");
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(r.config.anilist_token, "secret");
  r.config.player_path = "/opt/mpv";
  ui.frame(draw);
  ui.frame(draw);
  // Changing the path causes exactly one more lookup over the next two frames.
  EXPECT_EQ(r.found_exe_for, (std::vector<std::string>{"", "/opt/mpv"}));
  EXPECT_TRUE(ui.find("badge:Using PATH: /nonexistent/mpv").has_value());
}

TEST(SettingsPage, LogConsoleCopiesTheBufferOnlyWhenItChanges) {
  HeadlessUi ui(1400, 4000);
  PageRig r;
  r.lines = {"12:00 INFO started", "12:01 ERROR broke"};
  auto draw = r.draw(1400);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("badge:2 lines").has_value());
  EXPECT_EQ(r.copies, 0);  // closed: nothing copied
  ui.click("Show Logs", draw);
  ui.frame(draw);
  ui.frame(draw);
  // Opening the console takes one snapshot, and the further frames reuse it.
  EXPECT_EQ(r.copies, 1);
  EXPECT_TRUE(ui.find("Hide Logs").has_value());
  r.lines.push_back("12:02 WARN slow");
  // The new line is announced through the generation, and two more frames add a single copy.
  ++r.generation;
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_EQ(r.copies, 2);
  ui.click("Clear", draw);
  ui.frame(draw);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(ui.find("badge:0 lines").has_value());
  // The clear took a fresh, empty copy in its own frame, and no more since.
  EXPECT_EQ(r.copies, 3);
}

// Wide, the console's buttons stand right to left from the section's edge: the toggle first, then
// "Clear", then "Copy All"; the box keeps its 260 pt with a single line in it.
TEST(SettingsPage, LogHeaderButtonsRunFromTheRightEdgeAndTheBoxKeepsItsHeight) {
  HeadlessUi ui(1400, 4000);
  PageRig r;
  r.lines = {"12:00 INFO started"};
  memory_put(memory_id("settings_debug_logs_open"), true);
  auto draw = r.draw(1400);
  ui.frame(draw);
  ui.frame(draw);
  const auto title = ui.find("text:Language, Audio & Dub Preferences");
  const auto hide = ui.find("Hide Logs"), clear = ui.find("Clear"), copy = ui.find("Copy All");
  const auto box = ui.find("settings_live_logs_scroll");
  ASSERT_TRUE(title && hide && clear && copy && box);
  // The title starts at the section's left edge, so adding the content width gives the right edge
  // that the toggle must meet.
  EXPECT_NEAR(hide->max.x, title->min.x + pt(settings_layout(1400).content_width), 1.0f);
  EXPECT_NEAR(clear->max.x + pt(6), hide->min.x, 1.0f);
  EXPECT_NEAR(copy->max.x + pt(6), clear->min.x, 1.0f);
  EXPECT_NEAR(hide->min.y, clear->min.y, 0.5f);
  EXPECT_NEAR(box->max.y - box->min.y, pt(260), 0.5f);
}

// Every text, control and badge stays inside its section's content width, at narrow and wide
// widths alike: captions, descriptions and hints wrap or are cut rather than run past the panel.
TEST(SettingsPage, EverythingStaysInsideTheContentWidth) {
  // The cards' own rectangles are left out of the check below, since they reach past the content
  // they hold.
  const std::set<std::string> cards(settings_card_ids().begin(), settings_card_ids().end());
  // 639 and 640 sit on either side of the layout's breakpoint.
  for (float w : {300.0f, 420.0f, 639.0f, 640.0f, 900.0f, 1400.0f}) {
    HeadlessUi ui(1400, 6000);
    PageRig r;
    // Brings up the keyword field so that it is measured too; the long name, folder and log line
    // below strain the wrapping and cutting.
    r.config.preferred_language = "Other / Custom";
    r.config.anilist_username = "a-rather-long-user-name";
    r.config.mpv_config_dir = "/home/someone/.config/mpv-with-a-long-folder-name/and-deeper";
    r.in.find_mpv_config_dir = [](std::string_view c) { return std::optional<std::filesystem::path>(c); };
    r.in.default_streams_dir = "/home/someone/.cache/velmora/streams";
    r.lines = {"12:00 INFO started",
               "12:01 WARN velmora_anime::torrent::engine: tracker announce failed for "
               "udp://tracker.example.invalid:6969/announce after three attempts, retrying in 1800 s"};
    memory_put(memory_id("settings_debug_logs_open"), true);
    auto draw = r.draw(w);
    ui.frame(draw);
    ui.frame(draw);
    const auto title = ui.find("text:Language, Audio & Dub Preferences");
    const auto first_card = ui.find("language_grid");
    ASSERT_TRUE(title && first_card);
    const SettingsLayout L = settings_layout(w);
    const float right = title->min.x + pt(L.content_width);
    // The header above the cards has the whole column.
    const float column_right = first_card->min.x + pt(L.column_width);
    for (const auto& it : ui.items()) {
      if (cards.count(it.label) != 0) continue;
      // An item that ends at or above the first card's top belongs to the header and may use the
      // whole column; anything lower must stay within the content width.
      EXPECT_LE(it.max.x, (it.max.y <= first_card->min.y ? column_right : right) + 0.5f)
          << "\"" << it.label << "\" at " << w;
    }
  }
}

}  // namespace
}  // namespace velmora_anime::ui
