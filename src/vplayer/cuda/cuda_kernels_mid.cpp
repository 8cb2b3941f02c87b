// The middle layers of the restoration network as PTX: a 3 x 3 convolution 48 -> 48 over 16 x 16
// half-resolution pixels in Winograd F(2 x 2, 3 x 3) form on tensor cores.
#include "vplayer/cuda/cuda_kernels.hpp"

#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

using L = CudaMidLayout;

// Warps that run the products: 4 row tiles (16 Winograd tiles each) x 3 pairs of 8-channel tiles.
// Each keeps the A^T M A sums of its 16 tiles x 16 channels x 4 outputs (32 f32 a lane) across
// all sixteen components, so the output needs no second pass through shared memory.
constexpr int kProductWarps = 12;

// Accumulator register of n-tile nt, fragment row e (g or g + 8), column cc (2t or 2t + 1),
// output row oy and column ox of the 2 x 2 tile.
int acc(int nt, int e, int cc, int oy, int ox) { return (((nt * 2 + e) * 2 + cc) * 2 + oy) * 2 + ox; }

void load_params(std::string& out, bool skip) {
  const char* ptrs[] = {"out", "in", "weights", "biases", "slopes", "active", "head"};
  for (int i = 0; i < (skip ? 7 : 6); ++i)
    out += fmt::format("    ld.param.u64 %rd{0}, [p_{1}];\n    cvta.to.global.u64 %rd{0}, %rd{0};\n", i, ptrs[i]);
  out += "    ld.param.u32 %r0, [p_hw];\n    ld.param.u32 %r1, [p_hh];\n    ld.param.u32 %r2, [p_gw];\n"
         "    mov.u32 %r3, %ctaid.x;\n    mov.u32 %r4, %ctaid.y;\n    mov.u32 %r5, %tid.x;\n";
}

// The 18 x 18 x 48 input tile from (16 bx - 1, 16 by - 1) in 16-byte pieces (six a pixel; piece j
// lands at byte 16 j), zero-filled outside the half-resolution image; then biases and slopes.
void load_tile(std::string& out, std::string_view k) {
  constexpr int pieces = L::tile_side * L::tile_side * L::pixel_bytes / 16;
  for (int n = 0; n * 512 < pieces; ++n) {
    out += fmt::format("    add.u32 %r10, %r5, {};\n", 512 * n);
    const bool last = (n + 1) * 512 > pieces;
    if (last) out += fmt::format("    setp.ge.u32 %p1, %r10, {};\n    @%p1 bra {}_tile{};\n", pieces, k, n);
    out += fmt::format("    div.u32 %r11, %r10, 6;\n    rem.u32 %r12, %r10, 6;\n"
                       "    rem.u32 %r13, %r11, {0};\n    div.u32 %r14, %r11, {0};\n",
                       L::tile_side);
    out += "    shl.b32 %r15, %r3, 4;\n    add.u32 %r15, %r15, %r13;\n    sub.u32 %r15, %r15, 1;\n"
           "    shl.b32 %r16, %r4, 4;\n    add.u32 %r16, %r16, %r14;\n    sub.u32 %r16, %r16, 1;\n"
           "    setp.lt.u32 %p2, %r15, %r0;\n    setp.lt.u32 %p3, %r16, %r1;\n    and.pred %p2, %p2, %p3;\n"
           "    mad.lo.u32 %r17, %r16, %r0, %r15;\n    selp.u32 %r17, %r17, 0, %p2;\n    selp.u32 %r18, 16, 0, %p2;\n"
           "    mul.wide.u32 %rd10, %r17, 96;\n    add.u64 %rd10, %rd1, %rd10;\n"
           "    mul.wide.u32 %rd11, %r12, 16;\n    add.u64 %rd10, %rd10, %rd11;\n"
           "    mul.wide.u32 %rd12, %r10, 16;\n    add.u64 %rd12, %rd8, %rd12;\n"
           "    cp.async.cg.shared.global [%rd12], [%rd10], 16, %r18;\n";
    if (last) out += fmt::format("{}_tile{}:\n", k, n);
  }
  // Threads 0..11 copy the biases, 12..23 the slopes (they lie back to back in shared memory).
  out += fmt::format("    setp.lt.u32 %p1, %r5, 24;\n    @!%p1 bra {}_copy;\n", k);
  out += fmt::format("    setp.lt.u32 %p2, %r5, 12;\n    mul.wide.u32 %rd13, %r5, 16;\n    add.u64 %rd14, %rd3, %rd13;\n"
                     "    sub.u32 %r19, %r5, 12;\n    mul.wide.u32 %rd15, %r19, 16;\n    add.u64 %rd15, %rd4, %rd15;\n"
                     "    selp.b64 %rd14, %rd14, %rd15, %p2;\n    add.u64 %rd13, %rd8, %rd13;\n"
                     "    cp.async.cg.shared.global [%rd13+{}], [%rd14], 16;\n",
                     L::biases);
  out += fmt::format("{}_copy:\n    cp.async.wait_all;\n    bar.sync 0;\n", k);
}

