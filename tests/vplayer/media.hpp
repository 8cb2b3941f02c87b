#pragma once
// Media for the player's tests, made once per test program with the ffmpeg command-line tool in
// a temporary folder, and the small helpers the tests share.

#include <filesystem>
#include <string>
#include <vector>

namespace vplayer_test {

// Runs a program by argument vector (no shell) to its end; its exit status, -1 when it did not
// exit normally.
int run_program(const std::vector<std::string>& argv);

// Loads Debian's FFmpeg for the test program (VELMORA_FFMPEG_DIR points at the system's folder).
void load_system_ffmpeg();
inline constexpr const char* kSystemLibDir = "/usr/lib/x86_64-linux-gnu";

struct Media {
  std::filesystem::path dir;
  // h264 + AAC eng (default) + AAC jpn, 2 subtitle tracks, 3 chapters, a font attachment; 4 s
  std::filesystem::path two_tracks;
  std::filesystem::path many_subs;   // h264 + AAC, 8 subtitle tracks (streams 2 to 9); 4 s
  std::filesystem::path hevc_opus;   // hevc + Opus 5.1, 3 s
  std::filesystem::path vfr;         // h264 at a variable frame rate + AAC, 3 s
  std::filesystem::path audio_past_video;  // h264 for 2 s + AAC for 8 s
  std::filesystem::path long_clip;   // h264 + AAC, 30 s: for the network tests
  std::filesystem::path long_video;  // the long clip's video alone
  std::filesystem::path truncated;   // the first 60 % of a 12 s h264 + AAC file
  std::filesystem::path damaged;     // bytes that are no container
  // 60 s, 48 kHz stereo float PCM: a 440 Hz tone whose level steps between 0.2 and 0.8 at every
  // whole second (0.2 during even seconds), so the heard time of each second can be found.
  std::filesystem::path drift;
};
const Media& media();

}  // namespace vplayer_test
