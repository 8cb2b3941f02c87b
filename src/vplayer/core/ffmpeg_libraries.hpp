#pragma once
// The five FFmpeg libraries the player loads and the folders it looks for them in. Light on
// purpose: the runtime presence test at start-up asks the same list without FFmpeg's headers.

#include "records/paths.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// The five libraries, in load order: each one's dependencies are loaded before it, so the
// dynamic loader binds them to the copies of the same folder (matched by soname).
inline constexpr std::array<std::string_view, 5> kFfmpegLibraries = {
    "libavutil.so.57", "libswresample.so.4", "libswscale.so.6", "libavcodec.so.59", "libavformat.so.59"};

// The "ffmpeg" subfolder of the video runtime folder (only builds the path).
std::filesystem::path ffmpeg_runtime_dir(const std::filesystem::path& runtime = runtime_dir());

// Where the libraries may be, as read from the process by `current`.
struct FfmpegPlaces {
  std::filesystem::path runtime;                      // the video runtime folder (runtime_dir())
  std::optional<std::filesystem::path> ffmpeg_env;    // $VELMORA_FFMPEG_DIR when valid UTF-8
  std::optional<std::filesystem::path> program_dir;   // the running program's folder
  std::optional<std::filesystem::path> system_ffmpeg; // the folder of the system's FFmpeg packages
  static FfmpegPlaces current();
};

// The folders searched, in order: $VELMORA_FFMPEG_DIR, the program's folder, its "ffmpeg"
// subfolder, the runtime's "ffmpeg" folder, and the system's library folder of the FFmpeg packages
// the program was built against.
std::vector<std::filesystem::path> ffmpeg_candidate_folders(const FfmpegPlaces& places = FfmpegPlaces::current());

}  // namespace velmora_anime::vplayer
