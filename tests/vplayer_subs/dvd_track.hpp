#pragma once
// A DVD bitmap subtitle track made with FFmpeg's own encoder and muxer (the ffmpeg tool cannot
// turn text into pictures): two 32 x 8 pictures on a 720 x 480 canvas, the left half opaque white
// and the right half half-transparent white, at 1 s (ending at 11 s by itself) at (40, 400) and at
// 4 s for 2 s at (100, 300).

#include <array>
#include <cstdint>
#include <filesystem>

namespace vplayer_test {

// Palette entries are 0xAARRGGBB. Index 1 opaque white, 2 half-transparent white.
inline constexpr std::array<uint32_t, 4> kPalette = {0x00000000, 0xFFFFFFFF, 0x80FFFFFF, 0xFF000000};

// Without `sized` the track tells no picture size (the encoder still needs one).
void make_dvd_mkv(const std::filesystem::path& out, bool sized);

}  // namespace vplayer_test
