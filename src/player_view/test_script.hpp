#pragma once
// The timed command script and the window size of the player test window, read from text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

struct ScriptCommand {
  double at = 0;     // seconds after the media open
  std::string text;  // the command with its argument
};

// Entries separated by "|", each "<seconds> <command>": the time is the text before the first
// space. Entries without a space or with a time that does not parse are dropped; the order of
// the text is kept (a late entry holds back the ones after it).
std::vector<ScriptCommand> parse_test_script(std::string_view text);

// The script run when none is given.
extern const std::string_view kDefaultTestScript;

// "WxH" split at the first x, both decimal numbers; 1280 x 760 for anything else or nothing.
std::pair<float, float> parse_test_window_size(const char* value);

// Where a "shot:" name is written: "{name}.png" in `dir`; none for a name holding a "/" or a NUL
// byte, which would leave the folder.
std::optional<std::filesystem::path> test_shot_path(const std::filesystem::path& dir, std::string_view name);

// A whole text as a decimal number (no blanks), else none.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace velmora_anime::vplayer
