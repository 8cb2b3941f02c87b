#pragma once
// The weekly airing calendar: one tab per local weekday with its episode count, and the cards of
// the chosen day with the local airing time and a countdown. Grouping follows the local time zone.

#include "records/types.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora_anime::ui {

// Indices into the entries, per local weekday (0 = Monday), each sorted by airing time.
using WeekBuckets = std::array<std::vector<size_t>, 7>;

// The local weekday of Unix seconds, 0 = Monday; none when the time has no local date.
std::optional<uint8_t> local_weekday(int64_t unix_secs);
WeekBuckets group_by_weekday(std::span<const Anime> entries, bool my_list_only,
                             const std::unordered_set<uint32_t>& my_list_ids);

struct CountdownText {
  std::string text;
  bool aired = false;  // drawn in green
};
CountdownText calendar_countdown(const AiringSchedule& airing, int64_t now);

struct CalendarInputs {
  std::span<const Anime> entries;
  bool loading = false;
  const std::unordered_set<uint32_t>* my_list_ids = nullptr;
  std::string_view title_language;
  CoverLookup covers;
  int64_t now = 0;
};

struct CalendarView {
  uint8_t selected_day = 0;  // 0 = Monday; above 6 counts as 6
  bool my_list_only = false;
};

std::optional<CalendarAction> calendar_page(const CalendarInputs& in, CalendarView& view);

}  // namespace velmora_anime::ui
