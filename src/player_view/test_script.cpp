/*
 * Reads the test window's text inputs: the timed script, screenshot names and the window size.
 * parse_test_script cuts the text at the bars and hands each piece to test_script_line, while
 * parse_decimal is the strict number reader behind the window size. Input that does not parse
 * gives an empty optional, a skipped entry or the default size, without an error message.
 */
#include "player_view/test_script.hpp"

#include "ui/player_rules.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace velmora_anime::vplayer {

// Shots stand at least a second after the command before them, which leaves the picture time to
// change.
const std::string_view kDefaultTestScript =
    "1.5 info|3 shot:01_start|3.5 a4k:1|5 shot:02_a4k1|5.5 a4k:4|7 shot:03_a4k4|7.2 a4k:7|"
    "8.5 shot:04_a4k7|8.7 a4k:9|10 shot:05_a4k9|10.2 a4k:auto|11.5 a4k:off|12 seek:60|"
    "14 shot:06_seek60|14.2 pause|15.2 step|15.6 step|16 back|17 shot:07_paused_step|17.2 play|"
    "18 sub:cycle|19 shot:08_subcycle|19.2 sub:cycle|19.5 audio:cycle|20 speed:1.5|24 speed:1|"
    "24.5 vol:50|25 drawer|26 shot:09_drawer|26.2 drawer|26.5 stats|27.5 shot:10_stats|27.7 stats|"
    "28 fs:on|30 shot:11_fullscreen|30.5 fs:off|32 mini:on|35 shot:12_main_while_mini|36 mini:off|"
    "38 shot:13_after_mini|38.5 seek:end-8|41 shot:14_near_end|49 info|50 quit";

std::optional<double> parse_decimal(std::string_view text) {
  // The copy supplies the terminating NUL that strtod needs and a string_view lacks.
  std::string s(text);
  // Blanks, hexadecimal and the words inf/nan are not decimal numbers.
  if (s.empty() || s.find_first_of(" \t\n\r\f\vxXnN") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The number must use up the whole text, so "1.5s" is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::vector<ScriptCommand> parse_test_script(std::string_view text) {
  std::vector<ScriptCommand> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t bar = text.find('|', at);
    std::string_view entry = text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at);
    // One past the end finishes the loop, while a bar at the very end still yields one last empty
    // entry.
    at = bar == std::string_view::npos ? text.size() + 1 : bar + 1;
    if (auto line = test_script_line(entry)) out.push_back({line->first, std::move(line->second)});
  }
  return out;
}

std::optional<std::filesystem::path> test_shot_path(const std::filesystem::path& dir, std::string_view name) {
  // The explicit length 2 keeps the NUL in the set, where a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return std::nullopt;
  return dir / (std::string(name) + ".png");
}

std::pair<float, float> parse_test_window_size(const char* value) {
  constexpr std::pair<float, float> kDefault{1280.0f, 760.0f};
  if (value == nullptr) return kDefault;
  std::string_view v(value);
  size_t x = v.find('x');
  if (x == std::string_view::npos) return kDefault;
  auto w = parse_decimal(v.substr(0, x));
  // A second x lands in this part and is refused by parse_decimal, so "1280x760x2" gives the
  // default size.
  auto h = parse_decimal(v.substr(x + 1));
  if (!w || !h) return kDefault;
  return {static_cast<float>(*w), static_cast<float>(*h)};
}

}  // namespace velmora_anime::vplayer