// Per thread, three (tile, channel pair) items of a component matrix: item m is 1536 m + thread,
// tile = item / 24, pair = item % 24. %rd16+m: its 4 x 4 input patch; %rd19+m: its word in a
// component matrix.
void transform_addresses(std::string& out) {
  for (int m = 0; m < 3; ++m) {
    out += fmt::format("    add.u32 %r10, %r5, {};\n", 512 * m);
    out += "    div.u32 %r11, %r10, 24;\n    rem.u32 %r12, %r10, 24;\n"
           "    shr.u32 %r13, %r11, 3;\n    and.b32 %r14, %r11, 7;\n";
    out += fmt::format("    mul.lo.u32 %r15, %r13, {};\n    shl.b32 %r16, %r14, 1;\n    add.u32 %r15, %r15, %r16;\n"
                       "    mul.lo.u32 %r15, %r15, {};\n    shl.b32 %r16, %r12, 2;\n    add.u32 %r15, %r15, %r16;\n",
                       2 * L::tile_side, L::pixel_bytes);
    out += fmt::format("    cvt.u64.u32 %rd{0}, %r15;\n    add.u64 %rd{0}, %rd8, %rd{0};\n", 16 + m);
    // v_offset(tile, pair)
    out += fmt::format("    shr.u32 %r16, %r11, 2;\n    and.b32 %r16, %r16, 1;\n    shl.b32 %r16, %r16, 2;\n"
                       "    xor.b32 %r16, %r12, %r16;\n    shl.b32 %r16, %r16, 2;\n    mad.lo.u32 %r16, %r11, {}, %r16;\n",
                       L::pixel_bytes);
    out += fmt::format("    cvt.u64.u32 %rd{0}, %r16;\n    add.u64 %rd{0}, %rd8, %rd{0};\n", 19 + m);
  }
}

// Component comp = 4 fy + fx of B^T d B for one item, in binary16 pairs, stored in the slot-th
// component matrix.
void transform_item(std::string& out, int comp, int m, int slot) {
  const int fy = comp >> 2, fx = comp & 3;
  auto at = [](int r, int c) { return (r * L::tile_side + c) * L::pixel_bytes; };
  const int rows[2] = {L::first(fy), L::second(fy)}, cols[2] = {L::first(fx), L::second(fx)};
  for (int i = 0; i < 4; ++i)
    out += fmt::format("    ld.shared.b32 %r{}, [%rd{}+{}];\n", 20 + i, 16 + m, at(rows[i >> 1], cols[i & 1]));
  const char* sx = L::sign(fx) > 0 ? "add" : "sub";
  const char* sy = L::sign(fy) > 0 ? "add" : "sub";
  out += fmt::format("    {0}.f16x2 %r20, %r20, %r21;\n    {0}.f16x2 %r22, %r22, %r23;\n    {1}.f16x2 %r20, %r20, %r22;\n",
                     sx, sy);
  out += fmt::format("    st.shared.b32 [%rd{}+{}], %r20;\n", 19 + m, L::transformed + slot * L::component_bytes);
}

