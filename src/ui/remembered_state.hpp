#pragma once
// The values the interface keeps in widget memory from one frame to the next and the memoised
// results it must not recompute every frame: their identifiers, what an absent entry means, and
// the few operations with a rule of their own. GUI thread only; each call is one access to the
// store, and a memo's computation runs inside it (so never call one from inside another).

#include "records/types.hpp"
#include "ui/widget_memory.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::ui {

// Identifier texts shared by the shell, the pages and the player.
inline constexpr std::string_view kRailUserId = "velmora_sidebar_rail_user";
inline constexpr std::string_view kCardWidthId = "velmora_card_w";
inline constexpr std::string_view kHoverAnimeId = "spec_hover_card_anime";
inline constexpr std::string_view kThemeFilterQueryId = "search_theme_filter_query";
inline constexpr std::string_view kThemeFilterCatId = "search_theme_filter_cat";
inline constexpr std::string_view kScrubDragId = "player_scrub_drag";
inline constexpr std::string_view kDebugLogsOpenId = "settings_debug_logs_open";
inline constexpr std::string_view kLogSnapshotId = "settings_live_logs_snapshot";
inline constexpr std::string_view kMpvConfigDirId = "settings_mpv_cfg_cache";
inline constexpr std::string_view kMpvBinaryId = "settings_mpv_bin_cache";
inline constexpr std::string_view kDrawerScrolledId = "vp-drawer-scrolled";

// ---- anime cards ----

inline constexpr float kDefaultCardWidth = 178.0f;
// Stores the width, limited to 110..260 points, for every card drawn after it.
void set_card_width(float points);
// The stored card width, 178 when no layout stored one.
float card_width();
// A card's height for its width: the poster plus 88 points of text.
float card_height(float width);

// The show under the pointer this frame (written by cards and rows, taken once per frame by the
// application's hover prefetch).
void note_hovered_anime(const Anime& show);
std::optional<Anime> take_hovered_anime();

// ---- rows and heroes ----

// A carousel row's arrows and the scroll an arrow click asked for, applied in the next frame.
struct CarouselNavState {
  std::optional<float> pending_scroll;  // points
  bool left_enabled = false;
  bool right_enabled = false;
  bool operator==(const CarouselNavState&) const = default;
};
ImGuiID carousel_nav_id(ImGuiID widget, std::string_view row_name);
CarouselNavState carousel_nav_state(ImGuiID id);  // absent: nothing pending, both arrows off
void set_carousel_nav_state(ImGuiID id, const CarouselNavState& s);

// Measured hero heights (absent reads as 0), keyed by the show and a 16-point width band.
ImGuiID hero_content_height_id(uint32_t anime_id, float available_width);
ImGuiID details_hero_height_id(uint32_t anime_id, float width, uint8_t view_state);
float remembered_height(ImGuiID id);
void remember_height(ImGuiID id, float points);

// A list row's hover from the previous frame, under the row widget's id and the show.
ImGuiID list_row_hover_id(ImGuiID widget, uint32_t anime_id);

// ---- memoised texts ----

// Keyed by the show and its description's length, so a description that arrives later (or
// changes length) is cleaned again.
ImGuiID clean_description_id(const Anime& show);
ImGuiID description_snippet_id(uint32_t anime_id);
// The show's cleaned description, computed once per identifier.
std::string cached_clean_description(ImGuiID id, const Anime& show);
// The cleaned description cut to 155 characters, computed once per identifier.
std::string cached_description_snippet(ImGuiID id, const Anime& show);

// The Discover theme filter's text and category ("Popular" when absent); written together.
struct ThemeFilterText {
  std::string query;
  std::string category = "Popular";
};
ThemeFilterText theme_filter_text();
void set_theme_filter_text(const ThemeFilterText& t);

// ---- Settings page ----

using LogLines = std::shared_ptr<const std::vector<std::string>>;
// The log lines for a change counter: the stored snapshot while the counter is the same (shared,
// not copied), else a new one from `snapshot`.
LogLines cached_log_snapshot(ImGuiID id, uint64_t counter, const std::function<LogLines()>& snapshot);

// The mpv configuration folder and its shader count for the Settings field's text; probed once
// per distinct text (a blank field is one key, "none"). A folder that is not found is remembered
// as not found.
struct MpvShaderDir {
  std::filesystem::path folder;
  size_t shader_count = 0;
  bool operator==(const MpvShaderDir&) const = default;
};
using FindMpvConfigDir = std::function<std::optional<std::filesystem::path>(const std::optional<std::string>&)>;
using CountShaders = std::function<size_t(const std::filesystem::path&)>;
std::optional<MpvShaderDir> settings_cached_mpv_config_dir(ImGuiID id, std::string_view field,
                                                           const FindMpvConfigDir& find, const CountShaders& count);
// The badge text of the configuration folder field.
std::string mpv_config_dir_badge(const std::optional<MpvShaderDir>& dir);

// The mpv executable found for the field's text and whether it exists; probed once per text.
using LocateMpv = std::function<std::filesystem::path(const std::optional<std::string>&)>;
std::pair<std::filesystem::path, bool> settings_cached_mpv_binary(ImGuiID id, std::string_view field,
                                                                  const LocateMpv& locate);

// ---- Player page ----

// One frame of the seek bar's remembered drag. While the thumb is dragged the pointer's time
// (fraction limited to 0..1, times the duration) is stored and shown instead of the position; the
// drag's end takes it and seeks there; a click removes it (the click seeks by itself); a value
// found while nothing happens is stale and dropped without a seek.
struct ScrubStep {
  std::optional<double> shown;    // seconds, instead of the playback position
  std::optional<double> seek_to;  // seconds
};
ScrubStep seek_bar_scrub(bool dragging, bool drag_ended, bool clicked, float pointer_fraction, double duration);

// ---- built-in player ----

// True the first time it is asked after the drawer opened (the drawer then scrolls its current
// entry into view); the overlay clears it while the drawer is closed.
bool drawer_scroll_once();
void clear_drawer_scrolled();

// The viewport's wish for its next frame, under ("vp-next", viewport).
ImGuiID next_frame_delay_id(ImGuiID viewport);
// When to repaint for a wanted delay: 33 ms when none is given, else the delay limited to
// 2..50 ms; plus the predicted frame time, at most 50 ms. Seconds.
double player_repaint_after(std::optional<double> delay, double predicted_frame);

}  // namespace velmora_anime::ui
