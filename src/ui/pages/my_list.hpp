#pragma once
// My List: the bookmarked anime as a card grid with new-episode badges and one-click playback,
// the toolbar that filters and sorts them, and the episodes kept on disk. The filtered and
// sorted rows are cached in the view state behind a hash of every input they come from.

#include "platform/siphash.hpp"
#include "records/types.hpp"
#include "ui/page.hpp"
#include "ui/pages/page_kit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::ui {

enum class MyListSort : uint8_t { LastWatched = 0, NextAiring = 1, HighestScore = 2, TitleAZ = 3 };
enum class MyListFilter : uint8_t { All = 0, NewEps = 1, InProgress = 2, Unstarted = 3, Completed = 4 };

std::string_view sort_label(MyListSort s);
std::string_view filter_label(MyListFilter f);

struct MyListRow {
  size_t index = 0;  // position in My List
  bool has_new = false;
  uint32_t latest = 0;
  uint32_t new_count = 0;
  uint32_t resume_episode = 1;
  bool operator==(const MyListRow&) const = default;
};

struct MyListView {
  std::string filter;
  std::vector<MyListRow> rows;
  uint64_t fingerprint = 0;
  uint64_t new_total = 0;
  bool valid = false;
  MyListSort sort = MyListSort::LastWatched;
  MyListFilter chip = MyListFilter::All;
};

struct MyListInputs {
  std::span<const Anime> my_list;
  std::span<const WatchProgress> history;  // newest first
  std::span<const ReleaseRow> early;
  std::span<const OfflineEpisode> offline;
  std::string_view title_language;
  CoverLookup covers;
  int64_t now = 0;
};

using velmora_anime::siphash13;

uint64_t my_list_fingerprint(const MyListView& view, std::string_view title_language, std::span<const Anime> my_list,
                             std::span<const WatchProgress> history, std::span<const ReleaseRow> early);
void build_my_list_rows(MyListView& view, std::string_view title_language, std::span<const Anime> my_list,
                        std::span<const WatchProgress> history, std::span<const ReleaseRow> early,
                        uint64_t fingerprint);

std::optional<HomeAction> my_list_page(const MyListInputs& in, MyListView& view);

}  // namespace velmora_anime::ui
