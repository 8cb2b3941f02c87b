#pragma once
// Small rules of the built-in player: the helpers of the overlay and its test window, with the
// rules the player's own threads run (vplayer/player_rules.hpp: streams, track menus). Pure.

#include "ui/track_rules.hpp"
#include "vplayer/core/player_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime {

std::string safe_file_name_chars(std::string_view text, size_t limit);
std::optional<std::pair<double, std::string>> test_script_line(std::string_view line);
struct TestEpisodeRow {
  std::string title;
  float progress = 0;
  bool flagged = false;
};
std::vector<TestEpisodeRow> test_episode_entries(uint32_t a, uint32_t b);

}  // namespace velmora_anime
