#pragma once
// The Details page of one anime: the hero with facts, synopsis, play, sources and My List
// buttons and the AniList list editor; the episode section with filters, pages of 50 and tiles
// that select, play and mark episodes; and the franchise's watch-order map and related row.

#include "anilist/franchise.hpp"
#include "records/types.hpp"
#include "torrent/provider/episode_catalog.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora_anime::ui {

using EpisodeCatalogEntry = torrent::provider::CatalogEpisode;

struct DetailsViewState {
  std::string episode_filter;
  uint32_t episode_page = 0;
  bool newest_first = false;
  bool unwatched_only = false;
  bool hide_filler = false;
  bool description_expanded = false;
};

struct AniListEntryView {
  std::string status;
  float score = 0;
};

struct DetailsInputs {
  const Anime* anime = nullptr;
  std::span<const EpisodeCatalogEntry> catalogue;
  std::span<const WatchProgress> history;  // all anime, newest first
  uint32_t aired_count = 0;                // episodes aired by now
  uint32_t early_episode = 0;              // highest early-released episode, 0 when none
  bool syncing_details = false;
  bool syncing_sources = false;
  bool in_my_list = false;
  std::string_view title_language;
  std::string_view audio_label;
  const anilist::FranchiseOrder* franchise = nullptr;
  bool anilist_connected = false;
  std::optional<AniListEntryView> anilist_entry;
  CoverLookup covers;
  int64_t now = 0;
};

inline constexpr uint32_t kMaxKnownEpisodes = 2000;

// What the page derives from its inputs each frame.
struct DetailsDerived {
  std::unordered_map<uint32_t, const WatchProgress*> history_by_episode;  // first in history order
  std::unordered_map<uint32_t, const EpisodeCatalogEntry*> catalogue_by_episode;
  uint32_t completed = 0;
  uint32_t known = 0;  // capped at 2000
  size_t filler_entries = 0;
  bool watched(uint32_t ep) const;
  bool in_progress(uint32_t ep) const;
  bool filler(uint32_t ep) const;
  bool recap(uint32_t ep) const;
};
DetailsDerived derive_details(const DetailsInputs& in);
uint32_t clamp_selected_episode(uint32_t selected, uint32_t known);
// The episode a freshly opened Details page selects.
uint32_t resume_episode(const Anime& anime, std::span<const WatchProgress> history);

// The label of the primary button for episode e.
std::string details_primary_label(uint32_t e, const DetailsDerived& d);

struct BadgeText {
  std::string text;
  Rgba fill, col;
};
// The airing badge of the episode header: dropped early, just dropped, or the countdown.
std::optional<BadgeText> airing_badge(const Anime& anime, uint32_t aired, uint32_t early, int64_t now);

// Episodes shown under the current filters, in order.
std::vector<uint32_t> episode_list(const DetailsDerived& d, const DetailsViewState& v);
uint32_t page_count(uint32_t known);

struct TileStyle {
  Rgba fill, text, border;
  float border_width;
};
bool early_episode(uint32_t ep, const Anime& anime, uint32_t aired, uint32_t early, int64_t now);
TileStyle tile_style(uint32_t ep, uint32_t selected, const DetailsDerived& d, bool early);
std::string tile_text(uint32_t ep, const DetailsDerived& d);
// The entries of a tile's context menu, in order.
std::vector<std::string> episode_menu(uint32_t ep, bool watched);
// The tooltip of a tile, or none.
std::optional<std::string> tile_tooltip(uint32_t ep, const DetailsDerived& d, bool early);

// ---- franchise ----
struct WatchCounts {
  uint32_t completed = 0;
  bool any = false;
};
using WatchSummaryMap = std::unordered_map<uint32_t, WatchCounts>;
WatchSummaryMap watch_summaries(std::span<const WatchProgress> history);
std::optional<size_t> up_next_index(const anilist::FranchiseOrder& f, uint32_t current_id, const WatchSummaryMap& s);
// 0 current, 1 fully watched, 2 started, 3 up next, 4 otherwise, 5 upcoming.
uint8_t main_row_state(const anilist::FranchiseOrder& f, size_t i, uint32_t current_id, std::optional<size_t> up_next,
                       const WatchSummaryMap& s);
uint8_t extra_row_state(const Anime& a, uint32_t current_id, const WatchSummaryMap& s);
// "Season N" for the series-like entries, else the format label; one per main entry.
std::vector<std::string> main_entry_labels(const anilist::FranchiseOrder& f);
std::string franchise_counts_line(const anilist::FranchiseOrder& f);
std::string map_detail_line(std::string_view row_text, const Anime& a, uint8_t state, size_t max_chars);
bool franchise_shown(const anilist::FranchiseOrder* f);

std::optional<DetailsAction> details_page(const DetailsInputs& in, uint32_t& selected, DetailsViewState& view);

}  // namespace velmora_anime::ui
