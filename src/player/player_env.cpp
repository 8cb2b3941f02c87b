/*
 * Finds the folder of shader files for the player and pairs it with the preset list. Candidate
 * folders are gathered in order of preference and searched, and the outcome is kept for the life
 * of the process. File system errors during the search count as nothing found, so an unreadable
 * folder is passed over.
 */
#include "player/player_env.hpp"

#include <system_error>

#include "platform/folders.hpp"
#include "records/paths.hpp"
#include "vplayer/shaders/shader_presets.hpp"

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

// mpv keeps its configuration (and shader packs) in the user's configuration root.
std::optional<fs::path> mpv_config_root() {
  const auto& dirs = platform::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config.parent_path();
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool has_glsl_entry(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().ends_with(".glsl")) return true;
  }
  return false;
}

}  // namespace

std::vector<Anime4kPreset> anime4k_presets() { return vplayer::anime4k_preset_list(); }

std::vector<fs::path> shader_candidate_folders(const fs::path& runtime,
                                               const std::optional<fs::path>& program,
                                               const std::optional<fs::path>& mpv_root) {
  std::vector<fs::path> out{runtime};
  // A bare program name has no parent path. It is skipped, since joining to an empty parent would
  // search relative to the working directory.
  if (program && program->has_parent_path()) {
    out.push_back(program->parent_path() / "portable_config");
    out.push_back(program->parent_path());
  }
  if (mpv_root) {
    out.push_back(*mpv_root / "mpv.net");
    out.push_back(*mpv_root / "mpv");
  }
  return out;
}

PlayerEnv discover_player_env(const std::vector<fs::path>& candidates) {
  // These values stand when no candidate matches: the built-in label and no shader_dir.
  PlayerEnv env{anime4k_presets(), "built-in", std::nullopt};
  const fs::path* taken = nullptr;
  for (const auto& c : candidates) {
    if (path_exists(c / "shaders" / "Velmora_A4K_Mode4_AA.glsl")) {
      taken = &c;
      break;
    }
  }
  if (taken == nullptr) {
    // Runs only after every candidate has failed the exact file test, so a later folder with that
    // file wins over an earlier one holding other .glsl files.
    for (const auto& c : candidates) {
      if (has_glsl_entry(c / "shaders")) {
        taken = &c;
        break;
      }
    }
  }
  if (taken != nullptr) {
    env.shader_dir = *taken / "shaders";
    env.shader_source_label = taken->string();
  }
  return env;
}

const PlayerEnv& player_env() {
  static const PlayerEnv env =
      discover_player_env(shader_candidate_folders(runtime_dir(), platform::program_path(), mpv_config_root()));
  return env;
}

}  // namespace velmora_anime
