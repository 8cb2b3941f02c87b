/*
 * Cleans text for file names, parses timed script lines and makes up episode rows for the test
 * window. The functions share no state and depend only on their arguments.
 */
#include "ui/player_rules.hpp"

#include <rt/text.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>

namespace velmora_anime {

// Writes one character per UTF-8 sequence, judged by its lead byte, so `limit` counts characters:
// "Fate/Zé" becomes "Fate_Z_". A stray continuation byte counts as one character, and a sequence
// cut off at the end just ends the loop.
std::string safe_file_name_chars(std::string_view text, size_t limit) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < limit; ++count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.push_back(c < 0x80 && (std::isalnum(c) || c == '-' || c == ' ') ? static_cast<char>(c) : '_');
    i += len;
  }
  return out;
}

// Splits at the first space: "1.5 key a" gives 1.5 and "key a". The number must fill the whole
// head, so "2s x" and a line with a leading space give nothing.
std::optional<std::pair<double, std::string>> test_script_line(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, sp);
  double secs = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), secs);
  // "inf" and "nan" read, but name no time a script can reach.
  if (ec != std::errc() || p != head.data() + head.size() || !std::isfinite(secs)) return std::nullopt;
  return std::make_pair(secs, std::string(line.substr(sp + 1)));
}

std::vector<TestEpisodeRow> test_episode_entries(uint32_t a, uint32_t b) {
  std::vector<TestEpisodeRow> out;
  for (uint32_t n = a; n <= b && n >= a; ++n) {
    out.push_back({"Episode title " + std::to_string(n), n < 3 ? 1.0f : n == 3 ? 0.4f : 0.0f, n == 3});
    // With a = 0 and b = UINT32_MAX the increment would wrap to 0, pass both loop tests and never
    // end.
    if (n == UINT32_MAX) break;
  }
  return out;
}

}  // namespace velmora_anime
