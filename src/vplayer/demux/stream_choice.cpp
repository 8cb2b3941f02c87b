/*
 * Turns the track list and two preference texts into the stream indices to play. Audio gets a
 * stream whenever the list has an audio track: the smallest key wins, and the first track is the
 * starting best. Subtitles fall through three steps: preferred language, default flag, then a
 * fallback that depends on the language of the audio just chosen, so audio must be decided first.
 */
#include "vplayer/demux/stream_choice.hpp"

#include "vplayer/core/player_rules.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <tuple>

namespace velmora_anime::vplayer {
namespace {

struct LanguageRow {
  std::string_view code;
  std::initializer_list<std::string_view> tags;
};

// Lookups compare whole strings, so entries must be lower case, and each row lists its own code so
// that a code maps to itself.
const LanguageRow kLanguages[] = {
    {"ja", {"ja", "jp", "jpn", "japanese"}},
    {"en", {"en", "eng", "enus", "engb", "en-us", "en-gb", "english"}},
    {"es", {"es", "spa", "es-la", "es-419", "spanish"}},
    {"pt", {"pt", "por", "pt-br", "portuguese"}},
    {"fr", {"fr", "fre", "fra", "french"}},
    {"de", {"de", "ger", "deu", "german"}},
    {"it", {"it", "ita", "italian"}},
    {"ru", {"ru", "rus", "russian"}},
    {"ar", {"ar", "ara", "arabic"}},
    {"zh", {"zh", "chi", "zho", "chinese"}},
    {"ko", {"ko", "kor", "korean"}},
    {"hi", {"hi", "hin", "hindi"}},
};

}  // namespace

std::string normalize_language_tag(std::string_view tag) {
  for (const auto& row : kLanguages) {
    if (std::find(row.tags.begin(), row.tags.end(), tag) != row.tags.end()) return std::string(row.code);
  }
  return std::string(tag);
}

std::pair<bool, size_t> language_matches(const std::optional<std::string>& language,
                                         const std::vector<std::string>& prefs) {
  if (!language) return {false, 0};
  const std::string lang = rt::text::unicode_lower(*language);
  const std::string lang_norm = normalize_language_tag(lang);
  for (size_t i = 0; i < prefs.size(); ++i) {
    const std::string p = rt::text::unicode_lower(prefs[i]);
    // The prefix test runs one way: preference "en" takes track "en-au", but "en-au" does not take
    // "en". The length checks keep an empty or one-letter preference from matching as a prefix.
    bool match = lang == p || (lang.size() > 1 && p.size() > 1 && lang.starts_with(p)) ||
                 lang_norm == normalize_language_tag(p);
    if (match) return {true, i};
  }
  return {false, prefs.size()};
}

bool is_signs_songs_track(const TrackInfo& t) {
  if (t.is_forced) return true;
  const std::string title = rt::text::unicode_lower(t.title.value_or(""));
  return title.find("sign") != std::string::npos || title.find("song") != std::string::npos ||
         title.find("forced") != std::string::npos;
}

AudioKey audio_track_key(const TrackInfo& t, const std::vector<std::string>& prefs) {
  auto [matched, index] = language_matches(t.language, prefs);
  // With preferences ja, en, a non-default Japanese track {0, 1, 2} beats a default English one
  // {1, 0, 1}; 999 sorts unmatched tracks behind these.
  return {matched ? index : 999, t.is_default ? 0 : 1, t.ordinal};
}

std::pair<const TrackInfo*, AudioKey> pick_preferred_stream(const std::vector<const TrackInfo*>& rest,
                                                            const std::vector<std::string>& prefs,
                                                            const TrackInfo* first, AudioKey first_key) {
  const TrackInfo* best = first;
  AudioKey best_key = first_key;
  for (const TrackInfo* t : rest) {
    AudioKey k = audio_track_key(*t, prefs);
    if (k < best_key) {
      best = t;
      best_key = k;
    }
  }
  return {best, best_key};
}

StreamChoice demux_best_stream(const std::vector<TrackInfo>& tracks, std::string_view audio_prefs_text,
                               std::string_view subtitle_prefs_text) {
  const auto audio_prefs = split_preference_list(audio_prefs_text);
  const auto sub_prefs = split_preference_list(subtitle_prefs_text);
  const std::vector<const TrackInfo*> audio = audio_stream_refs(tracks), subs = subtitle_stream_refs(tracks);
  StreamChoice choice;
  std::optional<std::string> audio_language;
  if (!audio.empty()) {
    std::vector<const TrackInfo*> rest(audio.begin() + 1, audio.end());
    auto [best, key] = pick_preferred_stream(rest, audio_prefs, audio.front(),
                                             audio_track_key(*audio.front(), audio_prefs));
    choice.audio = best->stream_index;
    audio_language = best->language;
  }
  // Without subtitle preferences even a default-flagged subtitle stays off.
  if (sub_prefs.empty() || subs.empty()) return choice;

  const TrackInfo* best = nullptr;
  std::tuple<size_t, bool, int, uint64_t> best_key;
  for (const TrackInfo* t : subs) {
    auto [matched, index] = language_matches(t->language, sub_prefs);
    if (!matched) continue;
    // False sorts before true, so within one language a full track beats a signs track even when
    // the latter is the default; a better language rank still outweighs both.
    std::tuple<size_t, bool, int, uint64_t> k{index, is_signs_songs_track(*t), t->is_default ? 0 : 1,
                                              t->ordinal};
    // The null test is needed because the initial key is all zeros, which no real key could
    // undercut.
    if (best == nullptr || k < best_key) {
      best = t;
      best_key = k;
    }
  }
  if (best == nullptr) {
    for (const TrackInfo* t : subs) {
      if (t->is_default) {
        best = t;
        break;
      }
    }
  }
  if (best == nullptr) {
    // Audio tagged "eng" normalizes to "en" and leaves subtitles off; an absent language goes on
    // to the fallback.
    if (audio_language && normalize_language_tag(rt::text::unicode_lower(*audio_language)) == "en") return choice;
    for (const TrackInfo* t : subs) {
      if (!is_signs_songs_track(*t)) {
        best = t;
        break;
      }
    }
    // Only signs tracks are left here, so the first one is taken.
    if (best == nullptr) best = subs.front();
  }
  choice.subtitle = best->stream_index;
  return choice;
}

}  // namespace velmora_anime::vplayer
