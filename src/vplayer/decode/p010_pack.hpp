#pragma once
// 10-bit SDR frames (P010) reduced to 8-bit NV12 with a 2 x 2 ordered dither: an 8-bit display
// path shows nothing of the low bits, and NV12 costs half the bytes in every later copy and
// upload. The processor route is here; the GPU route belongs to the hardware decode layer.

#include "vplayer/core/ffmpeg_api.hpp"

#include <cstddef>
#include <cstdint>

namespace velmora_anime::vplayer {

// One row: each little-endian 16-bit sample s of `src` becomes min(s + offset, 65535) >> 8. The
// offset follows the row's parity and the column's (luma: the sample's column; chroma: the U/V
// pair's index, both samples of a pair alike): even rows 0 and 192, odd rows 128 and 64. Converts
// min(src_samples, dst_bytes) samples. Uses AVX2 when the processor has it (checked once).
void p010_to_nv12_cpu(const uint16_t* src, size_t src_samples, uint8_t* dst, size_t dst_bytes, int plane, int row);

// The two implementations behind it, for tests and benchmarks; identical bytes.
void p010_to_nv12_row_scalar(const uint16_t* src, uint8_t* dst, size_t n, int plane, int row);
void p010_to_nv12_row_avx2(const uint16_t* src, uint8_t* dst, size_t n, int plane, int row);
bool cpu_has_avx2();

// A P010 frame in system memory into an NV12 frame of the same size with its buffers allocated:
// `height` luma rows of `width` samples and ceil(height / 2) chroma rows of ceil(width / 2) pairs,
// each frame addressed by its own line sizes.
void p010_frame_to_nv12(const AVFrame& p010, AVFrame& nv12);

}  // namespace velmora_anime::vplayer
