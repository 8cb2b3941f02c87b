// Page history, the global shortcuts on synthetic input, the palette's entries, and the shell
// driven through the item probe.

#include "support/ui_harness.hpp"
#include "ui/shell.hpp"
#include "ui/widget_memory.hpp"

#include <gtest/gtest.h>

namespace velmora_anime::ui {
namespace {
using platform::FrameInput;

// Leaving out the episode count stands for a show whose total is not known, which changes what the
// palette offers after a finished episode.
Anime show(uint32_t id, std::string title, std::optional<uint32_t> episodes = std::nullopt) {
  Anime a;
  a.id = id;
  a.title.english = std::move(title);
  a.episodes = episodes;
  return a;
}

TEST(Navigation, HistoryRules) {
  Navigation nav;
  const Page::Kind cycle[] = {Page::Kind::Discover, Page::Kind::Calendar, Page::Kind::MyList};
  // Neighbouring moves go to different kinds, so none is taken for a repeat. Forty-one moves leave
  // 41 pages behind, one more than the 40 that are kept.
  for (int i = 0; i < 41; ++i) nav.navigate_to(Page::of(cycle[i % 3]));
  EXPECT_EQ(nav.back_stack().size(), 40u);
  EXPECT_EQ(nav.back_stack().front().kind, Page::Kind::Discover);  // Home and the first move are gone

  Navigation n2;
  n2.navigate_to(Page::section_all(1));
  // Going from one section to another replaces the page instead of adding to the history, so one
  // step back leaves the sections altogether.
  n2.navigate_to(Page::section_all(2));
  EXPECT_EQ(n2.back_stack().size(), 1u);
  EXPECT_EQ(n2.current().section, 2);

  Navigation d;
  d.open_anime_details(show(7, "A"), Page::of(Page::Kind::Discover));
  // Opening the details of the show already on screen adds nothing to the back stack.
  d.navigate_to(Page::details(show(7, "A")));
  EXPECT_EQ(d.back_stack().size(), 1u);
  EXPECT_TRUE(d.forward_stack().empty());
  // A related show keeps the first origin.
  EXPECT_EQ(related_origin(d).kind, Page::Kind::Discover);
  EXPECT_EQ(related_origin(Navigation{}).kind, Page::Kind::Home) << "nothing to return to";

  // Back with nothing behind shows the return page, then Home without touching the stacks.
  Navigation r;
  r.open_anime_details(show(9, "B"), Page::of(Page::Kind::Calendar));
  // Back lands on the Calendar that was named as the origin, though this history never visited it,
  // and forward then leads to the details again.
  EXPECT_TRUE(r.navigate_back());
  EXPECT_EQ(r.current().kind, Page::Kind::Calendar);
  r.navigate_forward();
  EXPECT_EQ(r.current().kind, Page::Kind::Details);
  Navigation e;
  // Replacing the current page records no history, so there is nothing to go back to and Home is
  // the fallback.
  e.replace_current(Page::details(show(3, "C")));
  e.back_or_home();
  EXPECT_EQ(e.current().kind, Page::Kind::Home);
  EXPECT_TRUE(e.back_stack().empty());
  EXPECT_TRUE(e.forward_stack().empty());
}

// Fills in the pressed keys alone. Modifiers, events and focus changes keep their defaults until a
// case sets them.
FrameInput keys(std::initializer_list<int32_t> k) {
  FrameInput in;
  in.keys_pressed = k;
  return in;
}

TEST(Shortcuts, TableOnSyntheticInput) {
  using C = Command;
  // A connected player without the player page open: the play and seek keys work from here, but
  // nothing says which episode is showing.
  ShortcutSituation playing;
  playing.player_connected = true;
  // The wanted commands are compared as an ordered list, so a row fixes their sequence too; an
  // empty list means the input must do nothing.
  struct Case {
    const char* name;
    FrameInput in;
    ShortcutSituation s;
    std::vector<ShortcutCommand> want;
  };
  FrameInput ctrl_space = keys({platform::kKeySpace});
  ctrl_space.ctrl = true;
  FrameInput alt_space = keys({platform::kKeySpace});
  alt_space.alt = true;
  FrameInput super_space = keys({platform::kKeySpace});
  super_space.command = true;
  // Super pressed and let go around Space within one frame: only the press knew of it.
  FrameInput quick_super_space = keys({platform::kKeySpace});
  // The modifier is recorded on the key event alone, while the frame's own command flag stays
  // false.
  quick_super_space.events.push_back({.key = platform::kKeySpace, .mods = {.command = true}});
  // The counterpart of the case above: an event without modifiers must not stop Space from
  // playing.
  FrameInput pressed_space = keys({platform::kKeySpace});
  pressed_space.events.push_back({.key = platform::kKeySpace});
  FrameInput shift_space = keys({platform::kKeySpace});
  shift_space.shift = true;
  FrameInput shift_right = keys({platform::kKeyRight});
  shift_right.shift = true;
  // Holding a key can put it into one frame more than once.
  FrameInput repeat = keys({platform::kKeyRight, platform::kKeyRight});
  FrameInput lost = keys({'1'});
  // The window loses focus in the same frame as the digit, so the key press must be dropped with
  // it.
  lost.focus_events = {false};
  FrameInput back_button;
  back_button.buttons_pressed = {platform::kButtonBack};
  FrameInput help;
  // The question mark comes in as typed text, not as a key, so the shortcut does not depend on
  // where a keyboard layout puts it.
  help.texts = {"?"};
  FrameInput ctrl_k = keys({'k'});
  ctrl_k.ctrl = true;
  // Both overlays are open at once, so the rows can tell closing the top one (mouse back) from
  // closing them all (Escape).
  ShortcutSituation palette;
  palette.palette_open = true;
  palette.sheet_open = true;
  ShortcutSituation typing;
  typing.text_focus = true;
  ShortcutSituation details;
  details.on_section_or_details = true;
  // Differs from the plain playing case in one flag, which shows that this flag alone silences
  // Space and the arrows.
  ShortcutSituation player_keys = playing;
  player_keys.player_owns_keys = true;
  ShortcutSituation on_player = playing;
  on_player.on_player_page = true;
  on_player.has_current_show = true;
  // At the first episode there is no previous one, so of "p" and "n" pressed together only the
  // next command may come out.
  on_player.episode = 1;

  // Some rows press two keys to fix precedence: 4 and 2 give the page of 2, whatever the order of
  // pressing; Right and Left give the backward seek first; Escape with an overlay open swallows
  // the digit pressed beside it.
  const Case cases[] = {
      {"lowest digit wins", keys({'4', '2'}), {}, {{C::ShowDiscover}}},
      {"ctrl+space does not play", ctrl_space, playing, {}},
      {"alt+space does not play", alt_space, playing, {}},
      {"super+space does not play", super_space, playing, {}},
      {"a quick super+space does not play", quick_super_space, playing, {}},
      {"space pressed alone plays", pressed_space, playing, {{C::TogglePlay}}},
      {"shift+space plays", shift_space, playing, {{C::TogglePlay}}},
      {"right seeks 10", keys({platform::kKeyRight}), playing, {{C::SeekBy, 10}}},
      {"shift+right seeks 85", shift_right, playing, {{C::SeekBy, 85}}},
      {"a frame of repeats seeks once", repeat, playing, {{C::SeekBy, 10}}},
      {"back seeks first", keys({platform::kKeyRight, platform::kKeyLeft}), playing, {{C::SeekBy, -10}, {C::SeekBy, 10}}},
      {"no seeking without a player", keys({platform::kKeyRight}), {}, {}},
      {"focus lost ignores all", lost, {}, {}},
      {"mouse back goes back", back_button, {}, {{C::NavigateBack}}},
      {"mouse back closes the palette first", back_button, palette, {{C::CloseTopOverlay}}},
      {"escape closes every overlay", keys({platform::kKeyEscape, '1'}), palette, {{C::CloseOverlays}}},
      {"? toggles the sheet", help, {}, {{C::ToggleSheet}}},
      {"? while typing is text", help, typing, {}},
      {"digits while typing are text", keys({'1'}), typing, {}},
      {"ctrl+k works while typing", ctrl_k, typing, {{C::TogglePalette}}},
      {"escape on details goes back", keys({platform::kKeyEscape}), details, {{C::BackOrHome}}},
      {"player owns its keys", keys({platform::kKeySpace, platform::kKeyRight}), player_keys, {}},
      {"previous needs episode above 1", keys({'p', 'n'}), on_player, {{C::NextEpisode}}},
      {"slash focuses discover", keys({platform::kKeySlash}), {}, {{C::FocusDiscover}}},
  };
  for (const auto& c : cases) EXPECT_EQ(global_shortcuts(c.in, c.s), c.want) << c.name;
}

TEST(Readers, PointerPositionIsAbsentWhenTheToolkitKnowsNone) {
  testing::HeadlessUi ui(800, 600);
  ImGuiIO& io = ImGui::GetIO();
  // ImGui marks an unknown mouse position with -FLT_MAX, which must come out as absent and not as
  // a point far off the screen.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  ui.frame([] { EXPECT_EQ(pointer_position(), std::nullopt); });
  io.MousePos = ImVec2(120, 45);
  ui.frame([] { EXPECT_EQ(pointer_position(), (std::pair{120.0f, 45.0f})); });
}

TEST(Palette, EntriesAndSelection) {
  // Each source holds more shows than the palette takes from it with an empty query, so the limits
  // show up in the positions checked below.
  PaletteSources src;
  for (uint32_t i = 1; i <= 8; ++i) {
    WatchProgress w;
    w.anime_id = i;
    w.episode = i;
    w.anime = show(i, "History " + std::to_string(i));
    src.history.push_back(w);
  }
  for (uint32_t i = 1; i <= 10; ++i) src.my_list.push_back(show(100 + i, "Listed " + std::to_string(i)));
  src.my_list.push_back(show(1, "History 1"));
  for (uint32_t i = 1; i <= 10; ++i) src.trending.push_back(show(200 + i, "Trend " + std::to_string(i)));
  auto all = build_palette_entries("", src);
  // The positions show the limits: the sixth and last Resume entry is at 5, My List starts at 6
  // and Browse at 12. Six, six and four shows make 16, and six more entries, ending with Settings,
  // make 22.
  ASSERT_EQ(all.size(), 16u + 6u);
  EXPECT_EQ(all[5].kind, PaletteEntry::Kind::Resume);
  EXPECT_EQ(all[6].kind, PaletteEntry::Kind::Show);
  EXPECT_EQ(all[6].label, "My List");
  EXPECT_EQ(all[12].label, "Browse");
  EXPECT_EQ(all.back().title, "Go to Settings");

  // The query is trimmed and matched without regard to case, so "SeT" finds Settings. The search
  // row still shows the letters as they were typed.
  auto set = build_palette_entries("  SeT ", src);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].title, "Go to Settings");
  EXPECT_EQ(palette_row_text(set[1]).first, "Search AniList for \"SeT\"");

