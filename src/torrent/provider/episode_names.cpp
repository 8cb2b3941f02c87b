/*
 * Works with episode numbers in names from two directions. name_matches_episode spells a given
 * number in many ways and looks for each with find_number_token; episode_number_in_name tries
 * patterns from the most explicit to the loosest and lets episode_token_number accept or refuse
 * each candidate. Both look at the last path component after matching_stem, so digits in folders
 * and checksums do not count. name_is_other_episode combines the two. No state is kept between
 * calls.
 */
#include "torrent/provider/episode_names.hpp"

#include <fmt/format.h>

#include "rt/text.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

namespace {

// No ending is longer than five bytes; is_video_name relies on this when it cuts the tail.
constexpr std::string_view kVideoEndings[] = {".mkv", ".mp4", ".webm", ".avi", ".m4v", ".mov"};

std::string_view last_component(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Setting bit 0x20 folds "A"-"F" onto "a"-"f", so one range test covers both cases.
bool is_hex(unsigned char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Writes n left-padded with zeros to `width` digits into buf; returns the text.
std::string_view padded(char* buf, size_t cap, uint32_t n, int width) {
  // The width is a minimum: 5 at width 3 gives "005", but 112 at width 2 stays "112". A uint32_t
  // has at most ten digits, so the callers' 16-byte buffers never truncate and r.size is the
  // length written.
  auto r = fmt::format_to_n(buf, cap, "{:0{}}", n, width);
  return {buf, r.size};
}

}  // namespace

bool is_video_name(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail = rt::text::ascii_lower(name.substr(name.size() >= 5 ? name.size() - 5 : 0));
  for (auto e : kVideoEndings) {
    if (ends_with(tail, e)) return true;
  }
  return false;
}

// Expects the whole path, not just the file name, since some markers are folders, written with
// either slash.
bool is_extra_file(std::string_view lower_name) {
  return contains_any(lower_name, {"ncop", "nced", "creditless", "/extras/", "\\extras\\", "/specials/",
                                   "\\specials\\", "trailer", "sample", "preview", "menu", "/ova", "pv ",
                                   "cm "});
}

// Endings are compared case-sensitively, so ".MKV" stays unless the caller lower-cased the name.
// One ending at most is removed.
std::string matching_stem(std::string_view name) {
  for (auto e : kVideoEndings) {
    if (ends_with(name, e)) {
      name.remove_suffix(e.size());
      break;
    }
  }
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    // "[" at i, eight hex digits at i+1 to i+8, "]" at i+9: ten bytes in all. Left in, the digits
    // of "[1a2b3c4d]" could be taken for numbers. Decimal digits are hex too, so "[20230105]" also
    // goes.
    if (name[i] == '[' && i + 9 < name.size() && name[i + 9] == ']') {
      bool hex = true;
      for (size_t k = 1; k <= 8; ++k) hex = hex && is_hex(static_cast<unsigned char>(name[i + k]));
      if (hex) {
        out.push_back(' ');
        i += 10;
        continue;
      }
    }
    out.push_back(name[i++]);
  }
  return out;
}

// Tests the occurrences of `needle` in turn and accepts the first whose neighbours on both sides
// show a complete number. `text` must be lower-case, because the letters checked here are.
bool find_number_token(std::string_view text, std::string_view needle, bool prefix_mode,
                       bool space_guard) {
  if (needle.empty()) return false;
  // A needle starting with a letter or digit must not continue a word. One starting with a
  // separator such as "_" brings its own boundary.
  const bool needle_alnum = is_ascii_alnum(static_cast<unsigned char>(needle[0]));
  for (size_t i = text.find(needle); i != std::string_view::npos; i = text.find(needle, i + 1)) {
    bool ok = true;
    if (i > 0 && needle_alnum) {
      auto p = static_cast<unsigned char>(text[i - 1]);
      if (is_ascii_alnum(p)) {
        ok = false;
        if (prefix_mode && is_ascii_digit(p) && needle[0] == 'e') {
          // "s01e05": the run before the "e" is a season token.
          size_t start = i;
          while (start > 0 && is_ascii_alnum(static_cast<unsigned char>(text[start - 1]))) --start;
          // For needle "e05" in "s01e05" the run is "s01", which passes; in "x1e05" it is "x1",
          // which does not.
          std::string_view run = text.substr(start, i - start);
          if (run.size() >= 2 && run[0] == 's' && all_ascii_digits(run.substr(1))) ok = true;
        }
      }
    }
    // Keeps the " 2" of "season 2" or "part 2" from counting as episode 2.
    if (i > 0 && !needle_alnum && space_guard) {
      std::string_view before = text.substr(0, i);
      if (ends_with(before, "season") || ends_with(before, "part") || ends_with(before, "vol")) ok = false;
    }
    size_t after = i + needle.size();
    if (after >= text.size()) {
      if (ok) return true;
      continue;
    }
    auto c = static_cast<unsigned char>(text[after]);
    // A digit means a longer number (" 10" in " 1080"), "x" a frame size and "p" a resolution ("
    // 720" in " 720p").
    if (is_ascii_digit(c) || c == 'x' || c == 'p') continue;
    if (is_ascii_alpha(c)) {
      if (ok && c == 'v') return true;  // a version suffix such as "05v2"
      continue;
    }
    if (ok) return true;
  }
  return false;
}

bool name_matches_episode(std::string_view name, uint32_t n) {
  std::string lower = rt::text::ascii_lower(last_component(name));
  std::string stem = matching_stem(lower);
  struct Prefix {
    std::string_view text;
    int width;
  };
  // Several widths are needed because digits must follow the prefix directly: "ep 5" is not found
  // in "ep 05", but the width 2 needle "ep 05" is. The answer is yes or no, so the order does not
  // affect it.
  static constexpr Prefix kPrefixes[] = {{"episode ", 3}, {"episode ", 2}, {"episode ", 1}, {"ep ", 2},
                                         {"ep ", 1},      {"ep", 2},       {"ep", 1},       {"e", 4},
                                         {"e", 3},        {"e", 2},        {"e", 1}};
  char num[16];
  for (const auto& p : kPrefixes) {
    std::string_view digits = padded(num, sizeof num, n, p.width);
    std::string needle(p.text);
    needle.append(digits);
    if (find_number_token(stem, needle, true, false)) return true;
  }
  static constexpr std::string_view kSeparators[] = {" - ", " ", "_", ".", "[", "("};
  // Bare numbers, without an episode word, must have one of these separators directly before them.
  for (int width = 4; width >= 1; --width) {
    std::string_view digits = padded(num, sizeof num, n, width);
    for (auto sep : kSeparators) {
      std::string needle(sep);
      needle.append(digits);
      bool guard = sep == " " && width == 1 && n < 10;
      if (find_number_token(stem, needle, false, guard)) return true;
    }
  }
  return false;
}

// Checks what stands on both sides of the digits. `text` should be lower-case, and the returned
// position is just after the digits, before any version suffix: "05v2" at 0 gives 5 and 2.
std::optional<std::pair<uint32_t, size_t>> episode_token_number(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  size_t e = pos;
  while (e < text.size() && is_ascii_digit(static_cast<unsigned char>(text[e]))) ++e;
  // No digits, or more than four, is not an episode number.
  if (e == pos || e - pos > 4) return std::nullopt;
  if (e < text.size()) {
    auto c = static_cast<unsigned char>(text[e]);
    bool digit_next = e + 1 < text.size() && is_ascii_digit(static_cast<unsigned char>(text[e + 1]));
    if (c == 'v') {
      if (!digit_next) return std::nullopt;
    } else if (is_ascii_alpha(c)) {
      return std::nullopt;
    } else if (c == '.' && digit_next) {
      return std::nullopt;  // a decimal number
    }
  }
  // Drops numbers that open a range or a joined pair, such as "01~12" or "01+02".
  std::string_view rest = rt::text::trim_start(text.substr(e));
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '~')) return std::nullopt;
  // "01-12" and "01 - e12" are ranges and refused; "05 - title" passes because no digit follows
  // the dash.
  if (!rest.empty() && rest[0] == '-') {
    rest = rt::text::trim_start(rest.substr(1));
    size_t k = 0;
    while (k < rest.size() && (rest[k] == 'e' || rest[k] == 'p')) ++k;
    if (k < rest.size() && is_ascii_digit(static_cast<unsigned char>(rest[k]))) return std::nullopt;
  }
  std::string_view before = text.substr(0, pos);
  // Removes the episode word so that a dash before it shows: in "01-e12" the text before 12
  // becomes "01-". "episode" must be tried before "e", which it also ends with.
  for (std::string_view tok : {"episode", "ep", "e"}) {
    if (ends_with(before, tok)) {
      before.remove_suffix(tok.size());
      break;
    }
  }
  // The dash must touch a digit, so "show - 12" is still accepted.
  if (before.size() >= 2 && before.back() == '-' &&
      is_ascii_digit(static_cast<unsigned char>(before[before.size() - 2]))) {
    return std::nullopt;  // the second half of a range
  }
  std::string_view trimmed = rt::text::trim_end(before);
  if (!trimmed.empty() && trimmed.back() == '~') return std::nullopt;
  std::string_view digits = text.substr(pos, e - pos);
  uint32_t value = 0;
  parse_u32(digits, value);
  // Four digits from 1950 to 2099 are read as a year; "0100" is still episode 100.
  if (digits.size() == 4 && value >= 1950 && value <= 2099) return std::nullopt;
  if (digits == "0") return std::nullopt;
  return std::make_pair(value, e);
}

