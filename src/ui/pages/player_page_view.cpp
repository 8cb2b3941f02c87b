/*
 * Draws the player page anew each frame and returns at most one action for the caller to carry
 * out. The page function creates an empty slot and passes it down through the cards and rows; a
 * click writes an action into it, and a later write in the same frame replaces an earlier one.
 * What is shown comes from the inputs, except that a seek drag held in widget memory overrides the
 * reported position. The source filter is the one input edited in place. Small helpers at the top
 * turn segments, tracks, delays and rates into the text and colours the rows use.
 */
#include "ui/pages/player_page_view.hpp"

#include "text/display_text.hpp"
#include "ui/app_rules.hpp"
#include "ui/control_deck.hpp"
#include "ui/remembered_state.hpp"
#include "ui/toolkit_look.hpp"
#include "ui/widget_memory.hpp"

#include <imgui_internal.h>
#include <rt/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {

using A = PlayerPageAction;

// Both ends are inclusive and the first match wins: with segments 0 to 90 and 90 to 100, position
// 90 yields index 0. A position outside them all, or one that is not a number, yields nothing.
std::optional<size_t> current_segment(std::span<const SegmentView> segments, double position) {
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].start <= position && position <= segments[i].end) return i;
  }
  return std::nullopt;
}

// Values without a case of their own, 0 and 3 among them, read as "OP". segment_color groups the
// kinds the same way, so a new kind needs a case in both.
std::string_view segment_kind_name(uint8_t kind) {
  switch (kind) {
    case 1:
    case 4:
      return "ED";
    case 2:
      return "Recap";
    default:
      return "OP";
  }
}

// A title of nothing but blanks counts as missing. The title gets a limit of 18 characters beside
// a language and 20 without one; id 2 with language "jpn" and no title reads "#2 [jpn]".
std::string track_label(const MpvTrack& t) {
  const bool has_title = t.title && !rt::text::trim(*t.title).empty();
  if (t.lang && has_title) return fmt::format("#{} [{}] {}", t.id, *t.lang, truncate_chars(*t.title, 18));
  if (t.lang) return fmt::format("#{} [{}]", t.id, *t.lang);
  if (has_title) return fmt::format("#{} {}", t.id, truncate_chars(*t.title, 20));
  return fmt::format("Track #{}", t.id);
}

std::string sub_delay_label(double delay) {
  // Smaller delays would print as "+0.0s" or "-0.0s", for instance the remainder left after
  // stepping up and down by 0.1. Written as a negated comparison, the test also catches a value
  // that is not a number.
  if (!(std::abs(delay) >= 0.05)) return "0.0s";
  return fmt::format("{:+.1f}s", delay);
}

// Rounds up, so 4.2 seconds reads as 5 and the countdown does not show 0.
uint32_t up_next_seconds(float seconds_left) {
  const float s = std::ceil(seconds_left);
  // Zero, negative and not-a-number values all fail the comparison and become 1. The cap below
  // keeps the conversion to 32 bits in range.
  if (!(s >= 1.0f)) return 1;
  return static_cast<uint32_t>(std::min(s, 4.0e9f));
}

// An unknown episode count leaves the button enabled, since there is no last episode to compare
// with. With 12 episodes, episode 11 gives 11 >= 11 and is enabled, while episode 12 is not.
bool next_episode_enabled(const Anime* anime, uint32_t episode) {
  if (anime == nullptr) return false;
  if (!anime->episodes) return true;
  return static_cast<uint32_t>(*anime->episodes - 1u) >= episode;
}

// Converts binary to decimal megabytes, 1,048,576 bytes against 1,000,000: 10 MiB/s is shown as
// "10.49 MB/s".
std::string download_rate_text(double mib_per_second) { return fmt::format("{:.2f} MB/s", mib_per_second * 1.048576); }

