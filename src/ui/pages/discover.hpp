#pragma once
// The Discover page: the search field, chart presets, the filter panel with its drop-downs and
// the genre, theme and tag chips (a primary click includes, a secondary click excludes), recent
// or suggested searches, and the results as a card grid or a list with a pager.

#include "anilist/browse.hpp"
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

struct TagCategory {
  std::string_view name;
  std::span<const std::string_view> tags;
};
std::span<const TagCategory> tag_categories();
std::span<const std::string_view> popular_tags();
std::span<const std::string_view> genre_names();

// Format, status, season, year and score away from their defaults, plus every listed genre and tag.
size_t active_filter_count(const anilist::BrowseFilters& f);
// The tags the browser shows: every tag containing the (trimmed, lower-cased) search key, else
// the category's tags, else the popular selection.
std::vector<std::string_view> visible_tags(std::string_view search_text, std::string_view category);
// How many of a category's tags are included or excluded.
size_t category_marks(const TagCategory& c, const anilist::BrowseFilters& f);

struct DiscoverInputs {
  std::span<const Anime> results;
  bool has_next_page = false;
  bool searching = false;
  std::span<const std::string> recent_searches;  // newest first
  const std::unordered_set<uint32_t>* my_list_ids = nullptr;
  std::string_view title_language;
  CoverLookup covers;
  int64_t now = 0;
  bool enter_pressed = false;  // Enter went down this frame: the search field submits on it
};

struct DiscoverView {
  bool grid_view = true;
  bool filters_open = false;
  bool focus_search = false;  // one-shot
};

std::optional<DiscoverAction> discover_page(const DiscoverInputs& in, anilist::BrowseFilters& filters,
                                            DiscoverView& view);

// The genre and tag sections of the filter panel; true when a list changed.
bool genre_and_tag_filters(anilist::BrowseFilters& filters);

}  // namespace velmora_anime::ui
