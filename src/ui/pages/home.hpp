#pragma once
// The Home page: the trending hero with its pager, Continue Watching, Latest Updated and the three
// feed rows, each a sideways strip of cards with arrow buttons on wide windows; a pulsing skeleton
// while the first feeds load. Also the section titles the section list page shows.

#include "records/types.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora_anime::ui {

inline constexpr HomeSection kLatestUpdated = 0;
inline constexpr HomeSection kTrending = 1;
inline constexpr HomeSection kSeasonal = 2;
inline constexpr HomeSection kAiring = 3;
std::string_view home_section_title(HomeSection s);
std::string_view home_section_subtitle(HomeSection s);

// The first `n` shows of `list` whose id `shown` does not hold yet; their ids join `shown`, so
// a show on several feeds gets one card, in the first row that has it.
std::vector<const Anime*> fresh_cards(const std::vector<Anime>& list, std::unordered_set<uint32_t>& shown, size_t n);

// The newest history entry of each anime that has its record, at most 12.
std::vector<const WatchProgress*> continue_watching_entries(std::span<const WatchProgress> history);

// The hero's primary button: resume a started episode, else watch the next one.
struct HeroPrimary {
  std::string text;
  HomeAction action;
};
HeroPrimary hero_primary(const Anime& anime, std::span<const WatchProgress> history, bool narrow);

// A strip's scroll arithmetic from its offset, viewport and content widths.
struct StripScroll {
  bool left_shown = false;
  bool right_shown = false;
  float left_target = 0;   // where the left arrow scrolls to
  float right_target = 0;  // where the right arrow scrolls to
};
StripScroll strip_scroll(float offset, float viewport, float content);

// The Continue Watching card's pieces.
bool cw_next_up(const WatchProgress& entry);
std::string cw_status_line(const WatchProgress& entry);
float cw_progress_fraction(const WatchProgress& entry);  // 1 when completed
enum class CwArea : uint8_t { Remove, Details, NextEpisode, Card };
CwArea cw_hit(ImVec2 card_min, ImVec2 card_max, ImVec2 pointer, bool next_up);

struct HomeInputs {
  std::span<const ReleaseRow> latest;
  bool latest_loading = false;
  const std::vector<Anime>* trending = nullptr;  // none: empty
  const std::vector<Anime>* seasonal = nullptr;
  const std::vector<Anime>* airing = nullptr;
  std::span<const WatchProgress> history;  // newest first
  const std::unordered_set<uint32_t>* my_list_ids = nullptr;
  bool feeds_loading = false;
  std::string_view title_language;
  std::string_view audio_label;
  CoverLookup covers;
  int64_t now = 0;
};

std::optional<HomeAction> home_page(const HomeInputs& in, size_t& hero_index);

}  // namespace velmora_anime::ui