std::optional<uint32_t> episode_number_in_name(std::string_view name) {
  std::string stem = matching_stem(last_component(name));
  std::string_view s = stem;
  auto alnum_at = [&](size_t i) { return is_ascii_alnum(static_cast<unsigned char>(s[i])); };
  auto digit_at = [&](size_t i) { return i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i])); };

  // 1. "s" + one or two digits + "e".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 's' || (i > 0 && alnum_at(i - 1)) || !digit_at(i + 1)) continue;
    // Reads at most two season digits. In "s01e05" k stops at 3, the "e", and the episode is read
    // from 4. A refused candidate moves the search on to later positions and looser patterns.
    size_t k = i + 1;
    while (k < i + 3 && digit_at(k)) ++k;
    if (k < s.size() && s[k] == 'e') {
      if (auto r = episode_token_number(s, k + 1)) return r->first;
    }
  }
  // 2. "episode", "ep", "e" tokens.
  for (std::string_view tok : {"episode", "ep", "e"}) {
    for (size_t i = s.find(tok); i != std::string_view::npos; i = s.find(tok, i + 1)) {
      if (i > 0 && alnum_at(i - 1)) continue;
      size_t p = i + tok.size();
      // A lone "e" is weak evidence, so it needs two digits right after it; the longer words allow
      // up to two filler characters, as in "ep. 05".
      if (tok == "e") {
        if (!(digit_at(p) && digit_at(p + 1))) continue;
      } else {
        for (int skipped = 0; skipped < 2 && p < s.size(); ++skipped) {
          char c = s[p];
          if (c != ' ' && c != '#' && c != '.' && c != '_') break;
          ++p;
        }
      }
      if (auto r = episode_token_number(s, p)) return r->first;
    }
  }
  // 3. " - " separators.
  for (size_t i = s.find(" - "); i != std::string_view::npos; i = s.find(" - ", i + 1)) {
    size_t p = i + 3;
    while (p < s.size() && (s[p] == '#' || s[p] == ' ')) ++p;
    if (auto r = episode_token_number(s, p)) return r->first;
  }
  // 4. "(NN)" and "[NN]".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '(' && s[i] != '[') continue;
    auto r = episode_token_number(s, i + 1);
    // Needs at least two digits and a closing bracket right after them, so "[5]" and "[05v2]" do
    // not count here.
    if (r && r->second - (i + 1) >= 2 && r->second < s.size() && (s[r->second] == ')' || s[r->second] == ']')) {
      return r->first;
    }
  }
  return std::nullopt;
}