namespace {

// These texts are both what the list shows and the value sent in the action, and the current
// choice is found by comparing strings. Rewording an entry therefore changes the value too.
constexpr std::array<std::string_view, 12> kLanguagePresets{
    "Japanese (Sub)", "English (Dub)", "Dual Audio (JP + EN)", "Spanish (Dub)", "French (Dub)", "German (Dub)",
    "Portuguese (Dub)", "Italian (Dub)", "Russian (Dub)", "Hindi (Dub)", "Korean (Dub)", "Chinese (Dub)"};
constexpr std::array<std::string_view, 5> kPlayerPageViewAnime4k{"Mode A+A (Ctrl+1)", "Mode Max (Ctrl+2)", "Mode Max Lite (Ctrl+3)",
                                                   "Mode A+A Lite (Ctrl+4)", "Off (Disabled)"};
// The chip's text is stored in the filter and passed on to source_filter_chip, so it acts as a key
// as well as a caption.
constexpr std::array<std::string_view, 5> kChips{"All", "1080p", "720p", "Dual Audio", "Direct HLS"};
constexpr Rgba ED_COLOR{250, 204, 21};

TextButtonLook deck_look() {
  TextButtonLook l;
  l.family = Family::Semibold;
  l.size = 12.5f;
  l.height = 32;
  l.radius = 9;
  return l;
}

TextButtonLook small_look() {
  TextButtonLook l;
  l.family = Family::Proportional;
  l.size = 11.5f;
  l.pad = 20;
  l.height = 26;
  l.radius = 8;
  l.text = TEXT_DIM;
  return l;
}

// The tooltip of the item just drawn, also when it is disabled.
void tip_last(std::string_view text, bool hand = true) {
  // Without the flag ImGui reports a disabled item as not hovered, and a greyed button could not
  // explain itself.
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  if (hand) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // The hand cursor is already set here, so callers pass an empty text to get the hand without a
  // tooltip.
  if (text.empty()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

Rgba segment_color(uint8_t kind) {
  switch (kind) {
    case 1:
    case 4:
      return ED_COLOR;
    case 2:
      return WARN;
    default:
      return LINK;
  }
}

// A drop-down of labels that yields the chosen one only when it differs from `current`.
std::optional<std::string> choice_combo(std::string_view id, float width, const std::string& current,
                                        std::span<const std::string_view> options) {
  std::optional<std::string> chosen;
  ImGui::SetNextItemWidth(pt(width));
  // The "##" prefix gives the combo an id without drawing a label beside it.
  const std::string wid = fmt::format("##{}", id);
  if (toolkit_combo(wid.c_str(), current.c_str())) {
    for (std::string_view o : options) {
      const std::string s(o);
      // Selectable comes first in the condition so that each option is drawn; the comparison after
      // it then drops a click on the current choice.
      if (ImGui::Selectable(s.c_str(), s == current) && s != current) chosen = s;
      probe_item(fmt::format("{}:{}", id, s), ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    ImGui::EndCombo();
  }
  probe_item(id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return chosen;
}

void title_label(const PlayerPageInputs& in, bool narrow, std::optional<A>& slot) {
  const float size = narrow ? 17.5f : 21.0f;
  // Without an anime there are no details to open, so the title is a plain label with no
  // underline, tooltip or click.
  if (in.anime == nullptr) {
    label(in.title, Family::Bold, size, TEXT);
    return;
  }
  const ImVec2 ts = text_size(Family::Bold, size, in.title);
  Response r = click_area("player_title", ImVec2(ts.x / current_zoom(), ts.y / current_zoom()));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw_text(dl, Family::Bold, size, r.min, TEXT, in.title);
  if (r.hovered) {
    dl->AddLine(ImVec2(r.min.x, r.max.y - pt(1)), ImVec2(r.max.x, r.max.y - pt(1)), TEXT.u32(), pt(1.5f));
  }
  hover_text(r, "Open Anime Details");
  if (r.clicked) slot = A{A::OpenDetails{}};
}

// Sets the poster at the left and a column of title, badges, status and stream figures at its
// right, then leaves the cursor below the taller of the two.
void now_playing(const PlayerPageInputs& in, bool narrow, float cw, std::optional<A>& slot) {
  const ImVec2 poster = narrow ? ImVec2(54, 76) : ImVec2(72, 102);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  Response pr = click_area("player_poster", poster, in.anime != nullptr);
  // An empty std::function throws when called, so the lookup is tested first. A null texture is
  // passed on to the poster painter along with the title.
  const Texture* tex = in.anime != nullptr && in.covers ? in.covers(in.anime->cover_image, false) : nullptr;
  paint_poster_image(pr.min, pr.max, tex, 10, in.title);
  if (in.anime != nullptr) {
    hover_text(pr, "Open Anime Details");
    if (pr.clicked) slot = A{A::OpenDetails{}};
  }
  const float gap = narrow ? 10 : 16;
  // The column gets what the poster and gap leave, but at least 120 points: a narrow card with 400
  // points leaves 400 - 54 - 10 = 336.
  const float info_w = std::max(cw - poster.x - gap, 120.0f);
  HeroRegion info(ImVec2(top.x + pt(poster.x + gap), top.y), top.x + pt(poster.x + gap + info_w), 0, 0);
  {
    FlowRow row(8, 6);
    // The sizes here must match those in title_label, or the row would wrap by a width other than
    // the one drawn.
    row.item(text_size(Family::Bold, narrow ? 17.5f : 21.0f, in.title).x / current_zoom());
    title_label(in, narrow, slot);
    auto put_badge = [&](const std::string& t, Rgba fill, Rgba col) {
      row.item(badge_width(t));
      badge(t, fill, col);
    };
    put_badge(fmt::format("Episode {}", in.episode), ACCENT_WASH, ACCENT_LIGHT);
    if (in.connected) {
      put_badge(in.builtin ? "Built-in Player" : "mpv Connected", SUCCESS_FILL, SUCCESS);
    } else {
      put_badge(in.builtin ? "Player Idle" : "mpv Idle", BG_RAISED, TEXT_FAINT);
    }
    // The pair holds the episode number and whether its buffering has finished.
    if (in.prebuffer) {
      if (in.prebuffer->second) {
        put_badge(fmt::format("Ep {} Pre-buffered", in.prebuffer->first), SUCCESS_FILL, SUCCESS);
      } else {
        put_badge(fmt::format("Pre-buffering Ep {}\u2026", in.prebuffer->first), INFO_FILL, LINK);
      }
    }
    if (in.has_series_prefs) {
      put_badge("Show Prefs", TAG_FILL, TAG_TEXT);
      row.item(text_button_width("Reset", small_look()));
      if (text_button("Reset", small_look())) slot = A{A::ResetPrefs{}};
      tip_last("Reset remembered preferences for this anime");
    }
    if (in.anime != nullptr) {
      row.item(text_button_width("Episodes", small_look()));
      if (text_button("Episodes", small_look())) slot = A{A::OpenDetails{}};
      tip_last("");
    }
    row.end();
  }
  space(5);
  wrapped_text(in.status, 13, TEXT_DIM, info_w);
  if (in.stats) {
    space(6);
    const StreamStatsView& s = *in.stats;
    // An error takes the place of all the figures rather than standing beside them.
    if (s.error) {
      badge(fmt::format("Torrent error: {}", truncate_chars(*s.error, 64)), ACCENT_WASH, ERROR);
    } else {
      FlowRow row(6, 4);
      auto put_badge = [&](const std::string& t, Rgba fill, Rgba col) {
        row.item(badge_width(t));
        badge(t, fill, col);
      };
      put_badge(download_rate_text(s.download_mib), INFO_FILL, LINK);
      put_badge(fmt::format("{} peers ({} seeds)", s.peers, s.seeds), BG_RAISED, TEXT_DIM);
      put_badge(fmt::format("Buffer {:.1f}%", s.buffer_percent), SUCCESS_FILL, SUCCESS);
      if (s.name) {
        const std::string n = truncate_chars(*s.name, 42);
        row.item(text_size(Family::Proportional, 11.5f, n).x / current_zoom());
        label(n, Family::Proportional, 11.5f, TEXT_FAINT);
      }
      row.end();
    }
  } else if (in.stream_url) {
    // Reached only when there are no torrent statistics, so the two kinds of stream information do
    // not appear together.
    space(4);
    badge(fmt::format("Direct Stream: {}", truncate_chars(*in.stream_url, 48)), INFO_FILL, LINK);
  }
  // Closing the region ends its group, which makes the whole column the last item. The height
  // comparison below reads that rectangle, so nothing may be drawn in between.
  info.end();
  // The row is as tall as the taller of the poster and the column.
  const float bottom = std::max(ImGui::GetItemRectMax().y, top.y + pt(poster.y));
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

// Draws the audio and Anime4K choices either on one line or, with `rows` set, one under the other.
// A combo leaves the cursor on a new line, so the stacked form needs just a vertical space.
void quick_combos(const PlayerPageInputs& in, float width_lang, float width_a4k, std::optional<A>& slot, bool rows) {
  label("Audio:", Family::Proportional, 12, TEXT_FAINT);
  same_line(6);
  if (auto c = choice_combo("player_quick_lang", width_lang, in.language_preset, kLanguagePresets)) {
    slot = A{A::TrackLangChanged{*c}};
  }
  if (rows) {
    space(6);
  } else {
    same_line(4);
  }
  label("Anime4K:", Family::Proportional, 12, TEXT_FAINT);
  same_line(6);
  if (auto c = choice_combo("player_anime4k_preset", width_a4k, in.anime4k_preset, kPlayerPageViewAnime4k)) {
    slot = A{A::SetAnime4k{*c}};
  }
}

void episode_deck(const PlayerPageInputs& in, bool narrow, float cw, std::optional<A>& slot) {
  FlowRow row(6, 6);
  const bool has_anime = in.anime != nullptr;
  const TextButtonLook deck = deck_look();
  row.item(text_button_width("Prev Ep", deck));
  // Episode 1 has nothing before it, so the button needs episode 2 or later as well as an anime.
  if (text_button("Prev Ep", deck, has_anime && in.episode >= 2)) slot = A{A::PrevEpisode{}};
  tip_last("Previous Episode (P)");
  row.item(text_button_width("Next Ep", deck));
  if (text_button("Next Ep", deck, next_episode_enabled(in.anime, in.episode))) slot = A{A::Next{}};
  tip_last("Next Episode (N)");
  row.item(text_button_width("Refresh Sources", deck));
  if (text_button("Refresh Sources", deck, has_anime)) slot = A{A::RefreshSources{}};
  tip_last("");
  const char* reload = in.builtin ? "Reload Player" : "Relaunch mpv";
  row.item(button_width(reload, 0, ButtonKind::Secondary));
  if (styled_button(reload, 0, 28, ButtonKind::Secondary).clicked) slot = A{A::ReloadPlayer{}};
  TextButtonLook keep = deck;
  keep.family = Family::Proportional;
  keep.size = 12;
  keep.text = LINK;
  const char* keep_text = in.saving_offline ? "Saving Offline\u2026" : "Keep Offline";
  row.item(text_button_width(keep_text, keep));
  // Keeping an episode needs a stream address and no save already running; during a save the
  // caption changes too, and with it the width reserved above.
  if (text_button(keep_text, keep, !in.saving_offline && in.stream_url.has_value())) slot = A{A::KeepOffline{}};
  tip_last("Save this episode to your persistent Offline Library (protected from Clear Cache)");
  if (!narrow) {
    // Adds up what quick_combos draws on one line: the 4 point lead-in, both captions, the gaps
    // and the two combo widths, 343 points plus the captions. A change to any of those gaps or
    // widths has to be made here too.
    const float w = 4 + text_size(Family::Proportional, 12, "Audio:").x / current_zoom() + 6 + 155 + 4 +
                    text_size(Family::Proportional, 12, "Anime4K:").x / current_zoom() + 6 + 168;
    row.item(w);
    // Grouping turns captions and combos into one item, so the row wraps them as a block and reads
    // their common rectangle.
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(pt(4), 0));
    ImGui::SameLine(0, 0);
    quick_combos(in, 155, 168, slot, false);
    ImGui::EndGroup();
  }
  row.end();
  if (narrow) {
    space(8);
    // 78 points are left for the caption beside the combo: a card of 300 gives 222, one of 360 is
    // held at 260 and one of 210 is raised to 140.
    const float cb = std::clamp(cw - 78, 140.0f, 260.0f);
    quick_combos(in, cb, cb, slot, true);
  }
}

// Shows the segment state and the times. The times follow `shown`, which moves with a drag, while
// the segment is looked up at the playback position, so the skip button keeps referring to what is
// playing.
void skip_status(const PlayerPageInputs& in, bool narrow, double shown, std::optional<A>& slot) {
  const auto seg = current_segment(in.segments, in.position);
  const std::string times = fmt::format("{} / {}", minutes_seconds(shown), minutes_seconds(in.duration));
  // A position past the reported duration would give a negative remainder, so it stops at zero.
  const std::string left = fmt::format("(-{})", minutes_seconds(std::max(in.duration - shown, 0.0)));
  if (narrow) {
    FlowRow row(6, 6);
    if (seg) {
      const std::string_view k = segment_kind_name(in.segments[*seg].kind);
      const std::string b = fmt::format("AniSkip: {} active", k);
      row.item(badge_width(b));
      badge(b, SUCCESS_FILL, SUCCESS);
      const std::string s = fmt::format("Skip {}", k);
      row.item(button_width(s, 0, ButtonKind::Primary));
      if (styled_button(s, 0, 28, ButtonKind::Primary).clicked) slot = A{A::SkipSegment{}};
    } else {
      const std::string b = fmt::format("AniSkip: {} segs", in.segments.size());
      row.item(badge_width(b));
      badge(b, BG_RAISED, TEXT_FAINT);
    }
    row.item(text_size(Family::Semibold, 13, times).x / current_zoom());
    label(times, Family::Semibold, 13, TEXT);
    row.item(text_size(Family::Proportional, 11.5f, left).x / current_zoom());
    label(left, Family::Proportional, 11.5f, TEXT_FAINT);
    row.end();
    return;
  }
  // Start and right edge are taken before anything is drawn, because the times are later painted
  // at absolute positions on the same line.
  const ImVec2 row0 = ImGui::GetCursorScreenPos();
  const float right = row0.x + ImGui::GetContentRegionAvail().x;
  if (seg) {
    const std::string_view k = segment_kind_name(in.segments[*seg].kind);
    badge(fmt::format("AniSkip: {} active", k), SUCCESS_FILL, SUCCESS);
    same_line(8);
    if (styled_button(fmt::format("Skip {} (S)", k), 124, 28, ButtonKind::Primary).clicked) slot = A{A::SkipSegment{}};
  } else {
    badge(fmt::format("AniSkip: {} segment(s)", in.segments.size()), BG_RAISED, TEXT_FAINT);
  }
  // The last item is either the skip button or the count badge; its height sets the line on which
  // the times are centred.
  const float row_h = ImGui::GetItemRectSize().y;
  const float row_bottom = ImGui::GetItemRectMax().y;
  // Right to left: the remaining time at the right edge, the position before it.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 ls = text_size(Family::Proportional, 12, left);
  const ImVec2 tsz = text_size(Family::Semibold, 14, times);
  const float cy = row0.y + row_h * 0.5f;
  draw_text(dl, Family::Proportional, 12, ImVec2(right - ls.x, cy - ls.y * 0.5f), TEXT_FAINT, left);
  draw_text(dl, Family::Semibold, 14, ImVec2(right - ls.x - pt(8) - tsz.x, cy - tsz.y * 0.5f), TEXT, times);
  // Text painted straight to the draw list is no ImGui item, so its rectangle is worked out by
  // hand for the probe.
  probe_item("player_time:" + times, ImVec2(right - ls.x - pt(8) - tsz.x, cy - tsz.y * 0.5f), ImVec2(right, cy + tsz.y * 0.5f));
  // The painted times took no layout space, so the cursor is put below the badge or button
  // explicitly.
  ImGui::SetCursorScreenPos(ImVec2(row0.x, row_bottom));
  ImGui::Dummy(ImVec2(0, 0));
}

// An invisible button 22 points high takes the pointer, and the thinner bar is painted along its
// middle. Painting comes first and the seek decision last, from the same pointer fraction.
void seek_bar(const PlayerPageInputs& in, double shown, std::optional<A>& slot) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, pt(200));
  ImGui::InvisibleButton("##player_seek_bar", ImVec2(width, pt(22)));
  const ImVec2 mn = ImGui::GetItemRectMin();
  const ImVec2 mx = ImGui::GetItemRectMax();
  probe_item("player_seek_bar", mn, mx);
  const bool hovered = ImGui::IsItemHovered();
  const bool held = ImGui::IsItemActive();
  // True in the single frame the button is released, which is when a click or a finished drag may
  // seek.
  const bool deactivated = ImGui::IsItemDeactivated();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const bool active = hovered || held;
  const float L = mn.x;
  const float W = mx.x - mn.x;
  const float c = (mn.y + mx.y) * 0.5f;
  // This is half the bar's thickness: 7 points at rest, 10 while hovered or held.
  const float h = pt(active ? 5.0f : 3.5f);
  // A missing or very short duration would divide by zero or blow up the fractions below, so at
  // least one second is assumed for painting.
  const double D = std::max(in.duration, 1.0);
  const ImGuiIO& io = ImGui::GetIO();
  const bool pointer_known = ImGui::IsMousePosValid(&io.MousePos);
  // An unknown pointer position would be clamped to an end of the bar like a real one, hence the
  // separate pointer_known test before any seek.
  const float f = std::clamp((io.MousePos.x - L) / std::max(W, 1.0f), 0.0f, 1.0f);

  // Only the painting is skipped when the bar is scrolled out of view; the drag handling below
  // still runs.
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(L, c - h), ImVec2(L + W, c + h), PANEL_DARK.u32(), h);
    if (in.stats) {
      const double b = std::clamp(in.stats->buffer_percent / 100.0, 0.0, 1.0);
      if (b > 0.005) {
        dl->AddRectFilled(ImVec2(L, c - h), ImVec2(L + W * static_cast<float>(b), c + h), Rgba{56, 189, 248, 65}.u32(), h);
        probe_item("player_seek_buffer", ImVec2(L, c - h), ImVec2(L + W * static_cast<float>(b), c + h));
      }
    }
    // Paint order matters: segments cover the buffered part, the played part covers the segments,
    // and the knob lies on top.
    for (const SegmentView& s : in.segments) {
      const double a = std::clamp(s.start / D, 0.0, 1.0);
      const double e = std::clamp(s.end / D, 0.0, 1.0);
      // Drops segments with no width left, such as one wholly past the end whose two fractions
      // both clamp to 1. The negated test drops values that are not numbers as well.
      if (!(a < e)) continue;
      dl->AddRectFilled(ImVec2(L + W * static_cast<float>(a), c - h), ImVec2(L + W * static_cast<float>(e), c + h),
                        segment_color(s.kind).u32(), pt(2));
    }
    const float x = L + W * static_cast<float>(std::clamp(shown / D, 0.0, 1.0));
    dl->AddRectFilled(ImVec2(L, c - h), ImVec2(x, c + h), ACCENT.u32(), h);
    const float r = pt(active ? 8.0f : 6.0f);
    dl->AddCircleFilled(ImVec2(x, c), r + pt(3), Rgba{225, 29, 72, 85}.u32());
    dl->AddCircleFilled(ImVec2(x, c), r, TEXT.u32());
    probe_item("player_seek_knob", ImVec2(x - r, c - r), ImVec2(x + r, c + r));
    // The bubble needs a real duration and the pointer over the bar, so it goes away when a drag
    // strays off it.
    if (active && in.duration > 1 && hovered) {
      const double t = f * in.duration;
      std::string text = minutes_seconds(t);
      // Looks up the segment under the pointer, not the one playing, to tell the user what a click
      // there would reach.
      if (auto seg = current_segment(in.segments, t)) text += fmt::format(" \u2022 {}", segment_kind_name(in.segments[*seg].kind));
      // The width is estimated from the byte count instead of measured: "12:34" gives 5 * 7.2 + 16
      // = 52 and is raised to 58.
      const float bw = pt(std::max(static_cast<float>(text.size()) * 7.2f + 16.0f, 58.0f));
      // Keeps the bubble within the bar. On a bar narrower than the bubble the upper bound would
      // fall below the lower, which std::clamp does not allow, so it is raised to match.
      const float cx = std::clamp(io.MousePos.x, L + bw * 0.5f, std::max(L + bw * 0.5f, L + W - bw * 0.5f));
      const ImVec2 b0(cx - bw * 0.5f, c - h - pt(26));
      const ImVec2 b1(cx + bw * 0.5f, c - h - pt(6));
      dl->AddRectFilled(b0, b1, NEAR_BLACK.u32(), pt(6));
      dl->AddRect(b0, b1, HAIRLINE_STRONG.u32(), pt(6), 0, pt(1));
      const ImVec2 ts = text_size(Family::Proportional, 11, text);
      draw_text(dl, Family::Proportional, 11, ImVec2(cx - ts.x * 0.5f, (b0.y + b1.y - ts.y) * 0.5f), TEXT, text);
      probe_item("player_seek_hover:" + text, b0, b1);
    }
  }

  // ImGui reports dragging only once the pointer has passed its movement threshold, so a slightly
  // shaky click still counts as a click.
  const bool dragging = held && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
  if (in.duration > 1) {
    // A drag ends at its last position; a plain click seeks where it landed. A drag frame
    // without a pointer position drops the value: it no longer says where the user is.
    const ScrubStep step = seek_bar_scrub(dragging && pointer_known, deactivated, false, f, in.duration);
    // The scrub result goes first, and a release without one is treated as a plain click: fraction
    // 0.25 of 1440 seconds seeks to 360.
    if (step.seek_to) {
      slot = A{A::SeekTo{*step.seek_to}};
    } else if (deactivated && pointer_known) {
      slot = A{A::SeekTo{f * in.duration}};
    }
  }
}

// Starts a frame whose size is not known yet: content goes to the upper channel, inset by 12 and 8
// points. prompt_frame_end must follow with the same splitter and start, and it adds the same
// insets at the far sides.
void prompt_frame_begin(ImDrawListSplitter& split, ImVec2& start) {
  start = ImGui::GetCursorScreenPos();
  split.Split(ImGui::GetWindowDrawList(), 2);
  split.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + pt(12), start.y + pt(8)));
  ImGui::BeginGroup();
}

