/*
 * Key events yield true without adding a command, and handling or running commands leaves the view
 * unchanged.
 */
#include "vplayer/ui/player_commands.hpp"

namespace velmora_anime::vplayer {

bool vp_map_key_event(std::vector<PlayerCommand>&, const platform::KeyTextEvent&) { return true; }
void vp_handle_commands(platform::GuiContext&, PlayerView&, bool) {}
void vp_run_commands(platform::GuiContext&, PlayerView&, const std::vector<PlayerCommand>&, bool) {}
// Neither optional folder is consulted, so the caller gets temp_dir back even when both are set.
std::filesystem::path vp_screenshot_folder(const std::optional<std::filesystem::path>&,
                                           const std::optional<std::filesystem::path>&,
                                           const std::filesystem::path& temp_dir) {
  return temp_dir;
}
std::string vp_screenshot_file_name(const std::string&, double, std::chrono::system_clock::time_point) { return {}; }

}  // namespace velmora_anime::vplayer