// The product warps' lane constants: %rd22 the ldmatrix row address (step 0 of slot 0), %rd23 the
// B words of the warp's channel tiles, %rd24 its biases in shared memory, %rd25 the byte offset
// of its channel pair in a pixel; %r8 = 16 bx + 2 g, %r9 = 16 by + 4 mt.
void product_lane(std::string& out) {
  out += "    shr.u32 %r6, %r5, 5;\n    and.b32 %r7, %r5, 31;\n";
  // a_row_offset(mt, 0, lane)
  out += "    and.b32 %r10, %r6, 3;\n    shl.b32 %r11, %r10, 4;\n    and.b32 %r12, %r7, 7;\n    add.u32 %r11, %r11, %r12;\n"
         "    shr.u32 %r12, %r7, 3;\n    and.b32 %r12, %r12, 1;\n    shl.b32 %r12, %r12, 3;\n    add.u32 %r11, %r11, %r12;\n"
         "    shr.u32 %r12, %r7, 4;\n    shl.b32 %r12, %r12, 2;\n"
         "    shr.u32 %r13, %r11, 2;\n    and.b32 %r13, %r13, 1;\n    shl.b32 %r13, %r13, 2;\n    xor.b32 %r12, %r12, %r13;\n"
         "    shl.b32 %r12, %r12, 2;\n";
  out += fmt::format("    mad.lo.u32 %r12, %r11, {}, %r12;\n    add.u32 %r12, %r12, {};\n", L::pixel_bytes, L::transformed);
  out += "    cvt.u64.u32 %rd22, %r12;\n    add.u64 %rd22, %rd8, %rd22;\n";
  // b_offset(0, 0, 2 np, lane) = 512 np + 8 lane
  out += "    shr.u32 %r14, %r6, 2;\n    shl.b32 %r15, %r14, 9;\n    shl.b32 %r16, %r7, 3;\n    add.u32 %r15, %r15, %r16;\n"
         "    cvt.u64.u32 %rd23, %r15;\n    add.u64 %rd23, %rd2, %rd23;\n";
  // channel 16 np + 2 t
  out += "    and.b32 %r16, %r7, 3;\n    shl.b32 %r16, %r16, 1;\n    shl.b32 %r17, %r14, 4;\n    add.u32 %r16, %r16, %r17;\n";
  out += fmt::format("    shl.b32 %r17, %r16, 2;\n    cvt.u64.u32 %rd24, %r17;\n    add.u64 %rd24, %rd8, %rd24;\n"
                     "    add.u64 %rd24, %rd24, {};\n",
                     L::biases);
  out += "    shl.b32 %r17, %r16, 1;\n    cvt.u64.u32 %rd25, %r17;\n";
  out += "    shr.u32 %r17, %r7, 2;\n    shl.b32 %r8, %r3, 4;\n    shl.b32 %r17, %r17, 1;\n    add.u32 %r8, %r8, %r17;\n"
         "    shl.b32 %r9, %r4, 4;\n    shl.b32 %r17, %r10, 2;\n    add.u32 %r9, %r9, %r17;\n";
}

// One component: the (16 tiles x 48) x (48 x 16) product of the warp in binary16 (three reduction
// steps, two channel tiles), then its share of A^T M A added to the 32 f32 sums.
void product(std::string& out, int comp, int slot) {
  out += "    mov.b32 %r30, 0;\n    mov.b32 %r31, 0;\n    mov.b32 %r32, 0;\n    mov.b32 %r33, 0;\n";
  for (int ks = 0; ks < 3; ++ks) {
    out += fmt::format("    ldmatrix.sync.aligned.m8n8.x4.shared.b16 {{%r24, %r25, %r26, %r27}}, [%rd22+{}];\n",
                       slot * L::component_bytes + 32 * ks);
    for (int nt = 0; nt < 2; ++nt) {
      out += fmt::format("    ld.global.v2.b32 {{%r28, %r29}}, [%rd23+{}];\n", L::b_offset(comp, ks, nt, 0));
      out += fmt::format("    mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16 {{%r{0}, %r{1}}}, "
                         "{{%r24, %r25, %r26, %r27}}, {{%r28, %r29}}, {{%r{0}, %r{1}}};\n",
                         30 + 2 * nt, 31 + 2 * nt);
    }
  }
  const int fy = comp >> 2, fx = comp & 3;
  for (int nt = 0; nt < 2; ++nt)
    for (int e = 0; e < 2; ++e) {
      out += fmt::format("    mov.b32 {{%rs0, %rs1}}, %r{};\n    cvt.f32.f16 %f32, %rs0;\n    cvt.f32.f16 %f33, %rs1;\n",
                         30 + 2 * nt + e);
      for (int cc = 0; cc < 2; ++cc)
        for (int oy = 0; oy < 2; ++oy)
          for (int ox = 0; ox < 2; ++ox) {
            const int c = L::at(oy, fy) * L::at(ox, fx);
            if (c == 0) continue;
            out += fmt::format("    {0}.f32 %f{1}, %f{1}, %f{2};\n", c > 0 ? "add" : "sub", acc(nt, e, cc, oy, ox), 32 + cc);
          }
    }
}

