#include "vplayer/core/ffmpeg_libraries.hpp"

#include "platform/folders.hpp"
#include "records/paths.hpp"

#include <rt/text.hpp>

#include <cstdlib>

namespace velmora_anime::vplayer {
namespace fs = std::filesystem;

fs::path ffmpeg_runtime_dir(const fs::path& runtime) { return runtime / "ffmpeg"; }

FfmpegPlaces FfmpegPlaces::current() {
  FfmpegPlaces p;
  p.runtime = runtime_dir();
  // A value that is not UTF-8 text counts as unset.
  if (const char* env = std::getenv("VELMORA_FFMPEG_DIR"); env != nullptr && rt::text::is_valid_utf8(env))
    p.ffmpeg_env = fs::path(env);
  if (const auto& exe = platform::program_path(); exe && exe->has_parent_path()) p.program_dir = exe->parent_path();
  // Fixed at build time and owned by the system, so nothing can be planted there.
  p.system_ffmpeg = fs::path(VELMORA_SYSTEM_FFMPEG_DIR);
  return p;
}

std::vector<fs::path> ffmpeg_candidate_folders(const FfmpegPlaces& places) {
  std::vector<fs::path> out;
  if (places.ffmpeg_env) out.push_back(*places.ffmpeg_env);
  if (places.program_dir) {
    out.push_back(*places.program_dir);
    out.push_back(*places.program_dir / "ffmpeg");
  }
  out.push_back(ffmpeg_runtime_dir(places.runtime));
  if (places.system_ffmpeg) out.push_back(*places.system_ffmpeg);
  return out;
}

}  // namespace velmora_anime::vplayer