  // Letter case is folded by the Unicode rules, in the query and in both titles.
  PaletteSources accents;
  accents.my_list.push_back(show(300, "ÉLAN VITAL"));
  Anime romaji = show(301, "Other");
  romaji.title.romaji = "Ōkami Kakushi";
  accents.my_list.push_back(romaji);
  // The first query is lower case against an upper-case title, the second the reverse, and it
  // matches the romaji title of a show whose English title is "Other".
  for (const char* q : {"élan", "ŌKAMI"}) {
    auto found = build_palette_entries(q, accents);
    ASSERT_EQ(found.size(), 2u) << q;
    EXPECT_EQ(found[0].kind, PaletteEntry::Kind::Show) << q;
  }

  size_t sel = 2;
  // Index 2 is the last of three, so moving down stays there and does not wrap to the top.
  EXPECT_FALSE(palette_select(sel, 3, false, true, false));
  EXPECT_EQ(sel, 2u);
  // The list has shrunk to one entry while the index still says 2. It is pulled back to 0 before
  // the choice is reported, so the caller can index with it.
  EXPECT_TRUE(palette_select(sel, 1, false, false, true));
  EXPECT_EQ(sel, 0u);

  WatchProgress done;
  done.completed = true;
  done.episode = 12;
  done.anime = show(5, "Done", 12);
  // Episode 12 of 12 is finished, so there is no next one to start and the row offers a rewatch.
  EXPECT_FALSE(resume_starts_next(done));
  PaletteEntry e;
  e.kind = PaletteEntry::Kind::Resume;
  e.resume = done;
  e.title = "Done";
  EXPECT_EQ(palette_row_text(e), std::make_pair(std::string("Done — Rewatch Ep 12"), std::string("REWATCH")));
  // Without a known total there may be more to watch, so the finished episode 12 now leads to 13.
  e.resume->anime->episodes.reset();
  EXPECT_EQ(palette_row_text(e).first, "Done — Next Ep 13");
  e.resume->completed = false;
  // Episodes count from 1, so a stored 0 is shown as episode 1.
  e.resume->episode = 0;
  EXPECT_EQ(palette_row_text(e).first, "Done — Resume Ep 1");
}

