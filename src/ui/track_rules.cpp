/*
 * Ranks mpv tracks by points for a preferred language, and scans mpv.conf text for an audio device
 * line. The language test comes in as a callback and sets the base score, which words in the
 * lower-cased title then shift. Audio scores can be folded into a running best, while subtitle
 * scores go straight back to the caller.
 */
#include "ui/track_rules.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cctype>

namespace velmora_anime {
namespace {

using rt::text::ascii_lower;
using rt::text::trim;

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

TrackScore audio_track_score(std::string_view preferred, const MpvTrack& t, const TrackLangMatch& matches) {
  std::string lang = ascii_lower(trim(t.lang.value_or("")));
  std::string title = ascii_lower(t.title.value_or(""));
  // A matching commentary track keeps 1000 - 500 = 500, so it still beats an untagged one at 250,
  // or 260 when selected.
  int32_t score = matches(t.lang, t.title, preferred) ? 1000 : (lang.empty() || lang == "und") ? 250 : 50;
  if (contains_any(title, {"commentary", "descriptive", "karaoke"})) score -= 500;
  if (t.selected) score += 10;
  return {score, t.id};
}

std::optional<TrackScore> subtitle_track_score(std::string_view preferred, const MpvTrack& t,
                                               const TrackLangMatch& matches) {
  std::string lang = ascii_lower(trim(t.lang.value_or("")));
  std::string title = ascii_lower(t.title.value_or(""));
  int32_t score = 0;
  if (matches(t.lang, t.title, preferred)) {
    score = 1000;
  } else if (lang.empty() || lang == "und") {
    score = 200;
  } else {
    // Another language rules a subtitle track out, where audio would still score 50.
    return std::nullopt;
  }
  // Both lists can apply: a matching title with "sign" and "full" gets 1000 - 500 + 200 = 700.
  if (contains_any(title, {"sign", "song", "forced", "karaoke"})) score -= 500;
  if (contains_any(title, {"full", "dialogue", "dialog", "honorific"})) score += 200;
  return TrackScore{score, t.id};
}

TrackScore pick_best_audio_track(const std::vector<MpvTrack>& rest, TrackScore best, std::string_view preferred,
                                 const TrackLangMatch& matches) {
  for (const auto& t : rest) {
    if (t.kind != "audio") continue;
    TrackScore s = audio_track_score(preferred, t, matches);
    if (track_score_better(s, best)) best = s;
  }
  return best;
}

bool track_score_better(TrackScore cand, TrackScore best) {
  return cand.first > best.first || (cand.first == best.first && cand.second <= best.second);
}

bool mpv_conf_sets_audio_device(std::string_view conf) {
  size_t pos = 0;
  while (pos <= conf.size()) {
    size_t end = conf.find('\n', pos);
    if (end == std::string_view::npos) end = conf.size();
    std::string_view line = trim(conf.substr(pos, end - pos));
    // After the last line this lands beyond conf.size(), which ends the loop with or without a
    // closing newline.
    pos = end + 1;
    if (line.empty() || line.front() == '#' || line.size() < 12) continue;
    if (line.substr(0, 12) == "audio-device") return true;
  }
  return false;
}

}  // namespace velmora_anime
