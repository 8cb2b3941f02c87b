/*
 * Grades how well a release's subtitles suit the wanted language, and finds the row of a list that
 * best matches an earlier choice. A lower class is better: 0 fits, 1 is hard-subbed, 2 was
 * published before the airing time, 3 is raw or in the wrong language. Title, language label and
 * publish date decide the class. find_equivalent_source does not use classes; it tries remembered
 * hashes, the history row and the preferred group in turn.
 */
#include "torrent/provider/subtitle_class.hpp"

#include <string>

#include "rt/text.hpp"
#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/source_tags.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Compares whole words, so that "ru" and "hu" do not match inside "naruto" or "hunter".
bool subtitle_class_has_word(const std::vector<std::string_view>& words, std::initializer_list<std::string_view> any) {
  for (auto w : words) {
    if (equals_any(w, any)) return true;
  }
  return false;
}

}  // namespace

uint8_t release_subtitle_class(const TorrentSource& source, const SubtitleWant& want_in) {
  const std::string t = unicode_lower(source.title);
  const auto words = ascii_alnum_tokens(t);
  auto lang_words = split_unicode_whitespace(want_in.language);
  // Only the first word counts, so "Portuguese (Brazil)" is sought as "portuguese"; a blank wish
  // means English.
  const std::string want = lang_words.empty() ? std::string("english") : unicode_lower(lang_words[0]);

  const bool has_marker = contains_any(t, {"multi-sub", "multisub", "multi sub", "msub", "multiple subtitle",
                                           "eng sub", "english sub", "softsub", "hardsub"});
  bool raw = false;
  if (!has_marker) {
    // The exemption for the two group names covers only the token test: "[Erai-raws] Show [no
    // sub]" is still raw through the list below.
    raw = (title_has_raw_token(words) && !contains_any(t, {"erai-raws", "tsundere-raws"})) ||
          contains_any(t, {"ohys-raws", "leopard-raws", "snow-raws", "moozzi2", "zero-raws", "raws-4u",
                           "smug-raws", "reinforce", "no sub", "no subs", "no-sub", "nosub", "unsubbed",
                           "raw video"});
  }
  const std::string label =
      source.language ? unicode_lower(*source.language) : unicode_lower(audio_language_label(source.title));
  bool mismatch;
  // The raw label must be caught before the "japanese" prefix, which accepts. Japanese and dual
  // labels pass whatever language is wanted; others must contain it, so "french (dub)" fails for
  // "english".
  if (label == "japanese (raw)" || label == "non-english (sub)") mismatch = true;
  else if (label.starts_with("japanese") || label.starts_with("dual")) mismatch = false;
  else mismatch = !contains(label, want);

  if (want == "english" && !mismatch) {
    bool english_marker = contains_any(t, {"multi-sub", "multisub", "multi sub", "multi subs", "msub",
                                           "multiple subtitle", "eng sub", "english sub", "[eng]", "(eng)"});
    // An explicit English or multi-subtitle marker outweighs foreign words and Cyrillic letters in
    // the title.
    if (!english_marker &&
        (has_cyrillic_char(source.title) ||
         subtitle_class_has_word(words, {"hun", "hu", "hungarian", "magyar", "legendado", "vostfr", "subita", "subesp",
                          "vietsub", "indonesian", "arabic", "turkish", "polish", "thai", "rus", "ru",
                          "russub", "rusub", "subrus"}))) {
      mismatch = true;
    }
  }
  if (raw || mismatch) return 3;
  // Tested before the date, so a hard-subbed row published before airing is class 1, not 2.
  if (is_hardsub_title(source)) return 1;
  if (want_in.unaired) {
    auto published = parse_release_date(source.pub_date);
    // An unreadable date, or one equal to the airing time, leaves the row in class 0.
    if (published && *published < want_in.airing_time) return 2;
  }
  return 0;
}

bool is_hardsub_title(const TorrentSource& source) {
  const std::string t = unicode_lower(source.title);
  if (contains_any(t, {"hardsub", "hard sub", "hard-sub", "hardcoded"})) return true;
  if (subtitle_class_has_word(ascii_alnum_tokens(t), {"hsub", "hsubs"})) return true;
  // The tag has 18 characters; with its space and at least one character of a name that makes 20.
  return is_direct_row(source) && source.title.size() >= 20 && has_archive_tag(source.title);
}

bool same_source(const TorrentSource& a, const TorrentSource& b) {
  if (a.file_idx != b.file_idx) return false;
  if (a.info_hash && b.info_hash && !a.info_hash->empty() && rt::text::ascii_iequals(*a.info_hash, *b.info_hash)) {
    return true;
  }
  // Also reached when the hashes differ or are absent; two empty magnets prove nothing.
  return !a.magnet.empty() && a.magnet == b.magnet;
}

size_t find_equivalent_source(const std::vector<TorrentSource>& sources,
                              const std::optional<SeriesPrefs>& prefs,
                              const std::optional<TorrentSource>& history_source,
                              std::optional<std::string_view> preferred_hash) {
  // 0 is also the answer when nothing matches, so the caller must check for an empty list before
  // using it as an index.
  if (sources.empty()) return 0;
  const uint16_t h0 = quality_height(sources.front().quality, sources.front().title);
  auto first_where = [&](auto pred) -> std::optional<size_t> {
    for (size_t i = 0; i < sources.size(); ++i) {
      const auto& s = sources[i];
      // The first row sets the least height: if it is 1080, a remembered 720 release is passed
      // over even when its hash matches.
      if (quality_height(s.quality, s.title) >= h0 && pred(s)) return i;
    }
    return std::nullopt;
  };
  auto hash_is = [](std::string_view hash) {
    return [hash](const TorrentSource& s) { return s.info_hash && rt::text::ascii_iequals(*s.info_hash, hash); };
  };
  if (preferred_hash && !preferred_hash->empty()) {
    if (auto i = first_where(hash_is(*preferred_hash))) return *i;
  }
  if (prefs && prefs->preferred_info_hash && !prefs->preferred_info_hash->empty()) {
    if (auto i = first_where(hash_is(*prefs->preferred_info_hash))) return *i;
  }
  if (history_source) {
    if (auto i = first_where([&](const TorrentSource& s) { return same_source(s, *history_source); })) return *i;
  }
  if (prefs && prefs->preferred_group) {
    auto group_match = [&](const TorrentSource& s) {
      // Only the group match demands a seeder or a direct link; the hash and history matches
      // accept a row without either.
      if (s.seeders == 0 && !is_direct_row(s)) return false;
      auto g = source_release_group(s.title);
      return g && rt::text::ascii_iequals(*g, *prefs->preferred_group);
    };
    if (auto i = first_where(group_match)) return *i;
  }
  return 0;
}

}  // namespace velmora_anime::torrent::provider
