// The kernels that finish a frame: the restoration network's tail with depth to space and the
// residual onto the source, and the edge-directed anti-aliasing reconstruction.
#include "vplayer/cuda_kernels.hpp"

#include <fmt/format.h>

namespace velmora_anime::vplayer {

// The tail for a 16 x 16 block of half-resolution pixels: the 18 x 18 x 48 input tile in shared
// memory (zeros outside the half-resolution image), then warp w forms Winograd component w of the
// block's 64 2 x 2 tiles from it in binary16 pairs and multiplies it by the component's 48 x 16
// weights on tensor cores (f32 sums). The components meet in shared memory, half the tiles at a
// time, for the output transform; each thread then finishes one source pixel of the half: the
// bias, the source colour, a clamp to [0, 1] and alpha 1.
void tail_out_body(std::string& out, std::string_view k, bool surface) {
  using L = CudaTailLayout;
  out += "    .reg .pred %p<8>;\n    .reg .b32 %r<80>;\n    .reg .b64 %rd<24>;\n    .reg .b16 %rs<4>;\n"
         "    .reg .f32 %f<64>;\n";
  const char* ptrs[] = {"out", "in", "main", "weights", "biases", "active"};
  for (int i = 0; i < 6; ++i) {
    out += fmt::format("    ld.param.u64 %rd{}, [p_{}];\n", i, ptrs[i]);
    if (i > 0 || !surface) out += fmt::format("    cvta.to.global.u64 %rd{0}, %rd{0};\n", i);
  }
  out += "    ld.param.u32 %r0, [p_width];\n    ld.param.u32 %r1, [p_height];\n    ld.param.u32 %r2, [p_hw];\n"
         "    ld.param.u32 %r3, [p_hh];\n    ld.param.u32 %r4, [p_gw];\n    ld.param.u32 %r5, [p_pitch];\n"
         "    mov.u32 %r6, %ctaid.x;\n    mov.u32 %r7, %ctaid.y;\n    mov.u32 %r8, %tid.x;\n"
         "    mad.lo.u32 %r13, %r7, %r4, %r6;\n    cvt.u64.u32 %rd6, %r13;\n    add.u64 %rd6, %rd5, %rd6;\n"
         "    ld.global.u8 %r14, [%rd6];\n    setp.eq.u32 %p0, %r14, 0;\n";
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  out += "    mov.u64 %rd7, smem;\n";
  // 16-byte piece i = thread + 512 n of the tile: pixel i / 6 from (16 bx - 1, 16 by - 1), piece
  // i % 6; outside the image the copy reads no bytes and fills zeros.
  const int pieces = L::tile_side * L::tile_side * L::pixel / 16;
  for (int n = 0; n < 4; ++n) {
    out += fmt::format("    add.u32 %r15, %r8, {};\n", 512 * n);
    if (n == 3) {
      out += fmt::format("    setp.ge.u32 %p1, %r15, {};\n", pieces);
      out += fmt::format("    @%p1 bra {}_tile{};\n", k, n);
    }
    out += "    div.u32 %r16, %r15, 6;\n    rem.u32 %r17, %r15, 6;\n";
    out += fmt::format("    rem.u32 %r18, %r16, {0};\n    div.u32 %r19, %r16, {0};\n", L::tile_side);
    out += "    shl.b32 %r20, %r6, 4;\n    add.u32 %r20, %r20, %r18;\n    sub.u32 %r20, %r20, 1;\n"
           "    shl.b32 %r21, %r7, 4;\n    add.u32 %r21, %r21, %r19;\n    sub.u32 %r21, %r21, 1;\n"
           "    setp.lt.u32 %p2, %r20, %r2;\n    setp.lt.u32 %p3, %r21, %r3;\n    and.pred %p2, %p2, %p3;\n"
           "    mad.lo.u32 %r22, %r21, %r2, %r20;\n    selp.u32 %r22, %r22, 0, %p2;\n    selp.u32 %r24, 16, 0, %p2;\n";
    out += fmt::format("    mul.wide.u32 %rd9, %r22, {};\n    add.u64 %rd9, %rd1, %rd9;\n", L::pixel);
    out += "    shl.b32 %r23, %r17, 4;\n    cvt.u64.u32 %rd10, %r23;\n    add.u64 %rd9, %rd9, %rd10;\n"
           "    mul.wide.u32 %rd11, %r15, 16;\n    add.u64 %rd11, %rd7, %rd11;\n";
    out += fmt::format("    cp.async.cg.shared.global [%rd11+{}], [%rd9], 16, %r24;\n", L::tile);
    if (n == 3) out += fmt::format("{}_tile{}:\n", k, n);
  }
  out += "    setp.lt.u32 %p1, %r8, 12;\n";
  out += fmt::format("    @!%p1 bra {}_bias;\n", k);
  out += fmt::format("    mul.wide.u32 %rd9, %r8, 4;\n    add.u64 %rd10, %rd4, %rd9;\n    add.u64 %rd11, %rd7, %rd9;\n"
                     "    cp.async.ca.shared.global [%rd11+{}], [%rd10], 4;\n", L::biases);
  out += fmt::format("{}_bias:\n    cp.async.wait_all;\n    bar.sync 0;\n", k);
  // Warp w, lane, group g, thread-in-group t; component row fy = w / 4 and column fx = w % 4.
  out += "    shr.u32 %r9, %r8, 5;\n    and.b32 %r10, %r8, 31;\n    shr.u32 %r11, %r10, 2;\n    and.b32 %r12, %r10, 3;\n"
         "    shr.u32 %r25, %r9, 2;\n    and.b32 %r26, %r9, 3;\n";
  auto pick = [&](int dst, int f, int table) {
    out += fmt::format("    shl.b32 %r27, %r{}, 2;\n    mov.u32 %r28, {};\n    shr.u32 %r28, %r28, %r27;\n"
                       "    and.b32 %r{}, %r28, 15;\n", f, table, dst);
  };
  pick(30, 25, 0x1210);
  pick(31, 25, 0x3122);
  pick(32, 26, 0x1210);
  pick(33, 26, 0x3122);
  // The second term is added for row (column) 1 and taken away otherwise: a multiply by +-1 in
  // the fma rounds once, as the add or subtract would.
  out += "    setp.eq.u32 %p3, %r25, 1;\n    selp.b32 %r34, 0x3C003C00, 0xBC00BC00, %p3;\n"
         "    setp.eq.u32 %p3, %r26, 1;\n    selp.b32 %r35, 0x3C003C00, 0xBC00BC00, %p3;\n";
  // The four taps of tile row 2 g's first element, channel pair 2 t: rows rA/rB, columns cA/cB.
  out += fmt::format("    mul.lo.u32 %r36, %r11, {};\n    shl.b32 %r37, %r12, 2;\n    add.u32 %r36, %r36, %r37;\n"
                     "    add.u32 %r36, %r36, {};\n", 2 * L::pixel, L::tile);
  const int taps[4][2] = {{30, 32}, {30, 33}, {31, 32}, {31, 33}};
  for (int i = 0; i < 4; ++i)
    out += fmt::format("    mad.lo.u32 %r38, %r{}, {}, %r{};\n    mad.lo.u32 %r38, %r38, {}, %r36;\n"
                       "    cvt.u64.u32 %rd{}, %r38;\n    add.u64 %rd{}, %rd7, %rd{};\n",
                       taps[i][0], L::tile_side, taps[i][1], L::pixel, 12 + i, 12 + i, 12 + i);
  out += fmt::format("    mul.lo.u32 %r42, %r9, {};\n    mad.lo.u32 %r42, %r10, 8, %r42;\n    cvt.u64.u32 %rd16, %r42;\n"
                     "    add.u64 %rd16, %rd3, %rd16;\n", L::fragment_offset(1, 0, 0, 0));
  for (int i = 0; i < 32; ++i) out += fmt::format("    mov.f32 %f{}, 0f00000000;\n", i);
  // A rows g and g + 8 of M tile mt are the 2 x 2 tiles (g, 2 mt) and (g, 2 mt + 1).
  const int tile_row = 2 * L::tile_side * L::pixel;
  for (int s = 0; s < 3; ++s) {
    out += fmt::format("    ld.global.v2.b32 {{%r44, %r45}}, [%rd16+{}];\n    ld.global.v2.b32 {{%r46, %r47}}, [%rd16+{}];\n",
                       L::fragment_offset(0, s, 0, 0), L::fragment_offset(0, s, 1, 0));
    for (int mt = 0; mt < 4; ++mt) {
      for (int e = 0; e < 4; ++e) {
        const int at = (2 * mt + (e & 1)) * tile_row + 32 * s + 16 * (e >> 1);
        for (int i = 0; i < 4; ++i) out += fmt::format("    ld.shared.b32 %r{}, [%rd{}+{}];\n", 50 + i, 12 + i, at);
        out += fmt::format("    fma.rn.f16x2 %r54, %r51, %r35, %r50;\n    fma.rn.f16x2 %r55, %r53, %r35, %r52;\n"
                           "    fma.rn.f16x2 %r{}, %r55, %r34, %r54;\n", 56 + e);
      }
      for (int j = 0; j < 2; ++j) {
        const int a = 4 * (2 * mt + j);
        out += fmt::format("    mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {{%f{0}, %f{1}, %f{2}, %f{3}}}, "
                           "{{%r56, %r57, %r58, %r59}}, {{%r{4}, %r{5}}}, {{%f{0}, %f{1}, %f{2}, %f{3}}};\n",
                           a, a + 1, a + 2, a + 3, 44 + 2 * j, 45 + 2 * j);
      }
    }
  }
  // Where this lane's products go, and what this thread finishes: 2 x 2 tile tid / 16 of the
  // half, output (ox, oy) = tid / 4 % 4, sub-pixel tid % 4.
  out += fmt::format("    mul.lo.u32 %r60, %r9, {};\n    mad.lo.u32 %r60, %r11, 64, %r60;\n    mad.lo.u32 %r60, %r12, 8, %r60;\n"
                     "    add.u32 %r60, %r60, {};\n    cvt.u64.u32 %rd17, %r60;\n    add.u64 %rd17, %rd7, %rd17;\n",
                     L::exchange_offset(1, 0, 0) - L::exchange, L::exchange);
  out += "    shr.u32 %r61, %r8, 4;\n    shr.u32 %r62, %r8, 2;\n    and.b32 %r62, %r62, 3;\n    and.b32 %r63, %r8, 3;\n"
         "    and.b32 %r64, %r62, 1;\n    shr.u32 %r65, %r62, 1;\n";
  out += fmt::format("    shl.b32 %r71, %r65, 2;\n    add.u32 %r71, %r71, %r64;\n    mul.lo.u32 %r71, %r71, {};\n"
                     "    mad.lo.u32 %r71, %r61, 64, %r71;\n    mad.lo.u32 %r71, %r63, 4, %r71;\n    add.u32 %r71, %r71, {};\n"
                     "    cvt.u64.u32 %rd18, %r71;\n    add.u64 %rd18, %rd7, %rd18;\n",
                     L::exchange_offset(1, 0, 0) - L::exchange, L::exchange);
  out += fmt::format("    mul.wide.u32 %rd19, %r63, 4;\n    add.u64 %rd19, %rd7, %rd19;\n    add.u64 %rd19, %rd19, {};\n", L::biases);
  out += "    setp.eq.u32 %p3, %r65, 1;\n    selp.f32 %f32, 0fBF800000, 0f3F800000, %p3;\n"
         "    setp.eq.u32 %p3, %r64, 1;\n    selp.f32 %f33, 0fBF800000, 0f3F800000, %p3;\n";
  // Source pixel X = 32 bx + 4 (tile % 8) + 2 ox + s % 2, Y = 32 by + 4 (tile / 8) + 2 oy + s / 2.
  out += "    shl.b32 %r66, %r6, 5;\n    and.b32 %r72, %r61, 7;\n    shl.b32 %r72, %r72, 2;\n    add.u32 %r66, %r66, %r72;\n"
         "    shl.b32 %r72, %r64, 1;\n    add.u32 %r66, %r66, %r72;\n    and.b32 %r72, %r63, 1;\n    add.u32 %r66, %r66, %r72;\n"
         "    shl.b32 %r67, %r7, 5;\n    shr.u32 %r72, %r61, 3;\n    shl.b32 %r72, %r72, 2;\n    add.u32 %r67, %r67, %r72;\n"
         "    shl.b32 %r72, %r65, 1;\n    add.u32 %r67, %r67, %r72;\n    shr.u32 %r72, %r63, 1;\n    add.u32 %r67, %r67, %r72;\n"
         "    setp.lt.u32 %p5, %r66, %r0;\n    shl.b32 %r70, %r66, 3;\n";
  out += "    bar.sync 0;\n";
  for (int r = 0; r < 2; ++r) {
    if (r == 1) out += "    bar.sync 0;\n";
    for (int mt = 2 * r; mt < 2 * r + 2; ++mt)
      for (int j = 0; j < 2; ++j) {
        const int a = 4 * (2 * mt + j);
        const int at = L::exchange_offset(0, 16 * (mt - 2 * r), 8 * j) - L::exchange;
        out += fmt::format("    st.shared.v2.f32 [%rd17+{}], {{%f{}, %f{}}};\n", at, a, a + 1);
        out += fmt::format("    st.shared.v2.f32 [%rd17+{}], {{%f{}, %f{}}};\n", at + 8 * 64, a + 2, a + 3);
      }
    out += "    bar.sync 0;\n";
    out += fmt::format("    add.u32 %r68, %r67, {};\n    setp.lt.u32 %p4, %r68, %r1;\n    and.pred %p4, %p4, %p5;\n", 16 * r);
    out += fmt::format("    @!%p4 bra {}_half{};\n", k, r);
    for (int c = 0; c < 3; ++c) {
      // Channel 4 c + s: A^T M A with rows of A^T (1, 1, 1, 0) and (0, 1, -1, -1).
      for (int da = 0; da < 3; ++da)
        for (int db = 0; db < 3; ++db)
          out += fmt::format("    ld.shared.f32 %f{}, [%rd18+{}];\n", 34 + 3 * da + db,
                             L::exchange_offset(4 * da + db, 0, 4 * c) - L::exchange);
      for (int db = 0; db < 3; ++db)
        out += fmt::format("    add.f32 %f43, %f{}, %f{};\n    fma.rn.f32 %f{}, %f32, %f43, %f{};\n", 37 + db, 40 + db,
                           44 + db, 34 + db);
      out += "    add.f32 %f43, %f45, %f46;\n    fma.rn.f32 %f47, %f33, %f43, %f44;\n";
      out += fmt::format("    ld.shared.f32 %f48, [%rd19+{}];\n    add.f32 %f{}, %f47, %f48;\n", 16 * c, 49 + c);
    }
    out += "    mad.lo.u32 %r69, %r68, %r5, %r66;\n    mul.wide.u32 %rd20, %r69, 8;\n    add.u64 %rd21, %rd2, %rd20;\n";
    ptx::load_pixel(out, "%rd21", 52);
    for (int c = 0; c < 3; ++c)
      out += fmt::format("    add.sat.f32 %f{0}, %f{0}, %f{1};\n    cvt.rn.f16.f32 %rs{2}, %f{0};\n", 49 + c, 52 + c, c);
    out += "    mov.b16 %rs3, 0x3C00;\n";
    if (surface)
      out += "    sust.b.2d.v4.b16.trap [%rd0, {%r70, %r68}], {%rs0, %rs1, %rs2, %rs3};\n";
    else
      out += "    add.u64 %rd22, %rd0, %rd20;\n    st.global.v4.u16 [%rd22], {%rs0, %rs1, %rs2, %rs3};\n";
    out += fmt::format("{}_half{}:\n", k, r);
  }
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

}  // namespace velmora_anime::vplayer
