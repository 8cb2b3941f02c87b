#pragma once
// The full list of one Home row, a page at a time, as a grid of anime cards with a pager.

#include "records/types.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

namespace velmora_anime::ui {

struct SectionInputs {
  HomeSection section = 0;
  uint32_t page = 1;
  bool has_next = false;
  bool loading = false;
  // The last load of this page failed: no entries, and the user can retry it or leave.
  bool failed = false;
  std::span<const ReleaseRow> latest;  // the Latest Updated section
  std::span<const Anime> anime;        // the other sections
  const std::unordered_set<uint32_t>* my_list_ids = nullptr;
  std::string_view title_language;
  CoverLookup covers;
  int64_t now = 0;
};

std::optional<SectionAction> section_all_page(const SectionInputs& in);

// A pager row: the previous button, 6 pt, the page badge in `badge_fill`, 6 pt, the next button,
// the badge centred on the buttons (fill (20, 20, 26), corner radius 9). −1 or +1 for the button
// clicked while enabled, else 0.
int pager_row(std::string_view previous, bool previous_enabled, std::string_view page_badge, Rgba badge_fill,
              bool next_enabled);

}  // namespace velmora_anime::ui
