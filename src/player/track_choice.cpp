/*
 * A wanted language goes through one path here: the text is trimmed and lower-cased, the first
 * matching table row turns it into aliases, and those aliases are compared with a track's tag and
 * then its title. The pickers hand that comparison to the shared scoring rules as a callback, so
 * scoring and language matching stay separate. A score is a pair whose second half is the track
 * id, which is what a picker returns. Nothing is kept between calls.
 */
#include "player/track_choice.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "rt/text.hpp"
#include "torrent/provider/unicode_text.hpp"
#include "ui/track_rules.hpp"

namespace velmora_anime::player {
namespace {

using torrent::provider::is_ascii_alnum;
using rt::text::trim;

using Aliases = std::vector<std::string_view>;

bool contains(std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; }
bool contains_any(std::string_view t, const Aliases& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(t, p); });
}
bool equals_any(std::string_view t, const Aliases& words) {
  return std::find(words.begin(), words.end(), t) != words.end();
}

// The first two lists recognise a keyword, the third is what tracks are compared with. Short codes
// stand under equals because a substring test would misfire: "french" contains "en" and would be
// taken for English.
struct Language {
  Aliases contains;  // keyword holds one of these
  Aliases equals;    // or is one of these
  Aliases aliases;
};

// In the order the keyword is tried against them.
const std::array<Language, 11> kLanguages{{
    {{"english"}, {"eng", "en-us", "en-gb", "enus", "engb", "en"}, {"eng", "en", "enus", "en-us", "engb", "en-gb", "english"}},
    {{"portuguese", "brasil"}, {"por", "pt", "pt-br", "ptbr"}, {"por", "pt", "pt-br", "ptbr", "portuguese"}},
    {{"spanish", "espa", "latino"}, {"spa", "es", "es-419", "es-la"}, {"spa", "es", "es-419", "es-la", "spanish", "latino"}},
    {{"french", "fran"}, {"fre", "fra", "fr"}, {"fre", "fra", "fr", "french"}},
    {{"german", "deutsch"}, {"ger", "deu", "de"}, {"ger", "deu", "de", "german", "deutsch"}},
    {{"italian"}, {"ita", "it"}, {"ita", "it", "italian"}},
    {{"russian"}, {"rus", "ru"}, {"rus", "ru", "russian"}},
    {{"hindi"}, {"hin", "hi"}, {"hin", "hi", "hindi"}},
    {{"korean"}, {"kor", "ko"}, {"kor", "ko", "korean"}},
    {{"chinese", "mandarin"}, {"chi", "zho", "zh", "zh-hans", "zh-hant"}, {"chi", "zho", "zh", "zh-hans", "zh-hant", "chinese"}},
    // A preference for subtitled or dual-audio releases wants Japanese audio.
    {{"japanese", "sub", "dual"}, {"jpn", "ja", "jp"}, {"jpn", "ja", "jp", "japanese"}},
}};

// The first matching row wins, so "english sub" gives English although the last row would take
// "sub". An unknown keyword becomes its own single alias, a view of the caller's text that must
// outlive the result.
Aliases aliases_for(std::string_view keyword) {
  if (keyword.empty()) return {"eng", "en", "english"};
  for (const auto& lang : kLanguages) {
    if (contains_any(keyword, lang.contains) || equals_any(keyword, lang.equals)) return lang.aliases;
  }
  return {keyword};
}

// Maximal runs of ASCII letters, digits and "-".
std::vector<std::string_view> title_words(std::string_view t) {
  // The words are views into the given text, so it must outlive them. Keeping "-" inside a word
  // lets "[pt-br] signs" yield "pt-br" and "signs", and the alias "pt-br" can then match whole.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < t.size()) {
    auto word_char = [&](std::size_t k) { return is_ascii_alnum(static_cast<unsigned char>(t[k])) || t[k] == '-'; };
    if (!word_char(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && word_char(j)) ++j;
    out.push_back(t.substr(i, j - i));
    i = j;
  }
  return out;
}

