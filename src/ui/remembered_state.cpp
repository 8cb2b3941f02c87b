/*
 * Derives widget memory identifiers and reads, writes or memoises the values stored under them.
 * Plain values fall back to a default when absent, so no setup call is needed before the first
 * read. Cached results are found by identifier, by a key compared on each call, or both, so
 * whatever may change a result has to be part of one of them. The seek bar and the drawer also
 * rely on entries being removed at the right moment.
 */
#include "ui/remembered_state.hpp"

#include "text/display_text.hpp"
#include "ui/widget_kit.hpp"

#include <rt/text.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace velmora_anime::ui {
namespace {

// Absent for an empty or blank field: all of those are one key.
std::optional<std::string> field_key(std::string_view field) {
  // Trimming only decides whether the field is blank; the key keeps the text as typed, so "/a" and
  // "/a " are probed separately.
  if (rt::text::trim(field).empty()) return std::nullopt;
  return std::string(field);
}

}  // namespace

void set_card_width(float points) { memory_put(memory_id(kCardWidthId), std::clamp(points, 110.0f, 260.0f)); }

float card_width() { return memory_get<float>(memory_id(kCardWidthId)).value_or(kDefaultCardWidth); }

// The 12 points come off the width before the poster ratio is applied: the default 178 gives 166 *
// 224 / 166 + 88 = 312.
float card_height(float width) { return std::round((width - 12.0f) * 224.0f / 166.0f) + 88.0f; }

void note_hovered_anime(const Anime& show) { memory_put(memory_id(kHoverAnimeId), show); }

std::optional<Anime> take_hovered_anime() { return memory_take<Anime>(memory_id(kHoverAnimeId)); }

ImGuiID carousel_nav_id(ImGuiID widget, std::string_view row_name) {
  return memory_id(widget, "carousel_nav_" + std::string(row_name));
}

CarouselNavState carousel_nav_state(ImGuiID id) { return memory_get<CarouselNavState>(id).value_or(CarouselNavState{}); }

void set_carousel_nav_state(ImGuiID id, const CarouselNavState& s) { memory_put(id, s); }

ImGuiID hero_content_height_id(uint32_t anime_id, float available_width) {
  // Widths within one 16-point band share a measured height: 800 to 815 all give band 50, and
  // everything up to 260 gives band 16. Small resizes therefore reuse the height instead of
  // starting again from 0.
  const auto band = static_cast<uint64_t>(std::floor(std::max(available_width, 260.0f) / 16.0f));
  return memory_id("hero_content_h", {anime_id, band});
}

ImGuiID details_hero_height_id(uint32_t anime_id, float width, uint8_t view_state) {
  // The lower limit of 0 matters because converting a negative float to an unsigned integer is
  // undefined.
  const auto band = static_cast<uint64_t>(std::floor(std::max(width, 0.0f) / 16.0f));
  return memory_id("details_hero_h", {anime_id, band, view_state});
}

float remembered_height(ImGuiID id) { return memory_get<float>(id).value_or(0.0f); }

void remember_height(ImGuiID id, float points) { memory_put(id, points); }

ImGuiID list_row_hover_id(ImGuiID widget, uint32_t anime_id) {
  const uint64_t n = anime_id;
  // The row's identifier seeds the hash of the show id, so the same show listed under two widgets
  // keeps two separate hover states.
  return ImHashData(&n, sizeof n, memory_id(widget, "search_list_row"));
}

ImGuiID clean_description_id(const Anime& show) {
  // A missing description and an empty one both count as length 0 and share an entry.
  return memory_id("clean_desc", {show.id, show.description ? show.description->size() : 0});
}

ImGuiID description_snippet_id(uint32_t anime_id) { return memory_id("search_desc_snip", {anime_id}); }

std::string cached_clean_description(ImGuiID id, const Anime& show) {
  // An empty cleaned text is stored as well and counts as a hit, so shows without a description
  // are not cleaned every frame. The hit is not checked against `show`; the identifier must belong
  // to it.
  if (auto hit = memory_get<std::string>(id)) return *hit;
  std::string clean = clean_synopsis(show);
  memory_put(id, clean);
  return clean;
}

std::string cached_description_snippet(ImGuiID id, const Anime& show) {
  if (auto hit = memory_get<std::string>(id)) return *hit;
  // Cleaning comes before cutting, so the 155 characters are counted in the text the reader sees.
  std::string snip = truncate_chars(clean_synopsis(show), 155);
  memory_put(id, snip);
  return snip;
}

