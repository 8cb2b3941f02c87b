/*
 * Turns the loose texts of provider replies into numbers that can be compared: pixel heights, byte
 * counts and Unix seconds. Resolutions are found by searching the lower-cased title from the
 * highest to the lowest, and the label found is mapped to a height through one table. Dates go
 * through four parsers in turn, each working on its own Cursor over the same text, and the first
 * that can read it wins. The parsers share to_unix() for the calendar checks and subtract a zone
 * offset afterwards.
 */
#include "torrent/provider/quality.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "rt/text.hpp"
#include "torrent/provider/text_normalize.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// Needs lower-case input and compares the whole label, so "1080p" gives 1080 while "1080" or
// "1080p hdr" gives 0.
uint16_t height_of_label(std::string_view lower) {
  struct Row {
    std::string_view label;
    uint16_t height;
  };
  static constexpr Row kRows[] = {{"4k", 2160},    {"uhd", 2160},   {"fhd", 1080},  {"2160p", 2160},
                                  {"1440p", 1440}, {"1080p", 1080}, {"720p", 720},  {"576p", 576},
                                  {"540p", 540},   {"480p", 480},   {"360p", 360}};
  for (const auto& r : kRows) {
    if (lower == r.label) return r.height;
  }
  return 0;
}

}  // namespace

// Tests run from high to low, so a title holding both "1080p" and "720p" reads as 1080p. The views
// returned point at string literals and so outlive the local lower-cased copy.
std::optional<std::string_view> title_resolution(std::string_view title) {
  std::string lower = unicode_lower(title);
  std::string_view l = lower;
  // The tokens are compared whole for "uhd" and "4k", which are short enough to turn up inside
  // other words.
  const auto tokens = ascii_alnum_tokens(l);
  const auto has_token = [&](std::string_view t) { return std::find(tokens.begin(), tokens.end(), t) != tokens.end(); };
  // The bytes C3 97 are the multiplication sign in UTF-8. The literal is split after them because
  // a hex escape would otherwise swallow the digits that follow.
  if (contains_any(l, {"2160p", "3840x2160", "3840\xC3\x97" "2160"}) || has_token("uhd") || has_token("4k")) {
    return "2160p";
  }
  if (contains_any(l, {"1440p", "2560x1440", "2560\xC3\x97" "1440"})) return "1440p";
  if (contains_any(l, {"1080p", "1920x1080", "1920\xC3\x97" "1080"}) || title_has_fhd_token(tokens)) {
    return "1080p";
  }
  if (contains_any(l, {"720p", "1280x720", "1280\xC3\x97" "720"})) return "720p";
  if (contains(l, "576p")) return "576p";
  if (contains_any(l, {"540p", "960x540", "960\xC3\x97" "540"})) return "540p";
  if (contains_any(l, {"480p", "854x480", "848x480", "640x480"})) return "480p";
  if (contains_any(l, {"360p", "640x360"})) return "360p";
  return std::nullopt;
}

uint16_t quality_height(std::optional<std::string_view> quality, std::string_view title) {
  if (quality) {
    std::string_view q = rt::text::trim(*quality);
    // An unknown label gives 0 and the title is not consulted: "HD" beside a title with "1080p"
    // yields 0. Only a missing or blank label falls through to the title.
    if (!q.empty()) return height_of_label(unicode_lower(q));
  }
  auto label = title_resolution(title);
  return label ? height_of_label(*label) : 0;
}