TEST(ShellText, DeckAndBadges) {
  // Minutes are not split into hours: 3725 s is 62 × 60 + 5. An unknown length is written as
  // zeros.
  EXPECT_EQ(deck_time_text(3725.4, 0), "62:05 / 00:00");
  // A length of 0 must not give a division by zero: a started video reads as full and an unstarted
  // one as empty. A position past the end, 50 of 40, is held at 1.
  EXPECT_EQ(deck_progress(10, 0), 1.0f);
  EXPECT_EQ(deck_progress(0, 0), 0.0f);
  EXPECT_EQ(deck_progress(50, 40), 1.0f);
  // New episodes take precedence over the size of the list, and with both at zero there is no
  // badge.
  EXPECT_EQ(my_list_badge(3, 12), "+3 NEW");
  EXPECT_EQ(my_list_badge(0, 12), "12");
  EXPECT_EQ(my_list_badge(0, 0), std::nullopt);
  EXPECT_TRUE(shell_layout(1000, false).rail_collapsed);
  EXPECT_FALSE(shell_layout(1200, false).rail_collapsed);
  EXPECT_TRUE(shell_layout(719, false).narrow);
}

// Draws the placeholder for each page, so these tests depend on the shell and not on the contents
// of real pages.
struct RecordingHost : ShellHost {
  std::vector<std::string> quick;
  void submit_quick_search(const std::string& q) override { quick.push_back(q); }
  std::optional<PageAction> draw_page(const Page& p) override { return draw_placeholder_page(p); }
};

