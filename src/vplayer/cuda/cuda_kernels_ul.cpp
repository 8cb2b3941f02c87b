// The UL restore layers as PTX: a 3 x 3 convolution to 12 channels plus bias, no activation, for a
// block of 32 x 16 source pixels, as Winograd F(2 x 2, 3 x 3) on tensor cores.
#include "vplayer/cuda/cuda_kernels.hpp"

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

// Winograd taps of component index f (row or column of the 4 x 4 input patch): the first and second
// patch index of rows d0 - d2, d1 + d2, d2 - d1, d1 - d3, one nibble per f; the second term is added
// for f = 1 only.
constexpr unsigned kFirstTap = 0x1210, kSecondTap = 0x3122;
constexpr const char* kPlusOne = "0x3C003C00";
constexpr const char* kMinusOne = "0xBC00BC00";

}  // namespace

// Shared memory: the 34 x 18 input tile (coordinates clamped to the image), then the products of
// one 8-row half. Warp w computes Winograd component w = 4 fy + fx: for the half's 64 tiles of 2 x 2
// outputs (4 row-tiles of A, 16 tiles each: tile column = A row) it builds its A fragments straight
// from the tile, the transform V = B^T d B taken on the CReLU parts of each pixel for the later
// layers, and multiplies them with the component's weights (f16 accumulation). Threads 0 … 383 then
// take one tile and one channel pair each: A^T M A and the bias in binary16 pairs, and a store of
// the four pixels inside the image.
void cuda_ul_body(std::string& out, std::string_view k, bool first_layer) {
  using L = CudaUlLayout;
  const int S = first_layer ? L::pixel_l0 : L::pixel_mid;
  const int reduction = first_layer ? 16 : 32, steps = reduction / 16;
  out += "    .reg .pred %p<8>;\n    .reg .b32 %r<112>;\n    .reg .b64 %rd<24>;\n";
  const char* ptrs[] = {"out", "in", "weights", "biases", "act"};
  for (int i = 0; i < 5; ++i) out += fmt::format("    ld.param.u64 %rd{0}, [p_{1}];\n    cvta.to.global.u64 %rd{0}, %rd{0};\n", i, ptrs[i]);
  out += "    ld.param.u32 %r0, [p_width];\n    ld.param.u32 %r1, [p_height];\n    ld.param.u32 %r2, [p_qw];\n"
         "    ld.param.u32 %r3, [p_in_pitch];\n"
         "    mov.u32 %r4, %ctaid.x;\n    mov.u32 %r5, %ctaid.y;\n    mov.u32 %r6, %tid.x;\n";
  // The block spans the 16-pixel tiles 2 bx and 2 bx + 1 (when inside the grid) of row by.
  out += "    shl.b32 %r7, %r4, 1;\n    mad.lo.u32 %r8, %r5, %r2, %r7;\n    cvt.u64.u32 %rd5, %r8;\n"
         "    add.u64 %rd5, %rd4, %rd5;\n    ld.global.u8 %r9, [%rd5];\n    add.u32 %r10, %r7, 1;\n"
         "    setp.lt.u32 %p1, %r10, %r2;\n    mov.u32 %r11, 0;\n    @%p1 ld.global.u8 %r11, [%rd5+1];\n"
         "    or.b32 %r9, %r9, %r11;\n    setp.eq.u32 %p0, %r9, 0;\n";
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  out += "    mov.u64 %rd6, smem;\n    sub.u32 %r12, %r0, 1;\n    sub.u32 %r13, %r1, 1;\n";
  // Tile copies of 8 bytes, element e = thread + 512 n: a whole pixel of the image with its alpha
  // left out (zero-filled), or a third of a map pixel. Either way the element lands at 8 e.
  const int elements = first_layer ? L::tile_pixels : 3 * L::tile_pixels;
  if (first_layer) out += "    mov.u32 %r22, 6;\n";
  for (int n = 0; 512 * n < elements; ++n) {
    out += fmt::format("    add.u32 %r14, %r6, {};\n", 512 * n);
    const bool last = 512 * (n + 1) > elements;
    if (last) out += fmt::format("    setp.ge.u32 %p1, %r14, {};\n    @%p1 bra {}_tile{};\n", elements, k, n);
    if (first_layer) out += "    mov.u32 %r15, %r14;\n";
    else out += "    div.u32 %r15, %r14, 3;\n    rem.u32 %r16, %r14, 3;\n";
    out += fmt::format("    rem.u32 %r17, %r15, {0};\n    div.u32 %r18, %r15, {0};\n", L::tile_w);
    out += "    shl.b32 %r19, %r4, 5;\n    add.s32 %r19, %r19, %r17;\n    sub.s32 %r19, %r19, 1;\n"
           "    max.s32 %r19, %r19, 0;\n    min.s32 %r19, %r19, %r12;\n"
           "    shl.b32 %r20, %r5, 4;\n    add.s32 %r20, %r20, %r18;\n    sub.s32 %r20, %r20, 1;\n"
           "    max.s32 %r20, %r20, 0;\n    min.s32 %r20, %r20, %r13;\n"
           "    mad.lo.u32 %r21, %r20, %r3, %r19;\n";
    out += fmt::format("    mul.wide.u32 %rd7, %r21, {};\n", S);
    if (!first_layer) out += "    mul.wide.u32 %rd8, %r16, 8;\n    add.u64 %rd7, %rd7, %rd8;\n";
    out += "    add.u64 %rd7, %rd1, %rd7;\n    mul.wide.u32 %rd9, %r14, 8;\n    add.u64 %rd9, %rd6, %rd9;\n";
    out += fmt::format("    cp.async.ca.shared.global [%rd9], [%rd7], 8{};\n", first_layer ? ", %r22" : "");
    if (last) out += fmt::format("{}_tile{}:\n", k, n);
  }
  out += "    cp.async.wait_all;\n    bar.sync 0;\n";

  // Warp w = component (fy, fx), lane = group g and thread-in-group t.
  out += "    shr.u32 %r23, %r6, 5;\n    and.b32 %r24, %r6, 31;\n    shr.u32 %r25, %r24, 2;\n    and.b32 %r26, %r24, 3;\n"
         "    shr.u32 %r27, %r23, 2;\n    and.b32 %r28, %r23, 3;\n"
         "    shl.b32 %r29, %r27, 2;\n    shl.b32 %r30, %r28, 2;\n";
  // Patch rows rA, rB (%r31, %r32) and columns cA, cB (%r33, %r34).
  const std::pair<int, unsigned> taps[] = {{29, kFirstTap}, {29, kSecondTap}, {30, kFirstTap}, {30, kSecondTap}};
  for (int i = 0; i < 4; ++i)
    out += fmt::format("    mov.u32 %r{0}, 0x{1:X};\n    shr.u32 %r{0}, %r{0}, %r{2};\n    and.b32 %r{0}, %r{0}, 15;\n",
                       31 + i, taps[i].second, taps[i].first);
  // Signs of the second terms as binary16 pairs: sy (%r35), sx (%r36).
  out += "    setp.eq.u32 %p2, %r27, 1;\n    setp.eq.u32 %p3, %r28, 1;\n";
  out += fmt::format("    selp.b32 %r35, {0}, {1}, %p2;\n    selp.b32 %r36, {0}, {1}, %p3;\n", kPlusOne, kMinusOne);
  // Byte offsets of the four taps (rA cA, rA cB, rB cA, rB cB) in the patch: %r37 … %r40.
  out += fmt::format("    mul.lo.u32 %r41, %r33, {0};\n    mul.lo.u32 %r42, %r34, {0};\n", S);
  for (int i = 0; i < 4; ++i)
    out += fmt::format("    mad.lo.u32 %r{}, %r{}, {}, %r{};\n", 37 + i, i < 2 ? 31 : 32, L::tile_w * S, i % 2 ? 42 : 41);
  // Lane base in the tile: column 2 g of the patch row, channel pair t; tap addresses %rd10 … %rd13.
  out += fmt::format("    mul.lo.u32 %r43, %r25, {};\n    shl.b32 %r44, %r26, 2;\n    add.u32 %r43, %r43, %r44;\n", 2 * S);
  for (int i = 0; i < 4; ++i)
    out += fmt::format("    add.u32 %r44, %r43, %r{0};\n    cvt.u64.u32 %rd{1}, %r44;\n    add.u64 %rd{1}, %rd6, %rd{1};\n", 37 + i,
                       10 + i);
  // Only channels below 12 (below 4 for the image) exist: pair 2 t always but for the image with
  // t >= 2, pair 8 + 2 t only for t < 2.
  out += "    setp.lt.u32 %p4, %r26, 2;\n    mov.b32 %r45, 0;\n";
  // B fragments of component w: %r46 … %r46 + 4 steps - 1, (step s, channel tile j) at 2 (2 s + j).
  out += fmt::format("    mul.wide.u32 %rd14, %r23, {};\n    mul.wide.u32 %rd15, %r24, 8;\n"
                     "    add.u64 %rd14, %rd14, %rd15;\n    add.u64 %rd14, %rd2, %rd14;\n",
                     L::fragment_offset(1, 0, 0, 0, reduction));
  for (int s = 0; s < steps; ++s)
    for (int j = 0; j < 2; ++j)
      out += fmt::format("    ld.global.v2.b32 {{%r{}, %r{}}}, [%rd14+{}];\n", 46 + 2 * (2 * s + j), 47 + 2 * (2 * s + j),
                         L::fragment_offset(0, s, j, 0, reduction));
  // Product address of the lane: row g of the component's matrix, channel pair t.
  out += fmt::format("    mul.lo.u32 %r44, %r23, 2048;\n    mul.lo.u32 %r54, %r25, 32;\n    add.u32 %r44, %r44, %r54;\n"
                     "    shl.b32 %r54, %r26, 2;\n    add.u32 %r44, %r44, %r54;\n    cvt.u64.u32 %rd16, %r44;\n"
                     "    add.u64 %rd16, %rd6, %rd16;\n    add.u64 %rd16, %rd16, {};\n",
                     L::products);
  // The output transform's tile T = thread / 6 and channel pair q = thread % 6 (threads below 384):
  // its product column, bias pair and first pixel (32 bx + 2 (T & 15), 16 by + 2 (T >> 4)).
  out += "    setp.lt.u32 %p5, %r6, 384;\n    div.u32 %r55, %r6, 6;\n    rem.u32 %r56, %r6, 6;\n"
         "    shl.b32 %r57, %r55, 5;\n    shl.b32 %r58, %r56, 2;\n    add.u32 %r57, %r57, %r58;\n"
         "    cvt.u64.u32 %rd17, %r57;\n    add.u64 %rd17, %rd6, %rd17;\n";
  out += fmt::format("    add.u64 %rd17, %rd17, {};\n", L::products);
  out += "    mov.b32 %r59, 0;\n    mul.wide.u32 %rd18, %r56, 4;\n    add.u64 %rd18, %rd3, %rd18;\n"
         "    @%p5 ld.global.b32 %r59, [%rd18];\n"
         "    and.b32 %r60, %r55, 15;\n    shl.b32 %r60, %r60, 1;\n    shl.b32 %r61, %r4, 5;\n    add.u32 %r60, %r60, %r61;\n"
         "    shr.u32 %r61, %r55, 4;\n    shl.b32 %r61, %r61, 1;\n    shl.b32 %r62, %r5, 4;\n    add.u32 %r61, %r61, %r62;\n"
         "    cvt.u64.u32 %rd19, %r58;\n    add.u64 %rd19, %rd0, %rd19;\n";

  if (first_layer) out += "    mov.b32 %r73, 0;\n    mov.b32 %r74, 0;\n";  // channels 8 … 15
  for (int h = 0; h < 2; ++h) {
    for (int mt = 0; mt < 4; ++mt) {
      // Patch origin of the A rows g (tiles 16 mt + g) and g + 8.
      const int row = (2 * mt + 8 * h) * L::tile_w * S;
      // a0 … a3 of each CReLU part: (row g, pair 2 t), (row g + 8, pair 2 t), (row g, pair 8 + 2 t),
      // (row g + 8, pair 8 + 2 t); the image has only the first two.
      const int frags = first_layer ? 2 : 4;
      for (int a = 0; a < frags; ++a) {
        const int at = row + (a & 1) * 16 * S + (a >> 1) * 16;
        for (int i = 0; i < 4; ++i) out += fmt::format("    ld.shared.b32 %r{}, [%rd{}+{}];\n", 63 + i, 10 + i, at);
        for (int part = 0; part < steps; ++part) {
          // The part: the pixel itself for the image, else max(v, 0) or max(-v, 0) per channel.
          int d = 63;
          if (!first_layer) {
            d = 67;
            for (int i = 0; i < 4; ++i) {
              if (part == 0) out += fmt::format("    max.f16x2 %r{}, %r{}, %r45;\n", 67 + i, 63 + i);
              else out += fmt::format("    neg.f16x2 %r{0}, %r{1};\n    max.f16x2 %r{0}, %r{0}, %r45;\n", 67 + i, 63 + i);
            }
          }
          const int dst = 71 + 4 * part + a;
          out += fmt::format("    fma.rn.f16x2 %r79, %r36, %r{}, %r{};\n", d + 1, d);
          out += fmt::format("    fma.rn.f16x2 %r80, %r36, %r{}, %r{};\n", d + 3, d + 2);
          out += fmt::format("    fma.rn.f16x2 %r{}, %r35, %r80, %r79;\n", dst);
          const bool high = a >= 2;
          if (first_layer || high) out += fmt::format("    selp.b32 %r{0}, %r{0}, 0, %p4;\n", dst);
        }
      }
      for (int j = 0; j < 2; ++j) {
        for (int s = 0; s < steps; ++s) {
          const int b = 46 + 2 * (2 * s + j);
          out += fmt::format("    mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16 {{%r81, %r82}}, "
                             "{{%r{}, %r{}, %r{}, %r{}}}, {{%r{}, %r{}}}, {};\n",
                             71 + 4 * s, 72 + 4 * s, 73 + 4 * s, 74 + 4 * s, b, b + 1,
                             s == 0 ? "{%r45, %r45}" : "{%r81, %r82}");
        }
        out += fmt::format("    st.shared.b32 [%rd16+{0}], %r81;\n    st.shared.b32 [%rd16+{1}], %r82;\n",
                           mt * 16 * 32 + 16 * j, (mt * 16 + 8) * 32 + 16 * j);
      }
    }
    out += "    bar.sync 0;\n";
    out += fmt::format("    @!%p5 bra {}_half{};\n", k, h);
    // M[4 i + j] for the 16 components, then A^T M A with rows (1, 1, 1, 0) and (0, 1, -1, -1).
    for (int c = 0; c < 16; ++c) out += fmt::format("    ld.shared.b32 %r{}, [%rd17+{}];\n", 84 + c, c * 2048);
    for (int i = 0; i < 4; ++i) {
      const int m = 84 + 4 * i;
      out += fmt::format("    add.f16x2 %r100, %r{}, %r{};\n    add.f16x2 %r100, %r100, %r{};\n", m, m + 1, m + 2);
      out += fmt::format("    sub.f16x2 %r101, %r{}, %r{};\n    sub.f16x2 %r101, %r101, %r{};\n", m + 1, m + 2, m + 3);
      out += fmt::format("    mov.b32 %r{}, %r100;\n    mov.b32 %r{}, %r101;\n", m, m + 1);
    }
    // Output row 0 = r0 + r1 + r2, row 1 = r1 - r2 - r3, for columns ox = 0, 1 (%r102 + 2 oy + ox).
    for (int ox = 0; ox < 2; ++ox) {
      out += fmt::format("    add.f16x2 %r{0}, %r{1}, %r{2};\n    add.f16x2 %r{0}, %r{0}, %r{3};\n", 102 + ox, 84 + ox, 88 + ox,
                         92 + ox);
      out += fmt::format("    sub.f16x2 %r{0}, %r{1}, %r{2};\n    sub.f16x2 %r{0}, %r{0}, %r{3};\n", 104 + ox, 88 + ox, 92 + ox,
                         96 + ox);
    }
    // Stores of the pixels (x0 + ox, y0 + oy) inside the image.
    for (int oy = 0; oy < 2; ++oy)
      for (int ox = 0; ox < 2; ++ox) {
        const int v = 102 + 2 * oy + ox;
        out += fmt::format("    add.f16x2 %r{0}, %r{0}, %r59;\n", v);
        out += fmt::format("    add.u32 %r106, %r60, {};\n    add.u32 %r107, %r61, {};\n", ox, 8 * h + oy);
        out += "    setp.lt.u32 %p6, %r106, %r0;\n    setp.lt.u32 %p7, %r107, %r1;\n    and.pred %p6, %p6, %p7;\n"
               "    mad.lo.u32 %r108, %r107, %r0, %r106;\n    mul.wide.u32 %rd20, %r108, 24;\n    add.u64 %rd20, %rd19, %rd20;\n";
        out += fmt::format("    @%p6 st.global.b32 [%rd20], %r{};\n", v);
      }
    out += fmt::format("{}_half{}:\n", k, h);
    if (h == 0) out += "    bar.sync 0;\n";
  }
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

}  // namespace velmora_anime::vplayer