// The result owns its text; callers keep it in a local while views of it are in use.
std::string prepared(std::string_view text) { return rt::text::unicode_lower(trim(text)); }

bool wants_nothing(std::string_view pref) { return pref.empty() || pref == "off" || pref == "none" || pref == "disabled"; }

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Folds the candidates with the audio picker's rule.
template <class Score>
std::optional<int64_t> best_track(const std::vector<MpvTrack>& tracks, Score score) {
  // The scorer returns none for a track that is no candidate, so a list without candidates leaves
  // this empty and the result is none.
  std::optional<TrackScore> best;
  for (const auto& t : tracks) {
    auto s = score(t);
    if (!s) continue;
    if (!best || track_score_better(*s, *best)) best = s;
  }
  if (!best) return std::nullopt;
  return best->second;
}

// The interface's scorers, judging languages with this front's match.
bool lang_match(const std::optional<std::string>& lang, const std::optional<std::string>& title,
                std::string_view keyword) {
  return track_lang_matches(opt_view(lang), opt_view(title), keyword);
}

}  // namespace

bool track_lang_matches(const std::optional<std::string_view>& lang, const std::optional<std::string_view>& title,
                        std::string_view keyword) {
  // A tag that does not match is no final answer: the title is still tried, so a wrongly tagged
  // track can match by name.
  const Aliases aliases = aliases_for(keyword);
  if (lang) {
    const std::string tag = prepared(*lang);
    if (!tag.empty()) {
      for (auto a : aliases) {
        if (tag == a) return true;
        // The character after the alias must be a separator: "ja-jp" matches "ja", but "esp" does
        // not match "es". The size test comes first and keeps the index inside the tag.
        if (tag.size() > a.size() && tag.starts_with(a) && (tag[a.size()] == '-' || tag[a.size()] == '_')) return true;
      }
    }
  }
  if (title) {
    const std::string t = prepared(*title);
    if (!t.empty()) {
      const auto words = title_words(t);
      for (auto a : aliases) {
        if (std::find(words.begin(), words.end(), a) != words.end()) return true;
      }
      for (auto a : aliases) {
        // Short aliases are left to the whole-word test above, since "digital" contains "ita".
        // Longer ones may sit inside a word, as "english" does in "englishdub".
        if (a.size() > 3 && contains(t, a)) return true;
      }
    }
  }
  return false;
}

bool track_list_has_audio_lang(const std::vector<MpvTrack>& tracks, std::string_view wanted) {
  const std::string pref = prepared(wanted);
  if (wants_nothing(pref)) return true;
  return std::any_of(tracks.begin(), tracks.end(), [&](const MpvTrack& t) {
    // Only the selected audio track counts, so a list without one gives false once a language is
    // wanted.
    return t.kind == "audio" && t.selected && track_lang_matches(opt_view(t.lang), opt_view(t.title), pref);
  });
}

std::optional<int64_t> pick_audio_track(const std::vector<MpvTrack>& tracks, std::string_view wanted) {
  const std::string pref = prepared(wanted);
  auto first = std::find_if(tracks.begin(), tracks.end(), [](const MpvTrack& t) { return t.kind == "audio"; });
  if (first == tracks.end()) return std::nullopt;
  // The first audio track's score is the one to beat, and only the tracks after it are passed on.
  // Unlike subtitles, audio has no early exit for "off".
  const std::vector<MpvTrack> rest(first + 1, tracks.end());
  return pick_best_audio_track(rest, audio_track_score(pref, *first, lang_match), pref, lang_match).second;
}

std::optional<int64_t> pick_sub_track(const std::vector<MpvTrack>& tracks, std::string_view wanted) {
  const std::string pref = prepared(wanted);
  if (wants_nothing(pref)) return std::nullopt;
  return best_track(tracks, [&](const MpvTrack& t) -> std::optional<std::pair<int32_t, int64_t>> {
    if (t.kind != "sub") return std::nullopt;
    return subtitle_track_score(pref, t, lang_match);
  });
}

}  // namespace velmora_anime::player