// Unlike Panel, which spans the available width, this frame is sized to the group's own rectangle.
// It is painted in the lower channel before the merge, so it ends up behind the text and buttons.
void prompt_frame_end(ImDrawListSplitter& split, ImVec2 start, Rgba stroke, float stroke_w) {
  ImGui::EndGroup();
  const ImVec2 max(ImGui::GetItemRectMax().x + pt(12), ImGui::GetItemRectMax().y + pt(8));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  split.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(start, max, BG_RAISED.u32(), pt(10));
  dl->AddRect(start, max, stroke.u32(), pt(10), 0, pt(stroke_w));
  split.Merge(dl);
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
}

// The three prompts are independent and can stand one under another in the same frame; each opens
// and closes its own frame.
void prompts(const PlayerPageInputs& in, std::optional<A>& slot) {
  if (in.up_next) {
    space(10);
    ImDrawListSplitter split;
    ImVec2 start;
    prompt_frame_begin(split, start);
    FlowRow row(8, 6);
    const std::string t = fmt::format("Up Next: Episode {} in {}s", in.up_next->first, up_next_seconds(in.up_next->second));
    row.item(text_size(Family::Semibold, 13, t).x / current_zoom());
    label(t, Family::Semibold, 13, TEXT);
    row.item(button_width("Play Now", 92, ButtonKind::Primary));
    if (styled_button("Play Now", 92, 28, ButtonKind::Primary).clicked) slot = A{A::NextEpisode{}};
    row.item(button_width("Cancel", 72, ButtonKind::Secondary));
    if (styled_button("Cancel", 72, 28, ButtonKind::Secondary).clicked) slot = A{A::CancelAutoNext{}};
    row.end();
    prompt_frame_end(split, start, HOVER_STROKE, 1.0f);
  }
  if (in.next_season != nullptr) {
    space(10);
    // The anime is copied, and the start action is built from this copy rather than from the
    // pointer in the inputs.
    const Anime pending = *in.next_season;
    ImDrawListSplitter split;
    ImVec2 start;
    prompt_frame_begin(split, start);
    FlowRow row(8, 6);
    const std::string t = fmt::format("Season Complete! Next up: {}", display_title(pending.title, "English"));
    row.item(text_size(Family::Semibold, 13, t).x / current_zoom());
    label(t, Family::Semibold, 13, TEXT);
    row.item(button_width("Start Ep 1", 98, ButtonKind::Primary));
    if (styled_button("Start Ep 1", 98, 28, ButtonKind::Primary).clicked) slot = A{A::StartNextSeason{pending}};
    row.item(button_width("Dismiss", 72, ButtonKind::Secondary));
    if (styled_button("Dismiss", 72, 28, ButtonKind::Secondary).clicked) slot = A{A::DismissPending{}};
    row.end();
    prompt_frame_end(split, start, LINK, 1.2f);
  }
  // The rating is saved under the anime's id, so the prompt also needs an anime to be present.
  if (in.rating_prompt && in.anime != nullptr) {
    space(8);
    ImDrawListSplitter split;
    ImVec2 start;
    prompt_frame_begin(split, start);
    FlowRow row(6, 6);
    row.item(text_size(Family::Semibold, 12.5f, "Rate on AniList:").x / current_zoom());
    label("Rate on AniList:", Family::Semibold, 12.5f, ED_COLOR);
    for (int n = 1; n <= 10; ++n) {
      const std::string t = std::to_string(n);
      row.item(chip_width(t));
      if (chip(t, false).clicked) slot = A{A::SaveAniListEntry{in.anime->id, static_cast<float>(n)}};
    }
    row.item(button_width("\u00d7", 28, ButtonKind::Secondary));
    // Sends the same action as the season prompt's Dismiss button, so the receiver cannot tell
    // from it which of the two was closed.
    if (styled_button("\u00d7", 28, 26, ButtonKind::Secondary).clicked) slot = A{A::DismissPending{}};
    row.end();
    prompt_frame_end(split, start, ED_COLOR, 1.0f);
  }
}

