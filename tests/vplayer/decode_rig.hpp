#pragma once
// The video thread alone on a file: the test demuxes the video stream itself into the session's
// packet queue (parameters, an optional seek flush, every packet, the end) and takes the queued
// frames as the tick would.

#include "vplayer/core/session.hpp"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace vplayer_test {

struct DecodedFrame {
  double pts = 0;
  std::string md5;  // of the planes packed without padding, as the framemd5 muxer hashes them
  int width = 0, height = 0;
  velmora_anime::vplayer::PlaneLayout layout;
};

struct DecodeRun {
  std::vector<DecodedFrame> frames;
  uint64_t dropped_before_target = 0;
  std::string decoder_mode;
};

DecodeRun decode_video(const std::filesystem::path& file, double seek_target = std::nan(""));

// The md5 column of `ffmpeg -f framemd5` for the file's first video stream.
std::vector<std::string> ffmpeg_framemd5(const std::filesystem::path& file, const std::vector<std::string>& extra = {});

// Makes a clip with the ffmpeg tool; throws when it fails.
void make_clip(const std::vector<std::string>& args, const std::filesystem::path& out);

}  // namespace vplayer_test
