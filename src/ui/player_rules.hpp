#pragma once
// Small rules of the built-in player: decoding adapters and the helpers of the overlay and its test
// window, with the rules the player's own threads run (vplayer/player_rules.hpp: streams, track
// menus). Pure.

#include "ui/track_rules.hpp"
#include "vplayer/player_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_anime {

struct GpuAdapter {
  uint64_t dedicated_memory = 0;  // bytes
  uint32_t index = 0;
  uint32_t identity = 0;
  bool operator==(const GpuAdapter&) const = default;
};
std::optional<GpuAdapter> pick_dgpu_adapter(const std::vector<GpuAdapter>& adapters);
std::optional<GpuAdapter> pick_igpu_adapter(const std::vector<GpuAdapter>& adapters, uint32_t exclude_identity);

std::string safe_file_name_chars(std::string_view text, size_t limit);
std::optional<std::pair<double, std::string>> test_script_line(std::string_view line);
struct TestEpisodeRow {
  std::string title;
  float progress = 0;
  bool flagged = false;
};
std::vector<TestEpisodeRow> test_episode_entries(uint32_t a, uint32_t b);

}  // namespace velmora_anime