// Copies the playback state into the deck's own structure and lets the deck functions draw into
// wrapping rows: two separate rows on a narrow page, one shared row otherwise.
void control_deck(const PlayerPageInputs& in, bool narrow, std::optional<A>& slot) {
  DeckControlsState s;
  s.playing = in.playing;
  s.narrow = narrow;
  s.muted = in.muted;
  s.volume = in.volume;
  s.speed = in.speed;
  s.sleep_label = in.sleep_label;
  s.on_top = in.on_top;
  s.fullscreen = in.fullscreen;
  s.sleep_timer = in.sleep_timer;
  // Wrapping rows: no control is ever cut off at the card's edge.
  auto in_row = [](FlowRow& row) {
    // The deck calls this with a control's gap and size before drawing it. The row is captured by
    // reference, so the returned function must not outlive it.
    return [&row](float gap, float width, float height) { row.item_after(gap, width, height); };
  };
  // Lines as tall as the deck's buttons, the shorter slider and combos centred on them.
  if (narrow) {
    FlowRow buttons(6, 6, 36);
    mpv_deck_buttons(in.playing, narrow, in.transport_enabled, in_row(buttons), slot);
    buttons.end();
    space(6);
    FlowRow controls(6, 6, 36);
    mpv_deck_controls(s, in_row(controls), 6, slot);
    controls.end();
  } else {
    FlowRow row(6, 6, 36);
    mpv_deck_buttons(in.playing, narrow, in.transport_enabled, in_row(row), slot);
    mpv_deck_controls(s, in_row(row), 4, slot);
    row.end();
  }
}

