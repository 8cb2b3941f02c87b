/*
 * Reads a language label out of a release title by ordered marker tests, and uses such labels to
 * judge when a search has enough rows. In `audio_language_label` the first matching test wins, so
 * the order of the blocks is part of the result: dual audio, multi-subtitle, dubs, raws, English
 * subtitles, other subtitles, then the default. `enough_good_sources` walks the rows once,
 * skipping duplicates and unwanted languages, and stops at the first row that settles the answer.
 * Neither keeps state between calls.
 */
#include "torrent/provider/language_labels.hpp"

#include <string>
#include <unordered_set>

#include "rt/text.hpp"
#include "torrent/provider/episode_names.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

bool has_multi_sub_marker(std::string_view l) {
  return contains_any(l, {"multi-sub", "multisub", "multi sub", "multi subs", "msub", "multiple subtitle"});
}

// One dub label with its markers: `lower_markers` are sought in the lower-cased title,
// `title_markers` (flags, Cyrillic) in the title as written. The lists don't own their elements;
// the static table keeps those alive.
struct DubRow {
  std::string_view label;
  std::initializer_list<std::string_view> lower_markers;
  std::initializer_list<std::string_view> title_markers;
};

}  // namespace

std::string_view audio_language_label(std::string_view title) {
  const std::string lower = unicode_lower(title);
  const std::string_view l = lower, t = title;

  if (contains_any(l, {"dual audio", "dual-audio", "multi audio", "multi-audio"}) ||
      (contains(l, "multi-sub") && contains(l, "english") && contains(l, "japanese")) ||
      contains_any(l, {"ja+en", "jpn+eng", "[ja+en]"})) {
    return "Dual Audio";
  }
  const bool multi_sub = has_multi_sub_marker(l);
  // Must come before the dub table, where a bare language word means a dub: "Multi-Sub Spanish"
  // ends here as subtitled instead of becoming "Spanish (Dub)". An explicit dub marker lets the
  // title go on to the table.
  if (multi_sub &&
      !contains_any(l, {"english dub", "eng dub", "eng-dub", "[dub]", "(dub)", "dubbed", "dublado",
                        "gerdub", "ger dub", "ita dub", "hin dub", "kor dub", "anilibria", "rus(int)",
                        "rutracker"}) &&
      !contains(t, "озвучка")) {
    return "Japanese (Sub)";
  }
  static const DubRow kDubs[] = {
      {"English (Dub)", {"english dub", "eng dub", "eng-dub", "[dub]", "(dub)", "dubbed"}, {"🇬🇧", "🇺🇸"}},
      {"Spanish (Dub)", {"spanish", "español", "espanol", "castellano", "latino", "[esp]"}, {"🇪🇸", "🇲🇽"}},
      {"French (Dub)", {"french", "vostfr", "[vf]", " vf ", ".vf."}, {"🇫🇷"}},
      {"German (Dub)", {"german", "gerdub", "ger dub", "deutsch", "[ger]"}, {"🇩🇪"}},
      {"Portuguese (Dub)", {"portuguese", "pt-br", "ptbr", "dublado"}, {"🇵🇹", "🇧🇷"}},
      {"Italian (Dub)", {"italian", "ita dub", "[ita]"}, {"🇮🇹"}},
      {"Russian (Dub)",
       {"anilibria", "rus(int)", "[rus]", "(rus)", "russian", "rutracker", "anidub", "anistar", "shiza",
        "studioband"},
       {"🇷🇺", "озвучка"}},
      {"Hindi (Dub)", {"hindi", "hin dub", "[hin]"}, {"🇮🇳"}},
      {"Korean (Dub)", {"korean", "kor dub"}, {"🇰🇷"}},
      {"Chinese (Dub)", {"chinese", "mandarin"}, {"🇨🇳"}},
  };
  // Rows are tried in table order, so a title with markers of two languages gets the label of the
  // earlier row.
  for (const auto& d : kDubs) {
    for (auto m : d.lower_markers) {
      if (contains(l, m)) return d.label;
    }
    for (auto m : d.title_markers) {
      if (contains(t, m)) return d.label;
    }
  }

  const bool english_subs =
      multi_sub || contains_any(l, {"eng sub", "english sub", "[eng]", "(eng)"});
  // "softsub" and "hardsub" only rule out the raw label; they don't tell the language, so the
  // later tests still run.
  const bool any_subs = english_subs || contains_any(l, {"softsub", "hardsub"});
  if (!any_subs) {
    bool raw_marker = contains_any(l, {"ohys-raws", "leopard-raws", "snow-raws", "moozzi2", "zero-raws",
                                       "raws-4u", "smug-raws", "reinforce", "no sub", "no subs", "no-sub",
                                       "nosub", "unsubbed", "raw video"});
    // These groups publish subtitled releases despite their names.
    if (contains_any(l, {"erai-raws", "tsundere-raws"})) {
      // For these groups only an explicit marker such as "no subs" counts; the raw-token test is
      // left out.
      if (raw_marker) return "Japanese (Raw)";
    } else {
      if (raw_marker || title_has_raw_token(ascii_alnum_tokens(l))) return "Japanese (Raw)";
    }
  }
  // English wins over other subtitle languages: "[ENG][HUN]" returns here, before the "hun" token
  // is looked at.
  if (english_subs) return "Japanese (Sub)";
  if (has_cyrillic_char(t)) return "Non-English (Sub)";
  // Whole tokens are compared because short codes also occur inside words: "hun" must not match
  // "Hunter".
  for (auto tok : ascii_alnum_tokens(l)) {
    if (equals_any(tok, {"hun", "hu", "hungarian", "magyar", "legendado", "subita", "subesp", "vietsub",
                         "indonesian", "arabic", "turkish", "polish", "thai", "rus", "russub", "rusub",
                         "subrus"})) {
      return "Non-English (Sub)";
    }
  }
  // Substring search covers forms with separators, such as "sub-ita", that no single alphanumeric
  // token can equal.
  if (contains_any(l, {"sub-ita", "sub-esp", "sub-fr", "sub-de", "sub-pt", "sub-ru", "sub rus", "sub_rus",
                       "rus sub", "rus-sub", "rus_sub", "jap+rus", "jpn+rus", "sovetromantica", "animedia",
                       "anifilm", "субтитры", "сабы", "feliratok.info"})) {
    return "Non-English (Sub)";
  }
  return "Japanese (Sub)";
}