TEST(Shell, RailAndLogoByPointer) {
  // The wide window lets the user collapse the rail and open it again; in the other one the width
  // alone keeps it collapsed.
  for (float width : {1400.0f, 1000.0f}) {
    testing::HeadlessUi ui(width, 880);
    ShellState s;
    RecordingHost host;
    auto draw = [&] { draw_shell(s, host); };
    ui.frame(draw);
    ui.frame(draw);
    ASSERT_TRUE(ui.find("sidebar_logo"));
    ui.click("Calendar", draw);
    EXPECT_EQ(s.nav.current().kind, Page::Kind::Calendar) << width;
    // At 1000 points the rail stays collapsed whatever the user chose.
    ui.click("sidebar_logo", draw);
    ui.frame(draw);
    // The width of an entry stands for the state of the rail: under 60 there is room for an icon
    // only, over 150 for its label too.
    float rail = ui.find("Calendar")->max.x - ui.find("Calendar")->min.x;
    if (width < 1100) {
      EXPECT_LT(rail, 60.0f);
    } else {
      EXPECT_LT(rail, 60.0f) << "collapsed by the user";
      ui.click("sidebar_logo", draw);
      ui.frame(draw);
      EXPECT_GT(ui.find("Calendar")->max.x - ui.find("Calendar")->min.x, 150.0f);
    }
  }
}

