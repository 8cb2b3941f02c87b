/*
 * Narrows 16-bit P010 samples to bytes by adding a small offset that depends on position and
 * keeping the high byte. The frame function walks the luma rows, then the chroma rows, and passes
 * them to a dispatcher that picks the vector or the scalar loop. Both loops read the same offset
 * table, and the vector loop leaves its last samples to the scalar one.
 */
#include "vplayer/decode/p010_pack.hpp"

#include <immintrin.h>

#include <algorithm>

namespace velmora_anime::vplayer {
namespace {

// [row parity][column parity]
constexpr uint16_t kDither[2][2] = {{0, 192}, {128, 64}};

// The sum is formed in 32 bits so that it cannot wrap. The brightest sample shows why: 65472 + 192
// = 65664 is held at 65535 and gives 255, while a 16-bit sum would wrap to 128 and give 0.
inline uint8_t pack_one(uint16_t s, uint16_t offset) {
  return static_cast<uint8_t>(std::min<uint32_t>(uint32_t{s} + offset, 65535) >> 8);
}

}  // namespace

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

void p010_to_nv12_row_scalar(const uint16_t* src, uint8_t* dst, size_t n, int plane, int row) {
  const uint16_t* offsets = kDither[row & 1];
  if (plane == 0) {
    for (size_t i = 0; i < n; ++i) dst[i] = pack_one(src[i], offsets[i & 1]);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = pack_one(src[i], offsets[(i >> 1) & 1]);
  }
}

__attribute__((target("avx2"))) void p010_to_nv12_row_avx2(const uint16_t* src, uint8_t* dst, size_t n, int plane,
                                                            int row) {
  const uint16_t a = kDither[row & 1][0];
  const uint16_t b = kDither[row & 1][1];
  // Sixteen samples per step, each step starting at an even column (and an even U/V pair).
  const __m256i offsets = plane == 0
                              ? _mm256_setr_epi16(a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b)
                              : _mm256_setr_epi16(a, a, b, b, a, a, b, b, a, a, b, b, a, a, b, b);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    // The saturating add matches the clamp in pack_one. After the shift a word is at most 255, so
    // the pack below cannot clip it.
    v = _mm256_srli_epi16(_mm256_adds_epu16(v, offsets), 8);
    // Pack the 16 words of both lanes to bytes, then bring the two 8-byte halves together.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    // Selector 0x08 took quadwords 0 and 2, the packed samples 0-7 and 8-15, so the low 128 bits
    // hold all sixteen in order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_castsi256_si128(packed));
  }
  if (i < n) {
    // The tail starts at a multiple of 16, so the dither phase carries over unchanged.
    p010_to_nv12_row_scalar(src + i, dst + i, n - i, plane, row);
  }
}

void p010_to_nv12_cpu(const uint16_t* src, size_t src_samples, uint8_t* dst, size_t dst_bytes, int plane, int row) {
  const size_t n = std::min(src_samples, dst_bytes);
  // The vector function holds AVX2 instructions whatever the build's target, so it must not run
  // without this check.
  if (cpu_has_avx2()) {
    p010_to_nv12_row_avx2(src, dst, n, plane, row);
  } else {
    p010_to_nv12_row_scalar(src, dst, n, plane, row);
  }
}

void p010_frame_to_nv12(const AVFrame& p010, AVFrame& nv12) {
  const int w = p010.width;
  const int h = p010.height;
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  for (int y = 0; y < h; ++y) {
    // Line sizes count bytes, so the row offset is added before the cast to samples.
    auto* src = reinterpret_cast<const uint16_t*>(p010.data[0] + static_cast<ptrdiff_t>(y) * p010.linesize[0]);
    uint8_t* dst = nv12.data[0] + static_cast<ptrdiff_t>(y) * nv12.linesize[0];
    p010_to_nv12_cpu(src, static_cast<size_t>(w), dst, static_cast<size_t>(w), 0, y);
  }
  for (int y = 0; y < ch; ++y) {
    auto* src = reinterpret_cast<const uint16_t*>(p010.data[1] + static_cast<ptrdiff_t>(y) * p010.linesize[1]);
    uint8_t* dst = nv12.data[1] + static_cast<ptrdiff_t>(y) * nv12.linesize[1];
    p010_to_nv12_cpu(src, 2 * static_cast<size_t>(cw), dst, 2 * static_cast<size_t>(cw), 1, y);
  }
}

}  // namespace velmora_anime::vplayer
