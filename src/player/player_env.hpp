#pragma once
// The Anime4K presets and the shader folder the player finds at start. Built once, at first use, by
// whichever thread asks first (concurrent first callers wait), and then only read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vplayer/shaders/shader_presets.hpp"

namespace velmora_anime {

using vplayer::Anime4kPreset;

struct PlayerEnv {
  std::vector<Anime4kPreset> anime4k_presets;      // always the four modes, in mode order
  std::string shader_source_label;                 // "built-in", or the folder holding "shaders"
  std::optional<std::filesystem::path> shader_dir;  // the "shaders" folder with the preset files
};

// The four presets, the Mode Max and Mode Max Lite lists as for a 1080-line source.
std::vector<Anime4kPreset> anime4k_presets();

// Where shader packs are looked for, in order: the runtime folder; beside the program
// ("portable_config", then the program's folder); mpv's own configuration folders
// (`mpv_config_root` joined with "mpv.net", then "mpv").
std::vector<std::filesystem::path> shader_candidate_folders(
    const std::filesystem::path& runtime, const std::optional<std::filesystem::path>& program,
    const std::optional<std::filesystem::path>& mpv_config_root);

// Picks the first candidate whose "shaders" folder holds the Mode A+A file, else the first whose
// "shaders" folder holds any ".glsl" file. Only looks; writes nothing.
PlayerEnv discover_player_env(const std::vector<std::filesystem::path>& candidates);

const PlayerEnv& player_env();

}  // namespace velmora_anime