// Splits the tracks by kind into pointers into the inputs, valid for this call, and ignores kinds
// other than audio and sub. The subtitle delay buttons follow even when both lists are empty.
void tracks_row(const PlayerPageInputs& in, std::optional<A>& slot) {
  std::vector<const MpvTrack*> audio;
  std::vector<const MpvTrack*> subs;
  for (const MpvTrack& t : in.tracks) {
    if (t.kind == "audio") audio.push_back(&t);
    if (t.kind == "sub") subs.push_back(&t);
  }
  FlowRow row(0, 6);
  auto caption = [&](std::string_view text, float gap) {
    // The row's own gap is zero, so a caption counts its leading gap as part of its width and then
    // moves the cursor past it. Unlike the gap of item_after, this one remains when the caption
    // wraps to a new line.
    row.item(gap + text_size(Family::Proportional, 12, text).x / current_zoom());
    if (gap > 0) {
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + pt(gap), ImGui::GetCursorScreenPos().y));
    }
    label(text, Family::Proportional, 12, TEXT_FAINT);
  };
  if (!audio.empty()) {
    caption("Audio Track:", 0);
    const MpvTrack* sel = nullptr;
    for (const MpvTrack* t : audio) {
      if (t->selected) {
        sel = t;
        break;
      }
    }
    // With no track marked as selected the box reads "Default" and id 1 is taken as the current
    // one.
    const int64_t current = sel ? sel->id : 1;
    row.item_after(6, 196);
    ImGui::SetNextItemWidth(pt(196));
    // The label is a temporary string that lives until the whole condition has been evaluated, so
    // its pointer holds for the call.
    if (toolkit_combo("##mpv_audio_track", sel ? track_label(*sel).c_str() : "Default")) {
      for (const MpvTrack* t : audio) {
        if (ImGui::Selectable(track_label(*t).c_str(), t->id == current) && t->id != current) {
          slot = A{A::SelectAudio{t->id}};
        }
      }
      ImGui::EndCombo();
    }
    probe_item("mpv_audio_track", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  }
  if (!subs.empty()) {
    caption("Subtitles:", 12);
    const MpvTrack* sel = nullptr;
    for (const MpvTrack* t : subs) {
      if (t->selected) {
        sel = t;
        break;
      }
    }
    row.item_after(6, 196);
    ImGui::SetNextItemWidth(pt(196));
    if (toolkit_combo("##mpv_sub_track", sel ? track_label(*sel).c_str() : "Off")) {
      // Subtitles can be switched off, which is sent as an empty id; the entry counts as current
      // when no subtitle track is selected.
      if (ImGui::Selectable("Off", sel == nullptr) && sel != nullptr) slot = A{A::SelectSub{std::nullopt}};
      for (const MpvTrack* t : subs) {
        const bool is_current = sel != nullptr && sel->id == t->id;
        if (ImGui::Selectable(track_label(*t).c_str(), is_current) && !is_current) slot = A{A::SelectSub{t->id}};
      }
      ImGui::EndCombo();
    }
    probe_item("mpv_sub_track", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  }
  caption("Sub Delay:", 12);
  struct Step {
    std::string text;
    float min_w;
    const char* tip;
    double value;
  };
  const double d = in.sub_delay;
  // Each button carries the resulting delay, not a difference. At 0.2 the values are -0.3, 0.1, 0,
  // 0.3 and 0.7, and the middle button shows the present delay while resetting it.
  const Step steps[] = {{"-0.5s", 46, "Advance subtitles by 0.5s", d - 0.5},
                        {"-0.1s", 46, "Advance subtitles by 0.1s", d - 0.1},
                        {sub_delay_label(d), 52, "Reset subtitle delay to 0.0s", 0.0},
                        {"+0.1s", 46, "Delay subtitles by 0.1s", d + 0.1},
                        {"+0.5s", 46, "Delay subtitles by 0.5s", d + 0.5}};
  for (const Step& s : steps) {
    row.item_after(6, button_width(s.text, s.min_w, ButtonKind::Secondary));
    Response r = styled_button(s.text, s.min_w, 26, ButtonKind::Secondary);
    if (r.clicked) slot = A{A::SetSubDelay{s.value}};
    hover_text(r, s.tip);
  }
  row.end();
}

// Draws one source as a card. `i` indexes the full source list and is also what the switch action
// carries; `rows` must run parallel to `sources`, since both are read at that index.
void source_row(const PlayerPageInputs& in, size_t i, std::optional<A>& slot) {
  const TorrentSource& s = in.sources[i];
  const auto& row = in.rows[i];
  const bool selected = in.current_source == i;
  const bool narrow = ImGui::GetContentRegionAvail().x / current_zoom() < 560;
  const bool direct = is_web_link(s.magnet);
  // The cards repeat the same button captions, so the index is pushed to keep their ids apart.
  ImGui::PushID(static_cast<int>(i));
  Panel card(selected ? BG_HOVER : BG_SURFACE, selected ? HOVER_STROKE : HAIRLINE, 12, narrow ? 10 : 12,
             narrow ? 10 : 12, selected ? 1.5f : 1.0f);
  auto label_block = [&](float width) {
    title_with_badges(s.title, narrow, width, [&] {
      FlowRow badges(6, 4);
      auto put = [&](const std::string& t, Rgba fill, Rgba col) {
        badges.item(badge_width(t));
        badge(t, fill, col);
      };
      if (direct) {
        put("Direct HLS", INFO_FILL, LINK);
      } else {
        put("P2P Torrent", TAG_FILL, TAG_TEXT);
      }
      auto [lf, lt] = audio_badge_colors(row.language);
      put(row.language, lf, lt);
      if (s.quality) put(*s.quality, ACCENT_WASH, ACCENT_LIGHT);
      if (row.release_group) put(*row.release_group, BG_RAISED, TEXT_DIM);
      put(s.size, BG_RAISED, TEXT_FAINT);
      // Direct streams have no seeders, so the seed badge is left to torrents.
      if (!direct) {
        if (s.seeders > 0) {
          put(row.seeds_text, SUCCESS_FILL, SUCCESS);
        } else {
          put(row.seeds_text, BG_RAISED, TEXT_FAINT);
        }
      }
      badges.end();
    });
  };
  TextButtonLook stream;
  stream.family = Family::Semibold;
  stream.size = 13;
  stream.height = 34;
  stream.radius = 9;
  stream.fill = selected ? SUCCESS : ACCENT;
  stream.border = TRANSPARENT;
  const char* stream_text = selected ? "Playing" : "Stream";
  TextButtonLook copy;
  copy.family = Family::Proportional;
  copy.height = 34;
  copy.radius = 9;
  copy.text = TEXT_DIM;
  // Widens the padding until the button reaches its minimum width: text of 48 with padding 28
  // makes 76, so for a minimum of 96 the padding becomes 48. Size and padding must be set before
  // the call, because the text is measured with them.
  auto fit = [](TextButtonLook& l, std::string_view text, float min_w) {
    const float tw = text_size(l.family, l.size, text).x / current_zoom();
    l.pad = std::max(l.pad, min_w - tw);
  };
  if (!narrow) {
    const float avail = ImGui::GetContentRegionAvail().x / current_zoom();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    // Leaves 150 points at the right for the two buttons, but gives the text at least 160.
    label_block(std::max(avail - 150, 160.0f));
    // Read straight after the block, before the buttons replace it as the last item.
    const float h = ImGui::GetItemRectSize().y;
    fit(stream, stream_text, 96);
    copy.size = 13;
    copy.pad = 20;
    fit(copy, "Copy", 34);
    const float sw = text_button_width(stream_text, stream);
    const float cwid = text_button_width("Copy", copy);
    const float right = top.x + pt(avail);
    // Right-aligns the pair and centres it on the text block: a block 60 high and buttons of 34
    // give 13 down. A block lower than the buttons gives no offset.
    ImGui::SetCursorScreenPos(ImVec2(right - pt(sw + 8 + cwid), top.y + std::max(0.0f, (h - pt(34)) * 0.5f)));
    if (text_button("Copy", copy)) slot = A{A::CopyLink{s.magnet}};
    tip_last("Copy magnet / stream URL");
    same_line(8);
    if (text_button(stream_text, stream)) slot = A{A::SwitchSource{i}};
    tip_last("");
    // The buttons were placed out of the normal flow, so the cursor is set below whichever reaches
    // further down before the card measures itself.
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(top.y + h, ImGui::GetItemRectMax().y)));
    ImGui::Dummy(ImVec2(0, 0));
  } else {
    // A narrow card gives the text its full width and puts the buttons on a line of their own
    // below, the stream button first.
    label_block(ImGui::GetContentRegionAvail().x / current_zoom());
    space(8);
    fit(stream, stream_text, 104);
    copy.size = 12.5f;
    copy.pad = 20;
    fit(copy, "Copy Link", 78);
    if (text_button(stream_text, stream)) slot = A{A::SwitchSource{i}};
    tip_last("");
    same_line(8);
    if (text_button("Copy Link", copy)) slot = A{A::CopyLink{s.magnet}};
    tip_last("");
  }
  ImGui::PopID();
}