// Bias and PReLU in f32, binary16 channel pairs (plus the head's pair with `skip`), stored for
// the pixels inside the half-resolution image.
void store(std::string& out, bool skip) {
  out += "    ld.shared.v2.f32 {%f34, %f35}, [%rd24];\n    ld.shared.v2.f32 {%f36, %f37}, [%rd24+192];\n"
         "    ld.shared.v2.f32 {%f38, %f39}, [%rd24+32];\n    ld.shared.v2.f32 {%f40, %f41}, [%rd24+224];\n";
  for (int e = 0; e < 2; ++e)
    for (int oy = 0; oy < 2; ++oy)
      for (int ox = 0; ox < 2; ++ox) {
        out += fmt::format("    add.u32 %r34, %r8, {};\n    add.u32 %r35, %r9, {};\n", ox, 2 * e + oy);
        out += "    setp.lt.u32 %p4, %r34, %r0;\n    setp.lt.u32 %p5, %r35, %r1;\n    and.pred %p4, %p4, %p5;\n"
               "    mad.lo.u32 %r36, %r35, %r0, %r34;\n    mul.wide.u32 %rd26, %r36, 96;\n    add.u64 %rd26, %rd26, %rd25;\n"
               "    add.u64 %rd27, %rd0, %rd26;\n";
        if (skip) out += "    add.u64 %rd28, %rd6, %rd26;\n";
        for (int nt = 0; nt < 2; ++nt) {
          for (int cc = 0; cc < 2; ++cc)
            out += fmt::format("    add.f32 %f42, %f{0}, %f{1};\n    min.f32 %f43, %f42, 0f00000000;\n"
                               "    max.f32 %f42, %f42, 0f00000000;\n    fma.rn.f32 %f42, %f43, %f{2}, %f42;\n"
                               "    cvt.rn.f16.f32 %rs{3}, %f42;\n",
                               acc(nt, e, cc, oy, ox), 34 + 4 * nt + cc, 36 + 4 * nt + cc, 2 + cc);
          out += "    mov.b32 %r37, {%rs2, %rs3};\n";
          if (skip)
            out += fmt::format("    @%p4 ld.global.b32 %r38, [%rd28+{}];\n    add.f16x2 %r37, %r37, %r38;\n", 16 * nt);
          out += fmt::format("    @%p4 st.global.b32 [%rd27+{}], %r37;\n", 16 * nt);
        }
      }
}

}  // namespace

// Sixteen Winograd components in eight rounds of two (the transformed inputs of two components
// fit beside the input tile): all threads transform, then the product warps multiply and fold
// each component into their output sums. An inactive tile leaves at once.
void cuda_mid_body(std::string& out, std::string_view k, bool skip) {
  out += "    .reg .pred %p<8>;\n    .reg .b32 %r<40>;\n    .reg .b64 %rd<30>;\n    .reg .b16 %rs<4>;\n"
         "    .reg .f32 %f<44>;\n";
  load_params(out, skip);
  out += "    mad.lo.u32 %r10, %r4, %r2, %r3;\n    cvt.u64.u32 %rd9, %r10;\n    add.u64 %rd9, %rd5, %rd9;\n"
         "    ld.global.u8 %r11, [%rd9];\n    setp.eq.u32 %p0, %r11, 0;\n";
  out += fmt::format("    @%p0 bra {}_done;\n    mov.u64 %rd8, smem;\n", k);
  load_tile(out, k);
  transform_addresses(out);
  product_lane(out);
  out += fmt::format("    setp.ge.u32 %p6, %r6, {};\n", kProductWarps);
  for (int i = 0; i < 32; ++i) out += fmt::format("    mov.f32 %f{}, 0f00000000;\n", i);
  for (int round = 0; round < 8; ++round) {
    // The previous round's products are done with the component matrices before they are rewritten.
    if (round > 0) out += "    bar.sync 0;\n";
    for (int n = 0; n < 6; ++n) transform_item(out, 2 * round + n / 3, n % 3, n / 3);
    out += fmt::format("    bar.sync 0;\n    @%p6 bra {}_r{};\n", k, round);
    for (int slot = 0; slot < 2; ++slot) product(out, 2 * round + slot, slot);
    out += fmt::format("{}_r{}:\n", k, round);
  }
  out += fmt::format("    @%p6 bra {}_done;\n", k);
  store(out, skip);
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

}  // namespace velmora_anime::vplayer
