/*
 * Resolves a language setting from the most specific place to the most general, then maps the
 * words to a code list by first match. The series' own value comes first and the global one after
 * it. track_language_codes() joins both halves; the other public functions return the words
 * themselves, which the App also uses for its notices and source choice.
 */
#include "app/track_languages.hpp"

#include "ui/app_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "rt/text.hpp"

namespace velmora_anime {
namespace {

// A blank value counts as unset, so a series field holding only spaces falls through to the next
// setting.
std::optional<std::string> set_text(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = rt::text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The pointer refers into `config` and is valid only while that map entry exists; null means no id
// or no entry.
const SeriesPrefs* series_of(const AppConfig& config, std::optional<uint32_t> id) {
  if (!id) return nullptr;
  auto it = config.series_prefs.find(*id);
  return it == config.series_prefs.end() ? nullptr : &it->second;
}

bool contains_any(std::string_view t, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != std::string_view::npos; });
}
bool is_any(std::string_view t, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), t) != words.end();
}

// Expects lower-case text. The order of the tests matters, as the first match wins: "english
// (sub)" gives the English list although "sub" also stands for Japanese further down. Short codes
// are compared whole, because "en" or "de" would turn up inside other words.
std::string audio_codes(std::string_view t) {
  if (contains_any(t, {"english"}) || is_any(t, {"en", "eng", "enus", "engb", "en-us", "en-gb"})) return "eng,en,enUS,jpn,ja";
  if (contains_any(t, {"dual"})) return "jpn,ja,eng,en";
  if (contains_any(t, {"spanish", "espa", "latino"}) || is_any(t, {"es", "spa", "es-la", "es-419"}))
    return "spa,es,es-419,es-LA,eng,jpn";
  if (contains_any(t, {"french", "fran"}) || is_any(t, {"fr", "fre", "fra"})) return "fre,fra,fr,eng,jpn";
  if (contains_any(t, {"german", "deutsch"}) || is_any(t, {"de", "ger", "deu"})) return "ger,deu,de,eng,jpn";
  if (contains_any(t, {"portuguese", "brasil", "pt-br", "pt_br"}) || is_any(t, {"pt", "por"}) || text_has_token_pt(t))
    return "por,pt,pt-BR,eng,jpn";
  if (contains_any(t, {"italian", "ita"}) || t == "it") return "ita,it,eng,jpn";
  if (contains_any(t, {"russian", "rus"}) || t == "ru") return "rus,ru,eng,jpn";
  if (contains_any(t, {"hindi"}) || is_any(t, {"hi", "hin"})) return "hin,hi,eng,en,jpn";
  if (contains_any(t, {"korean"}) || is_any(t, {"ko", "kor"})) return "kor,ko,eng,jpn";
  if (contains_any(t, {"chinese", "mandarin"}) || is_any(t, {"zh", "zh-hans", "zh-hant", "chi", "zho"}))
    return "chi,zho,zh,eng,jpn";
  if (contains_any(t, {"japanese", "sub"}) || is_any(t, {"ja", "jp", "jpn", "other / custom"})) return "jpn,ja,jp,eng,en";
  // An unknown language is tried as written, then by its first three and two letters: "thai" gives
  // "thai,tha,th,eng,jpn". With fewer than two letters there is no code to build.
  std::string letters;
  for (char c : t) {
    if (std::isalpha(static_cast<unsigned char>(c))) letters.push_back(c);
    if (letters.size() == 3) break;
  }
  if (letters.size() < 2) return "eng,jpn";
  return fmt::format("{},{},{},eng,jpn", t, letters, letters.substr(0, 2));
}

// Unlike audio_codes() this matches whole words only, so the text must be trimmed and lower-cased.
// Empty text means English here; the words for off give the empty list. Anything unknown is passed
// on with English behind it: "polish" gives "polish,eng,en".
std::string subtitle_codes(std::string_view s) {
  if (is_any(s, {"", "en", "eng", "enus", "engb", "en-us", "en-gb", "english"})) return "eng,en,enUS,en-US,enGB,english,und";
  if (is_any(s, {"pt", "por", "ptbr", "pt-br", "portuguese"})) return "por,pt,pt-BR,eng,en";
  if (is_any(s, {"es", "spa", "es-la", "es-419", "spanish"})) return "spa,es,es-419,eng,en";
  if (is_any(s, {"fr", "fre", "fra", "french"})) return "fre,fra,fr,eng,en";
  if (is_any(s, {"de", "ger", "deu", "german"})) return "ger,deu,de,eng,en";
  if (is_any(s, {"it", "ita", "italian"})) return "ita,it,eng,en";
  if (is_any(s, {"ru", "rus", "russian"})) return "rus,ru,eng,en";
  if (is_any(s, {"ja", "jp", "jpn", "japanese"})) return "jpn,ja,jp,eng,en";
  if (is_any(s, {"off", "none", "disabled"})) return "";
  return fmt::format("{},eng,en", s);
}

}  // namespace

// With a blank custom language the literal "Other / Custom" is returned, which audio_codes() lists
// with Japanese.
std::string effective_preferred_language(const AppConfig& config) {
  if (config.preferred_language == "Other / Custom") {
    auto custom = rt::text::trim(config.custom_language);
    if (!custom.empty()) return std::string(custom);
  }
  return config.preferred_language;
}

std::string track_language_prefs(const AppConfig& config, std::optional<uint32_t> anime_id) {
  if (auto* p = series_of(config, anime_id)) {
    if (auto v = set_text(p->preferred_language)) return *v;
  }
  return effective_preferred_language(config);
}

// Three levels: the series' audio track language, the series' preferred language, the global one.
std::string audio_language_for(const AppConfig& config, std::optional<uint32_t> anime_id) {
  if (auto* p = series_of(config, anime_id)) {
    if (auto v = set_text(p->audio_track_lang)) return *v;
  }
  return track_language_prefs(config, anime_id);
}

// Does not look at the preferred language, which describes the audio; without a series value the
// global subtitle default applies. That default is returned untrimmed, so callers trim it before
// comparing.
std::string subtitle_language_for(const AppConfig& config, std::optional<uint32_t> anime_id) {
  if (auto* p = series_of(config, anime_id)) {
    if (auto v = set_text(p->sub_track_lang)) return *v;
  }
  return config.default_subtitle_language;
}

std::pair<std::string, std::string> track_language_codes(const AppConfig& config, std::optional<uint32_t> anime_id) {
  const std::string audio = rt::text::ascii_lower(audio_language_for(config, anime_id));
  // Trimmed because subtitle_codes() compares whole words, and a stray blank would turn "off" into
  // an unknown language.
  const std::string sub = rt::text::ascii_lower(rt::text::trim(subtitle_language_for(config, anime_id)));
  return {audio_codes(audio), subtitle_codes(sub)};
}

}  // namespace velmora_anime
