#pragma once
// The side drawer of the player overlay: the series' episodes and the file's chapters. Picking
// an episode queues Play with its index; picking a chapter seeks to its start; either closes the
// drawer. Drawn every frame by the overlay while the drawer is open, with the view locked.

#include "player_view/player_view.hpp"
#include "player_view/player_widgets.hpp"

#include <optional>
#include <span>
#include <string>

namespace velmora_anime::vplayer {

// The status line of an episode row and whether the row shows a progress bar.
struct EpisodeRowStatus {
  std::string text;  // empty: no status line
  Rgba color;
  bool bar = false;
};
EpisodeRowStatus vp_episode_row_status(const EpisodeEntry& e, Rgba accent);

// Whether a chapter is the one playing at `position`; a chapter whose end is not after its start
// lasts to the end of the file.
bool vp_chapter_active(const ChapterInfo& c, double position);

// The header's title: "Episodes" or "Chapters"; none when both tabs are shown as chips.
std::optional<std::string> vp_drawer_title(size_t episodes, bool has_chapters, int tab);

// The whole drawer at the cursor: header, then the list of the current tab.
void vp_chapters_drawer(PlayerView& view, bool scroll_to_current);
void vp_drawer_header(PlayerView& view, size_t chapter_count);
// The index of a clicked episode that is not the current one.
std::optional<size_t> vp_episode_list(const PlayerView& view, bool scroll_to_current);
// The start of a clicked chapter.
std::optional<double> vp_chapter_list(Rgba accent, std::span<const ChapterInfo> chapters, double position);

}  // namespace velmora_anime::vplayer