TEST(Shell, TheBrandAndTheSectionHeadingsAreLetterSpaced) {
  testing::HeadlessUi ui(1400, 880);
  ShellState s;
  RecordingHost host;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  ui.frame(draw);
  struct Case {
    const char* probe;
    const char* text;
    Family family;
    float size, spacing;
  };
  for (const Case& c : {Case{"brand:VELMORA", "VELMORA", Family::Bold, 16.5f, 1.2f},
                        Case{"brand:ANIME", "ANIME", Family::Semibold, 10, 2.4f},
                        Case{"BROWSE", "BROWSE", Family::Semibold, 10.5f, 1.4f},
                        Case{"SYSTEM", "SYSTEM", Family::Semibold, 10.5f, 1.4f}}) {
    SCOPED_TRACE(c.probe);
    auto it = ui.find(c.probe);
    ASSERT_TRUE(it);
    // Spacing goes between letters and not after the last one: VELMORA has 7 letters and 6 gaps,
    // so 6 × 1.2 = 7.2 points are added to the plain text width.
    const float gaps = static_cast<float>(std::string_view(c.text).size() - 1);
    EXPECT_NEAR(it->max.x - it->min.x, text_size(c.family, c.size, c.text).x + pt(c.spacing * gaps), 0.01f);
  }
}

TEST(Shell, NarrowLayoutHidesTheRailAndTheDeckOnThePlayerPage) {
  testing::HeadlessUi ui(500, 800);  // 625 points at zoom 0.8
  ShellState s;
  // Without a deck state there would be no cover to look for, and its absence on the player page
  // would prove nothing.
  s.deck = DeckState{"Show", 3, 30, 1440};
  RecordingHost host;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_FALSE(ui.find("sidebar_logo"));
  EXPECT_TRUE(ui.find("nav:Home"));
  EXPECT_TRUE(ui.find("deck_cover"));
  ui.click("nav:Settings", draw);
  EXPECT_EQ(s.nav.current().kind, Page::Kind::Settings);
  // Settings is the page being left, so it goes onto the history and is where "Go back" must lead.
  s.nav.navigate_to(Page::of(Page::Kind::Player));
  ui.frame(draw);
  EXPECT_FALSE(ui.find("deck_cover"));
  ui.click("Go back", draw);
  EXPECT_EQ(s.nav.current().kind, Page::Kind::Settings);
}

// Looks for the exact colour; a blended or faded shade of it does not count.
bool painted(const std::vector<Rgba>& colours, Rgba c) { return std::find(colours.begin(), colours.end(), c) != colours.end(); }

TEST(Shell, TheRailsLiveBadgeIsGreenExpandedAndCollapsed) {
  for (float width : {1400.0f, 800.0f}) {
    SCOPED_TRACE(width);
    testing::HeadlessUi ui(width, 880);
    ShellState s;
    s.player_connected = true;
    // Gives My List a badge of its own, to compare with the green one of the player.
    s.my_list_len = 4;
    RecordingHost host;
    auto draw = [&] { draw_shell(s, host); };
    ui.frame(draw);
    ui.frame(draw);
    auto player = ui.find("Player");
    ASSERT_TRUE(player);
    // The state is read from the width as drawn and then checked against the expected one, so a
    // changed breakpoint fails here and not in the colour checks.
    const bool collapsed = player->max.x - player->min.x < 60;
    EXPECT_EQ(collapsed, width < 1000);
    const auto live = ui.colours_in(player->min, player->max);
    EXPECT_TRUE(painted(live, SUCCESS));
    if (!collapsed) {
      EXPECT_TRUE(painted(live, SUCCESS_FILL));
    }
    // Another entry's badge keeps the accent (collapsed: a dot) or the badge fill.
    auto list = ui.find("My List");
    ASSERT_TRUE(list);
    const auto other = ui.colours_in(list->min, list->max);
    EXPECT_FALSE(painted(other, SUCCESS));
    EXPECT_TRUE(painted(other, collapsed ? ACCENT : BG_RAISED));
  }
}


