#pragma once
// Skip intervals inferred from the chapters of the playing file, for episodes (or kinds) that
// AniSkip has nothing for. A chapter merely called "intro" counts as the opening only when the
// built-in player's subtitles show that little is spoken during it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/mpv_controller.hpp"
#include "player/skip_segments.hpp"

namespace velmora_anime::player {

enum class ChapterClass { none, opening, intro, ending, recap };

struct MediaChapter {
  double start = 0;  // seconds
  double end = 0;
  std::string title;
};

ChapterClass classify_chapter_title(std::string_view title);

struct ChapterSkips {
  std::vector<SkipSegment> segments;  // sorted by start
  bool opening_accepted = false;      // a chapter titled as an opening was taken
};

// The intervals of `chapters` on a file of `duration` seconds. The dialogue test of intro chapters
// asks the front's built-in player; with mpv playing (or no session) the first intro passes
// untested. Takes the view's lock for the test only; pure otherwise.
ChapterSkips chapter_skip_segments(const std::vector<MediaChapter>& chapters, double duration, const MpvController& front);
// The same with the dialogue test asked of `dialogue` (none: the intro passes untested), for a
// caller that already holds the view's lock.
using DialogueProbe = std::function<std::optional<DialogueCoverage>(double start, double end)>;
ChapterSkips chapter_skip_segments(const std::vector<MediaChapter>& chapters, double duration, const DialogueProbe& dialogue);

}  // namespace velmora_anime::player