// Takes the arc's start angle from the clock at 6 radians a second, about one turn a second, so no
// state is kept between frames.
void spinner() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float r = pt(7);
  ImGui::Dummy(ImVec2(r * 2, r * 2));
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  auto pts = arc_points(ImVec2(p.x + r, p.y + r), r - 1, t, t + 4.5f, 16);
  ImGui::GetWindowDrawList()->AddPolyline(pts.data(), static_cast<int>(pts.size()), LINK.u32(), 0, pt(2));
  // Asks for another frame; without it the arc would stand still until some input caused a redraw.
  request_repaint();
}

void sources_panel(const PlayerPageInputs& in, SourceFilter& filter, bool narrow, float w, std::optional<A>& slot) {
  {
    FlowRow head(8, 6);
    const float ts = narrow ? 16.5f : 18.0f;
    head.item(text_size(Family::Bold, ts, "Stream & Torrent Sources").x / current_zoom());
    label("Stream & Torrent Sources", Family::Bold, ts, TEXT);
    if (in.discovering) {
      // Matches the spinner's diameter, twice its radius of 7 points.
      head.item(14);
      spinner();
      head.item(text_size(Family::Proportional, 13, "Discovering providers...").x / current_zoom());
      label("Discovering providers...", Family::Proportional, 13, TEXT_FAINT);
    } else {
      const std::string b = fmt::format("{} sources", in.sources.size());
      head.item(badge_width(b));
      badge(b, BG_SURFACE, TEXT_FAINT);
    }
    head.end();
  }
  if (!in.sources.empty()) {
    space(6);
    FlowRow row(6, 6);
    for (std::string_view c : kChips) {
      row.item(chip_width(c));
      if (chip(c, filter.chip == c).clicked) filter.chip = std::string(c);
    }
    float fw = 220;
    if (narrow) {
      // After the last chip the cursor is back at the left of the next line, so the full width
      // less the chip's right end is the room beside it. With 400 points and a chip ending at 180
      // the field gets 220 - 8 = 212; below 150 it keeps 150 and wraps.
      const float rest = (ImGui::GetContentRegionAvail().x - (ImGui::GetItemRectMax().x - ImGui::GetCursorScreenPos().x)) /
                         current_zoom();
      fw = std::clamp(rest - 8, 150.0f, 320.0f);
    }
    row.item(fw);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(10, 5));
    ImGui::SetNextItemWidth(pt(fw));
    toolkit_field("##source_filter", "Filter release group / quality...", filter.text);
    ImGui::PopStyleVar();
    probe_item("source_filter", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    row.end();
  }
  space(8);
  if (!in.sources.empty() || in.discovering) {
    // Lower case and trimming apply to a copy, so the field keeps what the user typed.
    const std::string query = rt::text::unicode_lower(rt::text::trim(filter.text));
    const std::vector<ShownSource> kept = source_filter_chip(in.sources, in.rows, filter.chip, query);
    if (kept.empty()) {
      label("No sources match the active filter.", Family::Proportional, 13, TEXT_FAINT);
      return;
    }
    for (const ShownSource& shown : kept) {
      // The position refers to the unfiltered list, so selection and switching stay right whatever
      // the filter hides.
      source_row(in, shown.position, slot);
      space(8);
    }
    return;
  }
  Panel empty(BG_SURFACE, HAIRLINE, 14, narrow ? 14 : 20, narrow ? 14 : 20);
  wrapped_text("No sources loaded yet. Pick an anime from Home, Discover, or My List and click 'Watch Episode' or "
               "'Sources'.",
               13, TEXT_FAINT, std::max(w - (narrow ? 32 : 44), 200.0f));
}

}  // namespace