// Example: "1,234.5 MiB" loses its comma, reads as 1234.5 and gives 1294467072. Number and unit
// must be separate words, so "700MB" is refused; words after the second are ignored.
std::optional<uint64_t> parse_size_bytes(std::string_view text) {
  auto words = split_unicode_whitespace(text);
  if (words.size() < 2) return std::nullopt;
  std::string number;
  for (char c : words[0]) {
    if (c != ',') number.push_back(c);
  }
  std::string_view num = number;
  // std::from_chars does not accept a plus sign by itself.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);  // a leading plus reads as a number
  double value = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // The number must use up the whole word, so a partly numeric word such as "12abc" is refused.
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  // std::from_chars also reads "inf" and "nan", which have to be stopped before the
  // multiplication.
  if (!std::isfinite(value) || value < 0) return std::nullopt;

  std::string unit = unicode_lower(words[1]);
  double factor = 0;
  if (unit == "b" || unit == "bytes") factor = 1;
  else if (unit == "kb") factor = 1e3;
  else if (unit == "mb") factor = 1e6;
  else if (unit == "gb") factor = 1e9;
  else if (unit == "tb") factor = 1e12;
  else if (unit == "kib") factor = 1024.0;
  else if (unit == "mib") factor = 1048576.0;
  else if (unit == "gib") factor = 1073741824.0;
  else if (unit == "tib") factor = 1099511627776.0;
  else return std::nullopt;

  double product = std::trunc(value * factor);
  // The bound is 2^64. Converting a double of that size or more to uint64_t is undefined
  // behaviour, so such values are clamped first.
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

// The switch of unit lies at 1 GiB exactly: 1610612736 bytes give "1.50 GiB" and 536870912 give
// "512.0 MiB".
std::string format_size_bytes(uint64_t bytes) {
  if (bytes < 1073741824ull) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{:.2f} GiB", static_cast<double>(bytes) / 1073741824.0);
}

// ---- dates ----

namespace {

// A read position over borrowed text. The parsers copy no characters, so the viewed text has to
// outlive the cursor.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  // The zero character stands for the end, which lets callers test for a character without
  // checking the length first.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  void skip_spaces() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Reads min..max ASCII digits. A run longer than an int64_t holds (a fraction of a second may
  // have any number) is still consumed, but its value stops growing at the first digit that would
  // overflow.
  bool digits(size_t min, size_t max, int64_t& out) {
    // With too few digits the position goes back to the start, but out has already been
    // overwritten. With too many the rest stays unread: a limit of 2 on "2024" reads 20 and stops
    // before "24".
    size_t start = i;
    out = 0;
    while (!done() && i - start < max && is_ascii_digit(static_cast<unsigned char>(s[i]))) {
      if (out <= (INT64_MAX - 9) / 10) out = out * 10 + (s[i] - '0');
      ++i;
    }
    if (i - start < min) {
      i = start;
      return false;
    }
    return true;
  }
};

// Fields are taken as UTC. Midnight of 2024-03-01 is day 19783, so the result is 19783 * 86400 =
// 1709251200. Negative times need no check because Cursor::digits yields no negative numbers.
std::optional<int64_t> to_unix(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  using namespace std::chrono;
  // The range check comes before the casts and matches the years that std::chrono::year can hold.
  if (y < -32767 || y > 32767 || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                     day{static_cast<unsigned>(d)}};
  // ok() catches days that the month does not have, such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  if (s == 60) s = 59;  // a leap second reads as the second before it
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// "%Y-%m-%d" at the cursor.
bool read_ymd(Cursor& c, size_t year_min, size_t year_max, int64_t& y, int64_t& mo, int64_t& d,
              size_t field_min) {
  return c.digits(year_min, year_max, y) && c.eat('-') && c.digits(field_min, 2, mo) && c.eat('-') &&
         c.digits(field_min, 2, d);
}

// Example: "2024-03-01T02:00:00+02:00" gives 1709251200, midnight UTC.
std::optional<int64_t> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int64_t y, mo, d, h, mi, s;
  if (!read_ymd(c, 4, 4, y, mo, d, 2)) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  if (!(c.digits(2, 2, h) && c.eat(':') && c.digits(2, 2, mi) && c.eat(':') && c.digits(2, 2, s))) {
    return std::nullopt;
  }
  // The fraction is read only to get past it; the result has whole seconds.
  if (c.eat('.')) {
    int64_t frac;
    if (!c.digits(1, 64, frac)) return std::nullopt;
  }
  int64_t offset = 0;
  // Z leaves the offset at 0. Text with neither Z nor a signed offset is refused here, which
  // leaves times without a zone to parse_ymd_hms.
  if (c.eat('Z') || c.eat('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    bool neg = c.peek() == '-';
    ++c.i;
    int64_t oh, om;
    if (!(c.digits(2, 2, oh) && c.eat(':') && c.digits(2, 2, om)) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  auto t = to_unix(y, mo, d, h, mi, s);
  if (!t) return std::nullopt;
  // The offset says how far local time is ahead of UTC, so it is subtracted.
  return *t - offset;
}

int month_from_name(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return 0;
  std::string lower = rt::text::ascii_lower(name);
  for (int m = 0; m < 12; ++m) {
    if (lower == kMonths[m]) return m + 1;
  }
  return 0;
}

// Skips white space and (nested) comments in parentheses.
void skip_cfws(Cursor& c) {
  for (;;) {
    c.skip_spaces();
    if (c.peek() != '(') return;
    int depth = 0;
    // The depth counter lets "(a(b)c)" end at its last parenthesis. An unclosed comment runs to
    // the end of the text, where the outer loop then stops.
    while (!c.done()) {
      char ch = c.s[c.i++];
      if (ch == '(') ++depth;
      if (ch == ')' && --depth == 0) break;
    }
  }
}

std::string_view read_letters(Cursor& c) {
  size_t start = c.i;
  while (!c.done() && is_ascii_alpha(static_cast<unsigned char>(c.s[c.i]))) ++c.i;
  return c.s.substr(start, c.i - start);
}

// Example: "Fri, 01 Mar 2024 02:00:00 +0200" gives 1709251200. Comments and blanks may stand
// between most parts. The weekday is not compared with the date; it only has to be letters
// followed by a comma.
std::optional<int64_t> parse_rfc2822(std::string_view text) {
  Cursor c{text};
  skip_cfws(c);
  // Optional day of the week followed by a comma.
  size_t save = c.i;
  std::string_view dow = read_letters(c);
  if (!dow.empty()) {
    skip_cfws(c);
    if (!c.eat(',')) return std::nullopt;
  } else {
    c.i = save;
  }
  skip_cfws(c);
  // Seconds start at 0 because they may be left out.
  int64_t d, y, h, mi, s = 0;
  if (!c.digits(1, 2, d)) return std::nullopt;
  skip_cfws(c);
  int mo = month_from_name(read_letters(c));
  if (mo == 0) return std::nullopt;
  skip_cfws(c);
  size_t ystart = c.i;
  if (!c.digits(2, 9, y)) return std::nullopt;
  size_t ydigits = c.i - ystart;
  // So 24 becomes 2024, 99 becomes 1999 and 124 becomes 2024.
  if (ydigits == 2) y += y < 50 ? 2000 : 1900;  // obsolete two- and three-digit years
  else if (ydigits == 3) y += 1900;
  skip_cfws(c);
  if (!(c.digits(2, 2, h) && (skip_cfws(c), c.eat(':')))) return std::nullopt;
  skip_cfws(c);
  if (!c.digits(2, 2, mi)) return std::nullopt;
  skip_cfws(c);
  if (c.eat(':')) {
    skip_cfws(c);
    if (!c.digits(2, 2, s)) return std::nullopt;
  }
  skip_cfws(c);
  int64_t offset = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    bool neg = c.peek() == '-';
    ++c.i;
    int64_t hhmm;
    size_t start = c.i;
    if (!c.digits(4, 4, hhmm) || c.i - start != 4) return std::nullopt;
    // The four digits are read as one number and then split: +0530 is 530, so 5 hours and 30
    // minutes, or 19800 seconds.
    int64_t oh = hhmm / 100, om = hhmm % 100;
    if (om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    static constexpr std::pair<std::string_view, int> kZones[] = {
        {"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},    {"edt", -4}, {"est", -5},
        {"cdt", -5}, {"cst", -6}, {"mdt", -6}, {"mst", -7}, {"pdt", -7}, {"pst", -8}};
    // A missing zone leaves this empty, matches no entry and fails the check below.
    std::string zone = rt::text::ascii_lower(read_letters(c));
    bool known = false;
    for (auto [name, hours] : kZones) {
      if (zone == name) {
        offset = int64_t{hours} * 3600;
        known = true;
      }
    }
    // Military zone letters carry no reliable offset and read as UTC.
    if (!known && !(zone.size() == 1 && zone != "j")) return std::nullopt;
  }
  skip_cfws(c);
  if (!c.done()) return std::nullopt;
  auto t = to_unix(y, mo, d, h, mi, s);
  if (!t) return std::nullopt;
  return *t - offset;
}

// Looser than RFC 3339: single-digit fields and several spaces pass, as in "2024-3-1  2:05:00".
std::optional<int64_t> parse_ymd_hms(std::string_view text) {
  Cursor c{text};
  int64_t y, mo, d, h, mi, s;
  if (!read_ymd(c, 1, 9, y, mo, d, 1)) return std::nullopt;
  if (!c.eat(' ')) return std::nullopt;
  c.skip_spaces();
  if (!(c.digits(1, 2, h) && c.eat(':') && c.digits(1, 2, mi) && c.eat(':') && c.digits(1, 2, s))) {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return to_unix(y, mo, d, h, mi, s);
}

// Only the first ten bytes count and the date must fill them all, so what follows a full date is
// ignored and the result is midnight UTC.
std::optional<int64_t> parse_ymd_prefix(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  // The cut must fall on a character boundary.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xc0) == 0x80) return std::nullopt;
  Cursor c{text.substr(0, 10)};
  int64_t y, mo, d;
  if (!read_ymd(c, 1, 9, y, mo, d, 1) || !c.done()) return std::nullopt;
  return to_unix(y, mo, d, 0, 0, 0);
}

}  // namespace

// The prefix parser has to come last: it also accepts the start of a full timestamp and would drop
// the time of day.
std::optional<int64_t> parse_release_date(std::string_view text) {
  std::string_view t = rt::text::trim(text);
  if (t.empty()) return std::nullopt;
  if (auto v = parse_rfc2822(t)) return v;
  if (auto v = parse_rfc3339(t)) return v;
  if (auto v = parse_ymd_hms(t)) return v;
  return parse_ymd_prefix(t);
}

}  // namespace velmora_anime::torrent::provider
