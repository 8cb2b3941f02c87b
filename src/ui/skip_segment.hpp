#pragma once
// An interval of an episode to skip (opening, ending, recap): one record for the player, the
// application's rules and the seek bar's markers. Times are seconds on the media time line.

#include <cstdint>
#include <optional>

namespace velmora_anime {

enum class SkipKind : uint8_t {
  Op = 0,       // "op"
  Ed = 1,       // "ed"
  Recap = 2,    // "recap"
  MixedOp = 3,  // "mixed-op": opening over the episode's own footage
  MixedEd = 4,  // "mixed-ed"
};

struct SkipSegment {
  // The episode length the interval's source assumed: AniSkip's for its intervals, the file's for
  // chapter intervals; none when unknown.
  std::optional<double> episode_length;
  double start = 0;
  double end = 0;
  SkipKind kind = SkipKind::Op;

  bool operator==(const SkipSegment&) const = default;
};

// The dialogue the subtitles show over a stretch of time: spoken lines (before merging) and the
// seconds of speech they cover.
struct SpeechCoverage {
  uint32_t lines = 0;
  double seconds = 0;
};

}  // namespace velmora_anime
