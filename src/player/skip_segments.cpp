/*
 * Checks skip intervals against the real file and fills gaps in one source from another.
 * Validation first rejects malformed intervals, then those made for a different file, then those
 * with an implausible length or place. Merging expects intervals that have already been through
 * such checks and decides by group, not by single interval.
 */
#include "player/skip_segments.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

namespace velmora_anime::player {

std::string_view skip_kind_name(SkipKind kind) {
  switch (kind) {
    case SkipKind::Op: return "op";
    case SkipKind::Ed: return "ed";
    case SkipKind::Recap: return "recap";
    case SkipKind::MixedOp: return "mixed-op";
    case SkipKind::MixedEd: return "mixed-ed";
  }
  // Reached only for a value outside the enumeration.
  return "op";
}

std::optional<SkipKind> skip_kind_from_name(std::string_view name) {
  for (SkipKind k : {SkipKind::Op, SkipKind::Ed, SkipKind::Recap, SkipKind::MixedOp, SkipKind::MixedEd}) {
    // Searches through skip_kind_name, so the two directions cannot disagree.
    if (name == skip_kind_name(k)) return k;
  }
  return std::nullopt;
}

bool skip_kind_is_opening_side(SkipKind kind) {
  return kind == SkipKind::Op || kind == SkipKind::Recap || kind == SkipKind::MixedOp;
}

namespace {

// Length bounds are inclusive. With d = 1440 and position rules on, an ending must start at 720 or
// later and a recap before 648.
bool length_fits(const SkipSegment& s, double d, bool position_rules) {
  const double len = s.end - s.start;
  auto within = [&](double lo, double hi) { return len >= lo && len <= hi; };
  switch (s.kind) {
    case SkipKind::Op: return within(45, 125);
    case SkipKind::MixedOp: return within(45, 150);
    case SkipKind::Ed:
    case SkipKind::MixedEd: return within(45, 145) && (!position_rules || s.start >= 0.5 * d);
    case SkipKind::Recap: return within(15, 240) && (!position_rules || s.start < 0.45 * d);
  }
  return false;
}

}  // namespace

SkipValidation validate_skip_segments(const std::vector<SkipSegment>& segments, double d) {
  // An unknown or very short duration turns off the file comparison and the position rules; the
  // length limits still apply.
  const bool known = std::isfinite(d) && d > 60;
  const bool position_rules = known && d > 180;
  SkipValidation out;
  for (const auto& s : segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end) || s.start < 0 || s.end <= s.start) continue;
    if (known) {
      // Allows 3 seconds past the end and 8 seconds of difference in episode length. An interval
      // made for 1440 seconds is a mismatch on a file of 1420, but not on one of 1435.
      const bool past_end = s.end > d + 3;
      const bool other_length = s.episode_length && std::isfinite(*s.episode_length) && *s.episode_length > 60 &&
                                std::abs(*s.episode_length - d) > 8;
      if (past_end || other_length) {
        out.mismatch = true;
        continue;
      }
    }
    if (length_fits(s, d, position_rules)) out.kept.push_back(s);
  }
  return out;
}

std::vector<SkipSegment> merge_skip_segments(std::vector<SkipSegment> aniskip, const std::vector<SkipSegment>& chapters) {
  auto has = [&](std::initializer_list<SkipKind> kinds) {
    return std::any_of(aniskip.begin(), aniskip.end(), [&](const SkipSegment& s) {
      return std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end();
    });
  };
  // The groups are judged before anything is appended, so several chapters of one missing group
  // are all added. Plain and mixed kinds count as the same group: a mixed opening already present
  // keeps out a chapter opening.
  const bool opening = has({SkipKind::Op, SkipKind::MixedOp});
  const bool ending = has({SkipKind::Ed, SkipKind::MixedEd});
  const bool recap = has({SkipKind::Recap});
  for (const auto& c : chapters) {
    const bool missing = ((c.kind == SkipKind::Op || c.kind == SkipKind::MixedOp) && !opening) ||
                         ((c.kind == SkipKind::Ed || c.kind == SkipKind::MixedEd) && !ending) ||
                         (c.kind == SkipKind::Recap && !recap);
    if (missing) aniskip.push_back(c);
  }
  // Starts are finite after validation; total order keeps the sort well defined regardless.
  std::stable_sort(aniskip.begin(), aniskip.end(), [](const SkipSegment& a, const SkipSegment& b) {
    return std::strong_order(a.start, b.start) < 0;
  });
  return aniskip;
}

}  // namespace velmora_anime::player
