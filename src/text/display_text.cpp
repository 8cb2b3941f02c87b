/*
 * Turns a show's record and Unix timestamps into the texts that pages display and searches use.
 * Titles are trimmed and blank ones skipped, so a field holding only spaces counts as missing. A
 * synopsis takes two passes: strip_markup writes line feeds for break tags, then clean_synopsis
 * rebuilds paragraphs from the nonblank lines. Both time functions go through cached_format, whose
 * maps belong to the calling thread, so no lock is needed.
 */
#include "text/display_text.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "rt/text.hpp"

namespace velmora_anime {
namespace {

// A title that counts: present and not blank.
std::optional<std::string_view> counted(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  auto v = rt::text::trim(*t);
  if (v.empty()) return std::nullopt;
  return v;
}

struct Entity {
  std::string_view name;
  std::string_view text;
};
constexpr Entity kEntities[] = {
    {"&amp;", "&"},   {"&quot;", "\""},        {"&#039;", "'"},         {"&#39;", "'"},
    {"&apos;", "'"},  {"&lt;", "<"},           {"&gt;", ">"},           {"&nbsp;", " "},
    {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"},
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Entities decoded, tags dropped or turned into line breaks.
std::string strip_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '&') {
      bool matched = false;
      for (const auto& e : kEntities) {
        if (s.substr(i).starts_with(e.name)) {
          out += e.text;
          // The scan resumes after the entity and never rereads its text, so "&amp;lt;" becomes
          // "&lt;" rather than "<", and a decoded "<" cannot open a tag.
          i += e.name.size();
          matched = true;
          break;
        }
      }
      if (!matched) {
        out += '&';
        ++i;
      }
      continue;
    }
    // Only a "<" before a letter or slash can open a tag; "a < b" and "<3" keep theirs.
    if (c == '<' && i + 1 < s.size() && (s[i + 1] == '/' || is_ascii_letter(s[i + 1]))) {
      size_t end = s.find_first_of("<>", i + 1);
      // A second "<" before any ">" means the first was plain text: in "<x <br>" only "<br>" is a
      // tag.
      if (end != std::string_view::npos && s[end] == '>') {
        auto tag = rt::text::trim(s.substr(i + 1, end - i - 1));
        const bool line_break =
            rt::text::ascii_iequals(tag, "br") || rt::text::ascii_iequals(tag, "br/") || rt::text::ascii_iequals(tag, "br /");
        if (line_break) out += '\n';
        else if (tag == "/p") out += "\n\n";
        i = end + 1;
        continue;
      }
      out += '<';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class TimeFormat { clock, short_datetime };

std::string format_local(int64_t secs, TimeFormat f) {
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  // Hours 0 and 12 both show as 12: 0 gives 12 AM, 12 gives 12 PM, 13 gives 1 PM.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  const char* ampm = tm.tm_hour < 12 ? "AM" : "PM";
  char buf[64];
  // Month and AM/PM written here, not by strftime, so that a process locale cannot change them.
  if (f == TimeFormat::clock) std::snprintf(buf, sizeof buf, "%02d:%02d %s", hour12, tm.tm_min, ampm);
  else
    std::snprintf(buf, sizeof buf, "%s %d, %d:%02d %s", kMonths[tm.tm_mon], tm.tm_mday, hour12,
                  tm.tm_min, ampm);
  return buf;
}

std::string cached_format(int64_t secs, TimeFormat f) {
  thread_local std::unordered_map<int64_t, std::string> clock_cache, datetime_cache;
  auto& cache = f == TimeFormat::clock ? clock_cache : datetime_cache;
  if (auto it = cache.find(secs); it != cache.end()) return it->second;
  std::string text = format_local(secs, f);
  // Clearing comes before the insert, so a map holds at most 513 entries and the new one survives.
  if (cache.size() > 512) cache.clear();
  cache.emplace(secs, text);
  return text;
}

}  // namespace

std::string display_title(const AnimeTitle& title, std::string_view preference) {
  auto romaji = counted(title.romaji), english = counted(title.english), native = counted(title.native);
  std::string pref = rt::text::unicode_lower(rt::text::trim(preference));
  std::optional<std::string_view> order[3];
  // Any preference other than "romaji" and "native", a blank one included, takes the English
  // order.
  if (pref == "romaji") order[0] = romaji, order[1] = english, order[2] = native;
  else if (pref == "native") order[0] = native, order[1] = romaji, order[2] = english;
  else order[0] = english, order[1] = romaji, order[2] = native;
  for (const auto& t : order)
    if (t) return std::string(*t);
  return "Unknown Title";
}

std::optional<std::string> anime_season_text(const Anime& anime) {
  std::optional<std::string> season;
  if (anime.season) {
    std::string key = rt::text::ascii_upper(rt::text::trim(*anime.season));
    // An unrecognised name leaves season empty, so "AUTUMN" with 2024 gives just "2024".
    if (key == "WINTER") season = "Winter";
    else if (key == "SPRING") season = "Spring";
    else if (key == "SUMMER") season = "Summer";
    else if (key == "FALL") season = "Fall";
  }
  if (season && anime.season_year) return *season + " " + std::to_string(*anime.season_year);
  if (season) return season;
  if (anime.season_year) return std::to_string(*anime.season_year);
  return std::nullopt;
}

void push_unique_ignore_case(std::vector<std::string>& list, std::string_view text) {
  auto t = rt::text::trim(text);
  if (t.empty()) return;
  // The first spelling wins: after "Naruto", "NARUTO " is trimmed, found equal and dropped.
  for (const auto& item : list)
    if (rt::text::ascii_iequals(item, t)) return;
  list.emplace_back(t);
}

std::vector<std::string> search_titles(const Anime& anime) {
  std::vector<std::string> titles;
  if (anime.title.english) push_unique_ignore_case(titles, *anime.title.english);
  if (anime.title.romaji) push_unique_ignore_case(titles, *anime.title.romaji);
  for (const auto& syn : anime.synonyms) {
    bool ascii = true;
    size_t alnum = 0;
    for (char c : syn) {
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) {
        ascii = false;
        break;
      }
      if (std::isalnum(u)) ++alnum;
    }
    // Punctuation does not count towards the four: "K-On!" has three letters and is left out.
    if (ascii && alnum > 3) push_unique_ignore_case(titles, syn);
  }
  if (titles.empty()) {
    // A named local, because shown is a view into it. display_title never returns a blank, so the
    // list gets one entry, possibly the native title or "Unknown Title".
    const std::string title = display_title(anime.title, "English");
    auto shown = rt::text::trim(title);
    if (!shown.empty()) titles.emplace_back(shown);
  }
  return titles;
}

std::string clean_synopsis(const Anime& anime) {
  constexpr const char* kNone = "No synopsis available.";
  if (!anime.description) return kNone;
  std::string marked = strip_markup(*anime.description);
  std::string out;
  std::string_view rest = marked;
  // first_nonblank_line has to move rest past the line it returns, or the loop would not end.
  // Blank lines vanish here, so one "<br>" and two in a row both give a single paragraph gap.
  while (const auto line = rt::text::first_nonblank_line(rest)) {
    if (!out.empty()) out += "\n\n";
    out += *line;
  }
  return out.empty() ? kNone : out;
}

std::string format_clock_time(int64_t unix_secs) { return cached_format(unix_secs, TimeFormat::clock); }
std::string format_short_datetime(int64_t unix_secs) {
  return cached_format(unix_secs, TimeFormat::short_datetime);
}

// next_untried_source relies on this to accept a source with no seeders.
bool is_web_link(std::string_view text) {
  auto t = rt::text::trim(text);
  return t.starts_with("http://") || t.starts_with("https://");
}

}  // namespace velmora_anime