// Entry point, called once a frame with the page's data. Lays out the now-playing card, the
// playback card and the source list in a scrolling child window, and returns whatever action they
// left in the slot.
std::optional<PlayerPageAction> player_page(const PlayerPageInputs& in, SourceFilter& filter) {
  std::optional<A> slot;
  // With ImGui's own spacing at zero, the gaps come from the explicit space calls and the rows'
  // own values. It has to be popped after the child window has ended.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("player_page", ImVec2(0, 0), false);
  const float w = ImGui::GetContentRegionAvail().x / current_zoom();
  const bool narrow = w < 560;
  const float m = narrow ? 12 : 16;
  // Subtracts both margins and 4 points more, with a floor of 220: a page of 800 gives 800 - 32 -
  // 4 = 764.
  const float cw = std::max(w - 2 * m - 4, 220.0f);
  // The cards keep their minimum width even when the page is narrower.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  auto card = [&](auto&& body) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    HeroRegion region(ImVec2(origin.x, p.y), origin.x + pt(cw + 2 * m), 0, 0);
    {
      // The inner scope makes the panel paint its frame and restore its edges before the region
      // puts back the ones it saved.
      Panel frame(BG_SURFACE, HAIRLINE, 12, m, m);
      body();
    }
    region.end();
  };
  card([&] {
    now_playing(in, narrow, cw, slot);
    space(10);
    episode_deck(in, narrow, cw, slot);
  });
  space(14);
  // Read before the seek bar runs, so the times, knob and played part all use one position in this
  // frame; a drag position stored later in the pass shows up in the next.
  const std::optional<double> drag = memory_get<double>(memory_id(kScrubDragId));
  const double shown = drag.value_or(in.position);
  card([&] {
    skip_status(in, narrow, shown, slot);
    prompts(in, slot);
    space(10);
    seek_bar(in, shown, slot);
    space(12);
    control_deck(in, narrow, slot);
    bool any_track = false;
    for (const MpvTrack& t : in.tracks) any_track = any_track || t.kind == "audio" || t.kind == "sub";
    // A connected player without tracks still gets the row, since the subtitle delay can be set
    // there.
    if (any_track || in.connected) {
      space(10);
      tracks_row(in, slot);
    }
  });
  space(16);
  sources_panel(in, filter, narrow, w, slot);
  space(16);
  // ImGui requires this call whatever BeginChild returned, which is why that result is not looked
  // at.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  return slot;
}

}  // namespace velmora_anime::ui
