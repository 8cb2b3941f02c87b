#pragma once
// The subtitle overlay as the renderer takes it: what the subtitle side hands to the picture.

#include <cstdint>
#include <vector>

namespace velmora_anime::vplayer {

// A subtitle overlay: premultiplied RGBA rows, top row first, placed at (x, y) in a picture of
// ref_width x ref_height that it was laid out for. An image with no bytes and a zero rectangle,
// or a suppressed one, clears the overlay.
struct SubtitleImage {
  std::vector<uint8_t> rgba;
  int32_t x = 0, y = 0, width = 0, height = 0;
  int32_t ref_width = 0, ref_height = 0;
  bool suppressed = false;
};

}  // namespace velmora_anime::vplayer