std::vector<uint32_t> bracketed_numbers(std::string_view name) {
  static constexpr uint32_t kNever[] = {0,   128, 192, 240,  256,  264,  265,  320,  360,  480,
                                        540, 576, 720, 1080, 1280, 1440, 1920, 2160, 2560, 3840};
  std::string stem = matching_stem(last_component(name));
  std::string_view s = stem;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    char open = s[i];
    if (open != '(' && open != '[') continue;
    size_t e = i + 1;
    while (e < s.size() && is_ascii_digit(static_cast<unsigned char>(s[e]))) ++e;
    size_t len = e - (i + 1);
    // The closing bracket must be of the same kind as the opening one.
    if (len < 2 || len > 4 || e >= s.size() || s[e] != (open == '(' ? ')' : ']')) continue;
    uint32_t v = 0;
    parse_u32(s.substr(i + 1, len), v);
    // "[12][1080](12)(2019)" gives just 12: 1080 is in the list, the second 12 is a duplicate and
    // 2019 is a year.
    bool skip = len == 4 && v >= 1950 && v <= 2099;
    for (uint32_t n : kNever) skip = skip || n == v;
    for (uint32_t n : out) skip = skip || n == v;
    if (!skip) out.push_back(v);
  }
  return out;
}

bool name_is_other_episode(std::string_view name, const std::vector<uint32_t>& wanted) {
  std::string_view last = last_component(name);
  char num[16];
  // Half episodes must be tested first: name_matches_episode would accept "show 12.5" as episode
  // 12, since a dot may follow the number.
  for (uint32_t w : wanted) {
    auto r = fmt::format_to_n(num, sizeof num, "{}", w);
    std::string_view digits(num, r.size);
    for (size_t i = last.find(digits); i != std::string_view::npos; i = last.find(digits, i + 1)) {
      if (i > 0) {
        auto p = static_cast<unsigned char>(last[i - 1]);
        if (p == '.' || is_ascii_alnum(p)) continue;
      }
      size_t after = i + digits.size();
      if (last.substr(after, 2) != ".5") continue;
      // "12.55" is not a half episode.
      if (after + 2 < last.size() && is_ascii_digit(static_cast<unsigned char>(last[after + 2]))) continue;
      return true;
    }
  }
  for (uint32_t w : wanted) {
    if (name_matches_episode(name, w)) return false;
  }
  auto n = episode_number_in_name(name);
  // A name without a readable number is not held against the file.
  if (!n) return false;
  // The reader knows forms the matcher does not: "show - #05" fails the match for 5 but reads as
  // 5, so it must not count as another episode.
  for (uint32_t w : wanted) {
    if (w == *n) return false;
  }
  return true;
}

}  // namespace velmora_anime::torrent::provider