ThemeFilterText theme_filter_text() {
  ThemeFilterText t;
  t.query = memory_get<std::string>(memory_id(kThemeFilterQueryId)).value_or("");
  t.category = memory_get<std::string>(memory_id(kThemeFilterCatId)).value_or("Popular");
  return t;
}

void set_theme_filter_text(const ThemeFilterText& t) {
  memory_put(memory_id(kThemeFilterQueryId), t.query);
  memory_put(memory_id(kThemeFilterCatId), t.category);
}

LogLines cached_log_snapshot(ImGuiID id, uint64_t counter, const std::function<LogLines()>& snapshot) {
  return memory_memo<uint64_t, LogLines>(id, counter, [&](uint64_t) { return snapshot(); });
}

std::optional<MpvShaderDir> settings_cached_mpv_config_dir(ImGuiID id, std::string_view field,
                                                           const FindMpvConfigDir& find, const CountShaders& count) {
  using Result = std::optional<MpvShaderDir>;
  return memory_memo<std::optional<std::string>, Result>(id, field_key(field), [&](const std::optional<std::string>& key) -> Result {
    auto folder = find(key);
    // Returning an empty result lets the memo keep the failure too, and shaders are counted only
    // in a folder that was found.
    if (!folder) return std::nullopt;
    return MpvShaderDir{*folder, count(*folder)};
  });
}

std::string mpv_config_dir_badge(const std::optional<MpvShaderDir>& dir) {
  if (!dir) return "No mpv shaders dir detected";
  if (dir->shader_count > 0) return fmt::format("Anime4K Shaders: {} ({} .glsl)", dir->folder.string(), dir->shader_count);
  return fmt::format("Config Dir: {}", dir->folder.string());
}

std::pair<std::filesystem::path, bool> settings_cached_mpv_binary(ImGuiID id, std::string_view field,
                                                                  const LocateMpv& locate) {
  using Result = std::pair<std::filesystem::path, bool>;
  return memory_memo<std::optional<std::string>, Result>(id, field_key(field), [&](const std::optional<std::string>& key) {
    std::filesystem::path p = locate(key);
    std::error_code ec;
    // The error_code overload does not throw on a file system error; a path that cannot be checked
    // is reported as not existing.
    const bool exists = std::filesystem::exists(p, ec) && !ec;
    return Result{std::move(p), exists};
  });
}

ScrubStep seek_bar_scrub(bool dragging, bool drag_ended, bool clicked, float pointer_fraction, double duration) {
  const ImGuiID id = memory_id(kScrubDragId);
  ScrubStep out;
  // Each dragging frame overwrites the stored time: a fraction of 0.25 over 1440 seconds stores
  // 360, and a pointer past the right end stores 1440.
  if (dragging) {
    const double t = std::clamp(static_cast<double>(pointer_fraction), 0.0, 1.0) * duration;
    memory_put(id, t);
    // The take runs on every frame without dragging, before the flags are tested, so the entry is
    // gone whether or not a seek follows. Testing the flags first would let a stale time survive
    // until a later drag's end.
    out.shown = t;
  } else if (std::optional<double> stored = memory_take<double>(id); stored && drag_ended && !clicked) {
    out.seek_to = stored;
  }
  return out;
}

bool drawer_scroll_once() {
  const ImGuiID id = memory_id(kDrawerScrolledId);
  const bool scroll = !memory_get<bool>(id).value_or(false);
  // Marks the scroll as done in the same call that grants it, so later calls give false until
  // clear_drawer_scrolled removes the entry.
  memory_put(id, true);
  return scroll;
}

void clear_drawer_scrolled() { memory_remove<bool>(memory_id(kDrawerScrolledId)); }

ImGuiID next_frame_delay_id(ImGuiID viewport) { return memory_id("vp-next", {viewport}); }

// With no delay and a predicted frame of 0.016 the result is 0.049. A delay of 0 still waits
// 0.002, which prevents a repaint loop without pause, and the sum never exceeds 0.1.
double player_repaint_after(std::optional<double> delay, double predicted_frame) {
  const double wait = delay ? std::clamp(*delay, 0.002, 0.050) : 0.033;
  return wait + std::clamp(predicted_frame, 0.0, 0.050);
}

}  // namespace velmora_anime::ui