bool enough_good_sources(std::span<const TorrentSource> rows, uint32_t episode,
                         std::string_view preference) {
  const std::string pref = unicode_lower(rt::text::trim(preference));
  const bool japanese_side = pref.empty() || pref == "any" || contains(pref, "japanese");
  // Drops the bracketed part: "spanish (dub)" becomes "spanish". Without a "(" the whole text
  // stays.
  const std::string_view pref_text = rt::text::trim(std::string_view(pref).substr(0, pref.find('(')));

  std::unordered_set<std::string> seen;
  size_t counted = 0, good = 0;
  for (const auto& row : rows) {
    // Hash keys and title keys live apart so that a title can never pose as a hash.
    std::string key = row.info_hash && !row.info_hash->empty() ? "h:" + rt::text::ascii_lower(*row.info_hash)
                                                               : "t:" + unicode_lower(row.title);
    // The key is stored before any filter, so the first row with a key stands for all its
    // duplicates, even when it is then rejected.
    if (!seen.insert(std::move(key)).second) continue;
    const std::string label = row.language ? unicode_lower(*row.language) : std::string();
    if (japanese_side && (label == "japanese (raw)" || label == "non-english (sub)")) continue;
    if (is_direct_row(row)) {
      if (has_archive_tag(row.title)) continue;
      return true;
    }
    if (!japanese_side && !contains(label, pref_text) && label != "dual audio") continue;
    const std::string lower = unicode_lower(row.title);
    bool names = row.file_idx.has_value() || name_matches_episode(lower, episode) || is_batch_release(lower);
    if (!names || row.seeders < 5) continue;
    ++counted;
    if (row.seeders >= 15 && quality_height(row.quality, row.title) >= 1080) ++good;
    // Good rows are also counted ones: six rows with 6 seeders plus two 1080p rows with 20 give
    // counted = 8 and good = 2, which is enough.
    if (counted >= 8 && good >= 2) return true;
  }
  return false;
}

}  // namespace velmora_anime::torrent::provider
