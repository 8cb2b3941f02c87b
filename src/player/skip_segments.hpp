#pragma once
// Intervals of an episode to skip (opening, ending, recap), from AniSkip or inferred from the
// file's chapters, and the rules that check them against the real file and merge the two sources.
// Pure functions; times are seconds on the media time line.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/skip_segment.hpp"

namespace velmora_anime::player {

using velmora_anime::SkipKind;
using velmora_anime::SkipSegment;

// AniSkip's type name of a kind, and the kind of a type name (exact comparison).
std::string_view skip_kind_name(SkipKind kind);
std::optional<SkipKind> skip_kind_from_name(std::string_view name);

// Openings (and recaps) follow the skip-openings switch, endings the skip-endings switch.
bool skip_kind_is_opening_side(SkipKind kind);

struct SkipValidation {
  std::vector<SkipSegment> kept;  // in their given order
  bool mismatch = false;          // an interval contradicted the file: the caller shows a notice
};

// Keeps the intervals that make sense for a file of `duration` seconds: malformed ones are dropped
// quietly, those made for a file of another length (or reaching past its end) set `mismatch`, and
// each kind must have a plausible length and, on episodes over 3 minutes, a plausible place.
SkipValidation validate_skip_segments(const std::vector<SkipSegment>& segments, double duration);

// AniSkip's intervals plus the chapter intervals of the groups (opening, ending, recap) AniSkip has
// none of, sorted by start (stable).
std::vector<SkipSegment> merge_skip_segments(std::vector<SkipSegment> aniskip, const std::vector<SkipSegment>& chapters);

}  // namespace velmora_anime::player
