/*
 * Turns chapter titles and times into skip segments. A title is classified by its text alone; the
 * chapter's length, and in longer media its start, must then fit that class. Openings, endings and
 * recaps are added during the pass, while intro chapters are set aside and consulted only if no
 * opening was accepted. The overload that takes the front differs only in its dialogue probe,
 * which takes the player view's lock for each question.
 */
#include "player/chapter_skip.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <optional>
#include <utility>

#include "rt/text.hpp"

namespace velmora_anime::player {
namespace {

using rt::text::ascii_lower;
using rt::text::trim;

// Titles that name a part of the episode next to an opening or ending, never the song itself.
constexpr std::array<std::string_view, 19> kNotSkippable{
    "opening scene", "opening recap", "cold open",   "prologue",     "avant",  "teaser", "ending scene",
    "post-credit",   "post credit",   "after credit", "after-credit", "epilogue", "preview", "next episode",
    "eyecatch",      "part a",        "part b",      "part 1",       "part 2"};

template <std::size_t N>
bool is_one_of(std::string_view t, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), t) != words.end();
}

// An intro chapter with this much talk over it is part of the episode, not a title sequence.
constexpr uint32_t kTalkyPieces = 5;
constexpr double kTalkySeconds = 18;

}  // namespace

ChapterClass classify_chapter_title(std::string_view title) {
  const std::string t = ascii_lower(trim(title));
  if (t.empty()) return ChapterClass::none;
  // Runs first and matches anywhere in the title, so "Opening - Part 1" is none although it would
  // pass the opening prefix test below.
  for (auto phrase : kNotSkippable) {
    if (t.find(phrase) != std::string::npos) return ChapterClass::none;
  }
  constexpr std::array<std::string_view, 10> kOpenings{"op",           "op1",           "op2",           "opening",
                                                       "theme song",   "opening song",  "opening theme", "opening title",
                                                       "title sequence", "opening credits"};
  if (is_one_of(t, kOpenings)) return ChapterClass::opening;
  if (t == "ed") return ChapterClass::ending;
  // The two-letter titles that count, "op" and "ed", have returned by now.
  if (t.size() != 2) {
    if (t.starts_with("op ") || t.starts_with("op:") || t.starts_with("op-") || t.ends_with(" op") ||
        (t.size() > 7 && t.starts_with("opening "))) {
      return ChapterClass::opening;
    }
    constexpr std::array<std::string_view, 3> kIntros{"intro", "intro song", "intro theme"};
    if (is_one_of(t, kIntros)) return ChapterClass::intro;
    constexpr std::array<std::string_view, 8> kEndings{"outro",       "ending",       "credits",      "ed1",
                                                      "ed2",         "ending song",  "ending theme", "ending credits"};
    if (is_one_of(t, kEndings)) return ChapterClass::ending;
    if (t.starts_with("ed ") || t.starts_with("ed:") || t.starts_with("ed-") || t.ends_with(" ed")) {
      return ChapterClass::ending;
    }
    if (t.size() > 6 && t.starts_with("ending ")) return ChapterClass::ending;
  }
  if (t.find("recap") != std::string::npos || t.find("previously") != std::string::npos || t == "summary") {
    return ChapterClass::recap;
  }
  return ChapterClass::none;
}

ChapterSkips chapter_skip_segments(const std::vector<MediaChapter>& chapters, double d, const MpvController& front) {
  // The handle lives on this stack frame and the probe captures it by reference, which holds
  // because the probe is used only during the call below.
  const PlayerViewHandle view = front.builtin_player_handle();
  return chapter_skip_segments(chapters, d, [&](double start, double end) -> std::optional<DialogueCoverage> {
    if (!view) return std::nullopt;
    return view->with([&](BuiltinPlayerView& v) { return v.sub_dialogue_coverage(start, end); });
  });
}

ChapterSkips chapter_skip_segments(const std::vector<MediaChapter>& chapters, double d, const DialogueProbe& dialogue) {
  // Above 60 seconds the length is recorded in the segments, but start positions are judged only
  // above 180: at 120 seconds just the chapter's length decides.
  const bool known = std::isfinite(d) && d > 60;
  const bool position_rules = known && d > 180;
  const std::optional<double> length = known ? std::optional<double>(d) : std::nullopt;
  ChapterSkips out;
  std::vector<std::pair<double, double>> intros;
  auto add = [&](double start, double end, SkipKind kind) { out.segments.push_back({length, start, end, kind}); };

  for (const auto& c : chapters) {
    if (!std::isfinite(c.start) || !std::isfinite(c.end) || c.start < 0) continue;
    const double len = c.end - c.start;
    if (!(len > 0)) continue;
    auto within = [&](double lo, double hi) { return len >= lo && len <= hi; };
    switch (classify_chapter_title(c.title)) {
      case ChapterClass::opening:
        // With d 1440 and a length of 90, a start below 691.2 or from 1008 on is accepted, and one
        // at 800 is refused.
        if (within(50, 125) && (!position_rules || c.start < 0.48 * d || c.start >= 0.7 * d)) {
          add(c.start, c.end, SkipKind::Op);
          out.opening_accepted = true;
        }
        break;
      case ChapterClass::intro:
        // The length range is narrower than for a named opening, and the chapter is only noted
        // here, since a later chapter may still be accepted as the opening.
        if (within(70, 105) && (!position_rules || c.start < 0.45 * d)) intros.emplace_back(c.start, c.end);
        break;
      case ChapterClass::ending:
        // With d 1440 an ending must start at 792 or later.
        if (within(50, 135) && (!position_rules || c.start >= 0.55 * d)) add(c.start, c.end, SkipKind::Ed);
        break;
      case ChapterClass::recap:
        if (within(15, 240) && (!position_rules || c.start < 0.45 * d)) add(c.start, c.end, SkipKind::Recap);
        break;
      case ChapterClass::none: break;
    }
  }

  if (!out.opening_accepted) {
    // Candidates are tried in chapter order and the first that passes ends the loop, so at most
    // one intro is added; `opening_accepted` stays false for it.
    for (const auto& [start, end] : intros) {
      const std::optional<DialogueCoverage> talk = dialogue(start, end);
      // Both thresholds must be met: 6 lines over 10 seconds still leave the intro skippable, and
      // so does a probe without an answer.
      if (talk && talk->lines >= kTalkyPieces && talk->seconds >= kTalkySeconds) continue;
      add(start, end, SkipKind::Op);
      break;
    }
  }
  // An intro is appended after the other segments whatever its start, so sorting restores time
  // order; equal starts keep the order they were added in.
  std::stable_sort(out.segments.begin(), out.segments.end(), [](const SkipSegment& a, const SkipSegment& b) {
    return std::strong_order(a.start, b.start) < 0;
  });
  return out;
}

}  // namespace velmora_anime::player