TEST(Shell, TheDeckShowsTheStreamStatisticsUnlessCompact) {
  // The numbers fit a rate in units of 1024 × 1024 bytes shown in decimal megabytes: 2 × 1.048576
  // = 2.097, rounded to 2.1.
  EXPECT_EQ(deck_stats_text(2.0, 1080), "2.1 MB/s • 1080p");
  struct Case {
    float width;
    bool stats, want;
  };
  // At 1400 the deck is 1132 points wide; at 900 (1125 points at zoom 0.8) it is compact, below 980.
  for (const Case& c : {Case{1400, true, true}, Case{1400, false, false}, Case{900, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.width << " stats " << c.stats);
    testing::HeadlessUi ui(c.width, 880);
    ShellState s;
    s.deck = DeckState{"Show", 3, 30, 1440};
    if (c.stats) s.deck->stats = std::make_pair(2.0, 1080u);
    RecordingHost host;
    auto draw = [&] { draw_shell(s, host); };
    ui.frame(draw);
    ui.frame(draw);
    auto badge = ui.find("badge:2.1 MB/s • 1080p");
    ASSERT_EQ(badge.has_value(), c.want);
    // The checks below read the badge's position, which exists only where it is expected.
    if (!c.want) continue;
    const auto colours = ui.colours_in(badge->min, badge->max);
    EXPECT_TRUE(painted(colours, INFO_FILL));
    EXPECT_TRUE(painted(colours, LINK));
    // It follows the episode label on the title row, left of the controls.
    auto cover = ui.find("deck_cover");
    ASSERT_TRUE(cover);
    EXPECT_GT(badge->min.y, cover->min.y);
    EXPECT_LT(badge->max.y, cover->center().y + 1);
    EXPECT_LT(badge->max.x, ui.find("Open Player")->min.x);
  }
}

// The deck's progress bar lies along its top edge, over the margin, and the title row and the
// status line under it keep the title column's 2-point gaps.
TEST(Shell, TheDecksBarTakesNoRoomAndItsRowsKeepTheColumnsGaps) {
  testing::HeadlessUi ui(1400, 880);
  ShellState s;
  s.deck = DeckState{"Show", 3, 30, 1440};
  s.deck->stats = std::make_pair(2.0, 1080u);
  s.deck->status = "Streaming";
  RecordingHost host;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  ui.frame(draw);
  auto cover = ui.find("deck_cover");
  auto badge = ui.find("badge:2.1 MB/s • 1080p");
  ASSERT_TRUE(cover && badge);
  const float screen_bottom = ImGui::GetMainViewport()->Size.y;
  // The cover fills the height of the row, so its edges serve as the reference for the margins and
  // for the positions checked below.
  EXPECT_NEAR(cover->max.y, screen_bottom - pt(10), 0.5f) << "the bottom margin";
  // The bar's filled part starts at the panel's left edge, left of the cover.
  float bar_top = 1e9f, bar_bottom = -1e9f;
  // The bar has no probe of its own, so its edges come from the vertices of the last frame:
  // accent-coloured, at most 20 points above the cover and not right of its left edge. The limits
  // start inverted, so finding no vertex fails the checks.
  for (int li = 0; li < ImGui::GetDrawData()->CmdListsCount; ++li) {
    for (const ImDrawVert& v : ImGui::GetDrawData()->CmdLists[li]->VtxBuffer) {
      if (v.col != ACCENT.u32() || v.pos.y > cover->min.y || v.pos.y < cover->min.y - pt(20) ||
          v.pos.x > cover->min.x) continue;
      bar_top = std::min(bar_top, v.pos.y);
      bar_bottom = std::max(bar_bottom, v.pos.y);
    }
  }
  EXPECT_NEAR(bar_top, cover->min.y - pt(10), 0.5f) << "the panel's top edge, one top margin above the row";
  EXPECT_NEAR(bar_bottom - bar_top, pt(2), 0.5f);
  EXPECT_NEAR(badge->min.y, cover->min.y + pt(2), 0.5f) << "the title row";
  // The status line's glyphs start just under the row.
  float status_top = 1e9f;
  // The same search for the status text, by its faint colour, kept between the cover and the badge
  // and within the cover's height so that other faint text is not picked up.
  for (int li = 0; li < ImGui::GetDrawData()->CmdListsCount; ++li) {
    for (const ImDrawVert& v : ImGui::GetDrawData()->CmdLists[li]->VtxBuffer) {
      if (v.col != TEXT_FAINT.u32() || v.pos.x < cover->max.x || v.pos.x > badge->min.x ||
          v.pos.y < cover->min.y || v.pos.y > cover->max.y) continue;
      status_top = std::min(status_top, v.pos.y);
    }
  }
  EXPECT_GE(status_top, badge->max.y + pt(2) - 0.5f);
  // The extra 3 points allow for the space between the top of a text line and the top of its
  // glyphs.
  EXPECT_LE(status_top, badge->max.y + pt(2) + pt(3));
}

TEST(Shell, TheNarrowBarHasAnOutlineAndTheCollapsedRailNoFooterGap) {
  {
    // The inner block ends the first headless window before the second one is created.
    testing::HeadlessUi ui(500, 800);
    ShellState s;
    RecordingHost host;
    auto draw = [&] { draw_shell(s, host); };
    ui.frame(draw);
    ui.frame(draw);
    // The outline runs along the bar's bottom edge too, not only its top.
    const ImVec2 screen = ImGui::GetMainViewport()->Size;
    // The strip covers the last 4 pixels and reaches a little past the screen on three sides.
    // Vertices lying right on the border are thus inside it, while the bar's top edge is not.
    EXPECT_TRUE(painted(ui.colours_in(ImVec2(-2, screen.y - 4), ImVec2(screen.x + 2, screen.y + 2)), HAIRLINE));
  }
  testing::HeadlessUi ui(800, 880);
  ShellState s;
  RecordingHost host;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  ui.frame(draw);
  auto refresh = ui.find("Refresh Feeds");
  auto dot = ui.find("status_dot");
  ASSERT_TRUE(refresh && dot);
  EXPECT_NEAR(dot->min.y - refresh->max.y, pt(4), 0.5f);  // the rail's gap between items, nothing more
}

// The rail slides out as the window turns narrow and back in as it widens, asking for frames while
// it moves (even when the window sat idle before), and the top bar starts where it ends; the first
// frame shows it at once.
TEST(Shell, TheRailSlidesInAndOutAcrossTheNarrowWidth) {
  testing::HeadlessUi ui(1400, 880);
  ShellState s;
  RecordingHost host;
  auto draw = [&] { draw_shell(s, host); };
  // An absent rail counts as width 0, so its disappearance can be compared like any other width.
  auto rail_width = [&] {
    auto r = ui.find("sidebar");
    return r ? r->max.x - r->min.x : 0.0f;
  };
  ui.frame(draw);
  // Before any resize there is nothing to slide from, so the full width must be there in the first
  // frame.
  EXPECT_NEAR(rail_width(), pt(236), 0.5f);
  EXPECT_TRUE(ui.find("Calendar"));

  for (const bool narrow : {true, false}) {
    SCOPED_TRACE(narrow ? "going narrow" : "widening");
    // Only the window size changes; the shell state carries over, so the slide starts from the
    // rail as it last stood.
    ImGui::GetIO().DisplaySize = narrow ? ImVec2(500, 800) : ImVec2(1400, 880);
    std::vector<float> widths;
    (void)take_repaint_request();
    for (int i = 0; i < 12; ++i) {
      // The first frame comes after the window sat idle, with no frames asked for.
      ui.frame(draw, i == 0 ? 2.0f : 1.0f / 60.0f);
      widths.push_back(rail_width());
      // Widening, nothing else on the screen moves (the narrow bar's items do as they appear).
      if (!narrow && i < 6) EXPECT_TRUE(take_repaint_request().now) << "frames while it moves, " << i;
      if (i == 0) {
        EXPECT_FALSE(ui.find("Calendar")) << "its contents only once it is in";
        // Window positions are whole pixels.
        if (narrow) EXPECT_NEAR(ui.find("home_tile")->min.x, widths[0] + pt(12), 1.0f) << "the top bar beside it";
      }
      (void)take_repaint_request();
    }
    const float full = narrow ? pt(72) : pt(236);  // collapsed below 1100 points
    // After the long first step the rail must be strictly between closed and open: it has started
    // to move but has not jumped to the end.
    EXPECT_GT(widths.front(), 0.0f);
    EXPECT_LT(widths.front(), full);
    EXPECT_NEAR(widths.back(), narrow ? 0.0f : full, 0.5f) << "after 0.2 s";
    EXPECT_EQ(ui.find("Calendar").has_value(), !narrow);
    // The width may stand still between two frames but must not turn back, which rules out
    // overshoot and flicker.
    for (size_t i = 1; i < widths.size(); ++i) {
      if (narrow) {
        EXPECT_LE(widths[i], widths[i - 1]);
      } else {
        EXPECT_GE(widths[i], widths[i - 1]);
      }
    }
  }
}

// The expanded rail's footer: 6 points above its line, below it, and below the hairline.
TEST(Shell, TheRailsFooterPiecesStandSixApart) {
  // At this width the rail is expanded and ends in a text line and badges; the collapsed one ends
  // in the status dot checked above.
  testing::HeadlessUi ui(1400, 880);
  ShellState s;
  RecordingHost host;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  ui.frame(draw);
  auto refresh = ui.find("Refresh Feeds");
  auto line = ui.find("AniList • P2P Torrents • HLS");
  auto language = ui.find("badge:English");
  ASSERT_TRUE(refresh && line && language);
  EXPECT_NEAR(line->min.y - refresh->max.y, pt(6), 0.5f);
  EXPECT_NEAR(language->min.y - line->max.y, pt(6 + 1 + 6), 0.5f) << "line, 6, hairline, 6, badges";
}

TEST(Shell, DismissingTheStatusClearsItAfterTheFramesDrawing) {
  testing::HeadlessUi ui(1400, 880);
  ShellState s;
  s.status.text = "Failed to load AniList feeds: a; b; c";
  s.status.is_error = true;
  // Notes whether the status was still set while the page was drawn. The note is overwritten on
  // each draw, so after the click it tells what the last drawn page saw.
  struct Host : RecordingHost {
    ShellState* s = nullptr;
    bool saw_status = false;
    std::optional<PageAction> draw_page(const Page& p) override {
      saw_status = s->status.text.has_value();
      return RecordingHost::draw_page(p);
    }
  } host;
  // The pointer must be set before the first frame, since drawing a page reads through it.
  host.s = &s;
  auto draw = [&] { draw_shell(s, host); };
  ui.frame(draw);
  ui.frame(draw);
  // The status has to go only once the frame is drawn; cleared earlier, the rail and the page of
  // the same frame would disagree about it.
  ui.click("status_dismiss", draw);
  EXPECT_FALSE(s.status.text.has_value());
  EXPECT_TRUE(host.saw_status) << "the page of the dismissing frame still had the status";
}

}  // namespace
}  // namespace velmora_anime::ui
