#pragma once
// Where the video runtime (the decoder libraries and the user shaders) lives, whether it is there,
// and the unpacking of its downloaded archive. Nothing is cached: every call looks again.

#include "records/paths.hpp"
#include "vplayer/core/ffmpeg_libraries.hpp"

#include <rt/result.hpp>

#include <filesystem>
#include <optional>
#include <vector>

namespace velmora_anime {

// The user shaders' folder of a video runtime folder (only builds the path).
std::filesystem::path shader_runtime_dir(const std::filesystem::path& runtime = runtime_dir());

// The inputs of the two candidate lists, taken from the process by `current`: the decoder
// libraries are looked for where the player's loader looks for them.
struct RuntimeSearch : vplayer::FfmpegPlaces {
  std::optional<std::filesystem::path> mpv_config;  // the user's mpv configuration folder
  bool shaders_carried = false;  // the program carries a preset shader file itself
  static RuntimeSearch current();
};

// Candidate folders in the order they are tested.
std::vector<std::filesystem::path> ffmpeg_candidates(const RuntimeSearch& s);
std::vector<std::filesystem::path> shader_candidates(const RuntimeSearch& s);

// The player's loader finds all five decoder libraries in one of its folders.
bool ffmpeg_runtime_present(const RuntimeSearch& s = RuntimeSearch::current());
// The program carries a preset shader file, or one candidate folder holds one.
bool shader_runtime_present(const RuntimeSearch& s = RuntimeSearch::current());

// Unpacks a zip (or tar) archive into `dest`, creating it. Every entry is checked before anything
// is written: a path that is absolute or climbs out with "..", a link of either kind, or a special
// file refuses the whole archive, and nothing is written through a link already on disk.
rt::Status extract_runtime_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace velmora_anime
