/*
 * Writes the PTX source of a set of CUDA kernels as one string. kernel_table fixes each kernel's
 * name and parameter order; cuda_ptx_text walks that table, opens each entry with entry_head and
 * lets a body function append the instructions and the closing brace. The C++ loops run while the
 * text is built, so they unroll into straight PTX, while anything that depends on the image is
 * decided by registers and predicates on the GPU. Table and bodies meet only through the p_ names,
 * so a parameter renamed in one has to be renamed in the other.
 */
#include "vplayer/cuda/cuda_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

// The flag becomes the parameter's width in entry_head: .u64 here, .u32 for the helper below.
CudaKernelParam ptr(std::string_view n) { return {n, true}; }
CudaKernelParam u32(std::string_view n) { return {n, false}; }

// A launch passes its arguments by position, so the order of each list is part of the kernel's
// interface. The number after the list fits the thread count the bodies reckon with, for example
// 256 threads times 4 pixels for a 32 x 32 block in diff_body.
std::vector<CudaKernelInfo> kernel_table() {
  const std::vector<CudaKernelParam> diff = {ptr("src"),     ptr("prev"),   ptr("dirty"), ptr("dirty16"),
                                             u32("width"),   u32("height"), u32("gw"),    u32("qw"),
                                             u32("qh"),      u32("pitch"),  u32("reset")};
  const std::vector<CudaKernelParam> mid = {ptr("out"), ptr("in"), ptr("weights"), ptr("biases"), ptr("slopes"),
                                            ptr("active"), u32("hw"), u32("hh"), u32("gw")};
  std::vector<CudaKernelParam> mid_skip = mid;
  mid_skip.push_back(ptr("head"));
  const std::vector<CudaKernelParam> tail = {ptr("out"), ptr("in"),     ptr("main"),  ptr("weights"),
                                             ptr("biases"), ptr("active"), u32("width"), u32("height"),
                                             u32("hw"),  u32("hh"),     u32("gw"),    u32("pitch")};
  const std::vector<CudaKernelParam> ul = {ptr("out"),   ptr("in"),     ptr("weights"), ptr("biases"), ptr("act"),
                                           u32("width"), u32("height"), u32("qw"),      u32("in_pitch")};
  const std::vector<CudaKernelParam> recon = {ptr("out"),   ptr("in"),     ptr("src"), ptr("act"),
                                              u32("width"), u32("height"), u32("qw"),  u32("pitch")};
  return {
      {"k_diff_lin", diff, 256, true},
      {"k_diff_surf", diff, 256, true},
      {"k_dilate", {ptr("dirty"), ptr("active"), u32("gw"), u32("gh")}, 256, true},
      {"k_head_s0",
       {ptr("out"), ptr("in"), ptr("weights"), ptr("offsets"), ptr("biases"), ptr("slopes"), ptr("active"),
        u32("width"), u32("height"), u32("hw"), u32("hh"), u32("gw"), u32("pitch")},
       512,
       true},
      {"k_mid_l1", mid, 512, true},
      {"k_mid_l1_skip", mid_skip, 512, true},
      {"k_tail_out_lin", tail, 512, true},
      {"k_tail_out_surf", tail, 512, true},
      {"k_dilate_hq16", {ptr("dirty16"), ptr("act2"), ptr("act3"), u32("gw"), u32("gh")}, 256, true},
      {"k_deripple_1x", recon, 256, true},
      {"k_ul_l0", ul, 512, true},
      {"k_ul_mid", ul, 512, true},
      {"k_ulr_tail",
       {ptr("out"), ptr("in"), ptr("src"), ptr("u3"), ptr("u4"), ptr("u5"), ptr("u6"), ptr("u7"), ptr("tail_w"),
        ptr("tail_b"), ptr("act"), u32("width"), u32("height"), u32("qw"), u32("pitch")},
       256,
       true},
      {"k_reconstruct_4k_lin", recon, 256, true},
      {"k_reconstruct_4k_surf", recon, 256, true},
  };
}

// Entry line and parameter list; parameters are named p_<name>.
void entry_head(std::string& out, const CudaKernelInfo& k) {
  out += fmt::format(".visible .entry {}(\n", k.name);
  // PTX accepts no comma after the last parameter, hence the test on i + 1.
  for (size_t i = 0; i < k.params.size(); ++i)
    out += fmt::format("    .param .{} p_{}{}\n", k.params[i].pointer ? "u64" : "u32", k.params[i].name,
                       i + 1 < k.params.size() ? "," : "");
  out += ")\n{\n";
}

// A tile's activity from its neighbours within `radius` tiles, one tile per thread. With two radii
// the second output takes the wider neighbourhood in the same walk.
void dilate_body(std::string& out, std::string_view k, int radius_a, int radius_b) {
  const bool two = radius_b > 0;
  // The walk covers the larger square and filters the smaller out of it: radii 1 and 0 visit 9
  // tiles, radii 2 and 3 visit 49, of which 25 count for the first output.
  const int radius = std::max(radius_a, radius_b);
  out += "    .reg .pred %p<4>;\n    .reg .b32 %r<16>;\n    .reg .b64 %rd<8>;\n";
  out += fmt::format("    ld.param.u64 %rd0, [p_{}];\n", two ? "dirty16" : "dirty");
  out += fmt::format("    ld.param.u64 %rd1, [p_{}];\n", two ? "act2" : "active");
  if (two) out += "    ld.param.u64 %rd2, [p_act3];\n";
  out += "    ld.param.u32 %r0, [p_gw];\n    ld.param.u32 %r1, [p_gh];\n"
         "    cvta.to.global.u64 %rd0, %rd0;\n    cvta.to.global.u64 %rd1, %rd1;\n";
  if (two) out += "    cvta.to.global.u64 %rd2, %rd2;\n";
  // Threads are numbered across all blocks, and those past the grid leave at once: 60 x 34 tiles
  // need 2040 threads, so with 8 blocks of 256 the last 8 have no tile.
  out += "    mov.u32 %r2, %ctaid.x;\n    mov.u32 %r3, %ntid.x;\n    mov.u32 %r4, %tid.x;\n"
         "    mad.lo.u32 %r5, %r2, %r3, %r4;\n    mul.lo.u32 %r6, %r0, %r1;\n"
         "    setp.ge.u32 %p0, %r5, %r6;\n";
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  // Thread 130 on a grid 60 wide gets row 2, column 10. %r9 and %r10 must start at 0, since the
  // steps only OR into them.
  out += "    div.u32 %r7, %r5, %r0;\n    rem.u32 %r8, %r5, %r0;\n    mov.u32 %r9, 0;\n    mov.u32 %r10, 0;\n";
  int step = 0;
  // Unrolled into one test and load per neighbour; step numbers the skip labels, which have to be
  // unique within the kernel.
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx, ++step) {
      // Unsigned compares take a tile left of or above the grid as outside.
      out += fmt::format("    add.s32 %r11, %r7, {};\n    add.s32 %r12, %r8, {};\n", dy, dx);
      out += "    setp.lt.u32 %p1, %r11, %r1;\n    setp.lt.u32 %p2, %r12, %r0;\n    and.pred %p3, %p1, %p2;\n";
      out += fmt::format("    @!%p3 bra {}_s{};\n", k, step);
      out += "    mad.lo.u32 %r13, %r11, %r0, %r12;\n    cvt.u64.u32 %rd3, %r13;\n    add.u64 %rd4, %rd0, %rd3;\n"
             "    ld.global.u8 %r14, [%rd4];\n";
      const bool in_a = std::abs(dx) <= radius_a && std::abs(dy) <= radius_a;
      if (in_a) out += "    or.b32 %r9, %r9, %r14;\n";
      if (two) out += "    or.b32 %r10, %r10, %r14;\n";
      out += fmt::format("{}_s{}:\n", k, step);
    }
  out += "    cvt.u64.u32 %rd3, %r5;\n"
         "    setp.ne.u32 %p1, %r9, 0;\n    selp.u32 %r15, 1, 0, %p1;\n"
         "    add.u64 %rd4, %rd1, %rd3;\n    st.global.u8 [%rd4], %r15;\n";
  if (two)
    out += "    setp.ne.u32 %p1, %r10, 0;\n    selp.u32 %r15, 1, 0, %p1;\n"
           "    add.u64 %rd4, %rd2, %rd3;\n    st.global.u8 [%rd4], %r15;\n";
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

// Change tracking for a 32 x 32 block: each thread compares four pixels with the previous input
// (copying the changed ones, or all of them on a reset) and marks the 16-pixel quadrants that
// changed; the block's mask, gathered in shared memory, becomes its dirty entry and, when asked,
// the four entries of the 16-pixel map.
void diff_body(std::string& out, std::string_view k, bool surface) {
  out += "    .reg .pred %p<8>;\n    .reg .b32 %r<32>;\n    .reg .b64 %rd<16>;\n    .reg .b16 %rs<4>;\n";
  out += "    ld.param.u64 %rd0, [p_src];\n    ld.param.u64 %rd1, [p_prev];\n    ld.param.u64 %rd2, [p_dirty];\n"
         "    ld.param.u64 %rd4, [p_dirty16];\n    ld.param.u32 %r0, [p_width];\n    ld.param.u32 %r1, [p_height];\n"
         "    ld.param.u32 %r2, [p_gw];\n    ld.param.u32 %r3, [p_qw];\n    ld.param.u32 %r4, [p_qh];\n"
         "    ld.param.u32 %r5, [p_pitch];\n    ld.param.u32 %r6, [p_reset];\n";
  // For the surface variant p_src is a surface handle and not an address, so it must not be
  // converted.
  if (!surface) out += "    cvta.to.global.u64 %rd0, %rd0;\n";
  // The null test on p_dirty16 uses the raw parameter, before conversion to a global address; %p7
  // later decides whether the 16-pixel map is written.
  out += "    cvta.to.global.u64 %rd1, %rd1;\n    cvta.to.global.u64 %rd2, %rd2;\n"
         "    setp.ne.u64 %p7, %rd4, 0;\n    cvta.to.global.u64 %rd3, %rd4;\n"
         "    mov.u32 %r7, %ctaid.x;\n    mov.u32 %r8, %ctaid.y;\n    mov.u32 %r9, %tid.x;\n"
         "    mov.u32 %r11, 0;\n    mov.u32 %r23, 1;\n    setp.ne.u32 %p0, %r6, 0;\n    setp.eq.u32 %p1, %r9, 0;\n"
         "    selp.u32 %r12, 15, 0, %p0;\n";
  // Thread 0 sets the shared mask, to 15 on a reset so that all four quadrants count as changed.
  // The barrier keeps the other threads from merging their bits before this store.
  out += fmt::format("    @%p1 st.shared.u32 [{}_mask], %r12;\n    bar.sync 0;\n", k);
  // Pixel i = thread + 256 n covers the 1024 pixels of the block. Thread 5 at n = 2 has i = 517,
  // so column 5 of row 16.
  for (int n = 0; n < 4; ++n) {
    out += fmt::format("    add.u32 %r13, %r9, {};\n", 256 * n);
    out += "    and.b32 %r14, %r13, 31;\n    shr.u32 %r15, %r13, 5;\n"
           "    shl.b32 %r16, %r7, 5;\n    add.u32 %r16, %r16, %r14;\n"
           "    shl.b32 %r17, %r8, 5;\n    add.u32 %r17, %r17, %r15;\n"
           "    setp.ge.u32 %p2, %r16, %r0;\n    setp.ge.u32 %p3, %r17, %r1;\n    or.pred %p2, %p2, %p3;\n";
    out += fmt::format("    @%p2 bra {}_px{};\n", k, n);
    // A pixel is four halves, 8 bytes, and is compared as a single 64-bit word, so a difference in
    // alpha counts as well. The pitch is in pixels and serves the previous image and, in the
    // linear variant, the source too.
    out += "    mad.lo.u32 %r18, %r17, %r5, %r16;\n    mul.wide.u32 %rd5, %r18, 8;\n    add.u64 %rd6, %rd1, %rd5;\n"
           "    ld.global.u64 %rd7, [%rd6];\n";
    // Surface loads address columns in bytes, hence x times 8; the four halves are packed into the
    // same 64-bit order the linear load yields.
    if (surface)
      out += "    shl.b32 %r19, %r16, 3;\n"
             "    suld.b.2d.v4.b16.trap {%rs0, %rs1, %rs2, %rs3}, [%rd0, {%r19, %r17}];\n"
             "    mov.b64 %rd8, {%rs0, %rs1, %rs2, %rs3};\n";
    else
      out += "    add.u64 %rd9, %rd0, %rd5;\n    ld.global.u64 %rd8, [%rd9];\n";
    // The copy happens on a change or a reset, the mark on a change alone, as the reset mask
    // already holds 15. Pixel (5, 16) lies in quadrant (16 >> 4) * 2 + (5 >> 4) = 2 and sets the
    // bit 1 << 2 = 4.
    out += "    setp.ne.u64 %p4, %rd8, %rd7;\n    or.pred %p5, %p4, %p0;\n    @%p5 st.global.u64 [%rd6], %rd8;\n"
           "    shr.u32 %r20, %r15, 4;\n    shl.b32 %r20, %r20, 1;\n    shr.u32 %r21, %r14, 4;\n"
           "    or.b32 %r20, %r20, %r21;\n    shl.b32 %r22, %r23, %r20;\n    selp.u32 %r22, %r22, 0, %p4;\n"
           "    or.b32 %r11, %r11, %r22;\n";
    out += fmt::format("{}_px{}:\n", k, n);
  }
  // An atomic OR merges the masks of the threads; only after the second barrier is the result
  // complete, and thread 0 alone writes it out.
  out += fmt::format("    red.shared.or.b32 [{}_mask], %r11;\n    bar.sync 0;\n    @!%p1 bra {}_done;\n", k, k);
  out += fmt::format("    ld.shared.u32 %r25, [{}_mask];\n", k);
  out += "    mad.lo.u32 %r26, %r8, %r2, %r7;\n    cvt.u64.u32 %rd10, %r26;\n    add.u64 %rd11, %rd2, %rd10;\n"
         "    setp.ne.u32 %p6, %r25, 0;\n    selp.u32 %r27, 1, 0, %p6;\n    st.global.u8 [%rd11], %r27;\n";
  out += fmt::format("    @!%p7 bra {}_done;\n", k);
  // Quadrant q takes its column from bit 0 and its row from bit 1: for block (3, 1), q = 2 is
  // entry (6, 3). The grid test matters when the 16-pixel map has an odd size; with qw = 121,
  // block 60 has no right half.
  for (int q = 0; q < 4; ++q) {
    out += fmt::format("    shl.b32 %r28, %r7, 1;\n    add.u32 %r28, %r28, {};\n", q & 1);
    out += fmt::format("    shl.b32 %r29, %r8, 1;\n    add.u32 %r29, %r29, {};\n", q >> 1);
    out += "    setp.lt.u32 %p2, %r28, %r3;\n    setp.lt.u32 %p3, %r29, %r4;\n    and.pred %p2, %p2, %p3;\n";
    out += fmt::format("    @!%p2 bra {}_q{};\n", k, q);
    out += fmt::format("    shr.u32 %r30, %r25, {};\n", q);
    out += "    and.b32 %r30, %r30, 1;\n    mad.lo.u32 %r31, %r29, %r3, %r28;\n    cvt.u64.u32 %rd12, %r31;\n"
           "    add.u64 %rd13, %rd3, %rd12;\n    st.global.u8 [%rd13], %r30;\n";
    out += fmt::format("{}_q{}:\n", k, q);
  }
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

}  // namespace

namespace ptx {

// An f32 constant in PTX's exact hexadecimal form.
std::string f32(float v) { return fmt::format("0f{:08X}", std::bit_cast<uint32_t>(v)); }

// Loads the RGBA binary16 pixel at byte address `addr` into %f<first> … %f<first+3>.
void load_pixel(std::string& out, std::string_view addr, int first) {
  // Uses %rs0 to %rs3 as scratch, so a body has to declare them and must not keep values there
  // across a call.
  out += fmt::format("    ld.global.v4.u16 {{%rs0, %rs1, %rs2, %rs3}}, [{}];\n", addr);
  for (int c = 0; c < 4; ++c) out += fmt::format("    cvt.f32.f16 %f{}, %rs{};\n", first + c, c);
}

}  // namespace ptx

namespace {

using ptx::f32;
using ptx::load_pixel;

// The de-ripple of a 16 x 16 block: an 18 x 18 tile (coordinates clamped) of the residual
// restored − source and the restored luma in shared memory, then per pixel a vertical and a
// horizontal smoothing of the residual, weighted by how plainly the edge runs across.
void deripple_body(std::string& out, std::string_view k) {
  out += "    // removes subtle 2px stride-2 pixel-unshuffle phase ripple along coherent H/V edges\n";
  out += "    .reg .pred %p<4>;\n    .reg .b32 %r<24>;\n    .reg .b64 %rd<12>;\n    .reg .b16 %rs<4>;\n"
         "    .reg .f32 %f<40>;\n";
  out += "    ld.param.u64 %rd0, [p_out];\n    ld.param.u64 %rd1, [p_in];\n    ld.param.u64 %rd2, [p_src];\n"
         "    ld.param.u64 %rd3, [p_act];\n    ld.param.u32 %r0, [p_width];\n    ld.param.u32 %r1, [p_height];\n"
         "    ld.param.u32 %r2, [p_qw];\n    ld.param.u32 %r3, [p_pitch];\n";
  for (int i = 0; i < 4; ++i) out += fmt::format("    cvta.to.global.u64 %rd{0}, %rd{0};\n", i);
  out += "    mov.u32 %r4, %ctaid.x;\n    mov.u32 %r5, %ctaid.y;\n    mov.u32 %r6, %tid.x;\n"
         "    mad.lo.u32 %r7, %r5, %r2, %r4;\n    cvt.u64.u32 %rd4, %r7;\n    add.u64 %rd4, %rd3, %rd4;\n"
         "    ld.global.u8 %r8, [%rd4];\n    setp.eq.u32 %p0, %r8, 0;\n";
  // An inactive block returns before any store, so its output pixels keep what they held.
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  // %r9 and %r10 are the last column and row, for clamping. The launch has to give smem at least
  // 324 * 16 = 5184 bytes.
  out += "    sub.u32 %r9, %r0, 1;\n    sub.u32 %r10, %r1, 1;\n    mov.u64 %rd11, smem;\n";
  // Tile element e = thread, thread + 256 (324 elements): 16 bytes each, residual RGB and luma.
  for (int n = 0; n < 2; ++n) {
    out += fmt::format("    add.u32 %r11, %r6, {};\n", 256 * n);
    if (n == 1) {
      out += "    setp.ge.u32 %p1, %r11, 324;\n";
      out += fmt::format("    @%p1 bra {}_tile{};\n", k, n);
    }
    // Element e is column e mod 18, row e / 18, shifted by -1 so that the tile has a border of one
    // pixel. Element 19 is the block's own first pixel; at block (0, 0) element 0 would be (-1,
    // -1) and is clamped to (0, 0).
    out += "    rem.u32 %r12, %r11, 18;\n    div.u32 %r13, %r11, 18;\n"
           "    shl.b32 %r14, %r4, 4;\n    add.s32 %r14, %r14, %r12;\n    sub.s32 %r14, %r14, 1;\n"
           "    max.s32 %r14, %r14, 0;\n    min.s32 %r14, %r14, %r9;\n"
           "    shl.b32 %r15, %r5, 4;\n    add.s32 %r15, %r15, %r13;\n    sub.s32 %r15, %r15, 1;\n"
           "    max.s32 %r15, %r15, 0;\n    min.s32 %r15, %r15, %r10;\n"
           "    mad.lo.u32 %r16, %r15, %r3, %r14;\n    mul.wide.u32 %rd5, %r16, 8;\n"
           "    add.u64 %rd6, %rd1, %rd5;\n    add.u64 %rd7, %rd2, %rd5;\n";
    load_pixel(out, "%rd6", 0);
    load_pixel(out, "%rd7", 4);
    out += "    sub.f32 %f8, %f0, %f4;\n    sub.f32 %f9, %f1, %f5;\n    sub.f32 %f10, %f2, %f6;\n";
    out += fmt::format("    mul.f32 %f11, %f0, {};\n    fma.rn.f32 %f11, %f1, {}, %f11;\n    fma.rn.f32 %f11, %f2, {}, %f11;\n",
                       f32(0.2126f), f32(0.7152f), f32(0.0722f));
    out += "    shl.b32 %r17, %r11, 4;\n    cvt.u64.u32 %rd8, %r17;\n    add.u64 %rd8, %rd11, %rd8;\n"
           "    st.shared.v4.f32 [%rd8], {%f8, %f9, %f10, %f11};\n";
    if (n == 1) out += fmt::format("{}_tile{}:\n", k, n);
  }
  // Neighbour elements were written by other threads, so none may be read before all are stored.
  out += "    bar.sync 0;\n";
  // One pixel per thread.
  out += "    and.b32 %r12, %r6, 15;\n    shr.u32 %r13, %r6, 4;\n"
         "    shl.b32 %r14, %r4, 4;\n    add.u32 %r14, %r14, %r12;\n    shl.b32 %r15, %r5, 4;\n    add.u32 %r15, %r15, %r13;\n"
         "    setp.ge.u32 %p1, %r14, %r0;\n    setp.ge.u32 %p2, %r15, %r1;\n    or.pred %p1, %p1, %p2;\n";
  out += fmt::format("    @%p1 bra {}_done;\n", k);
  // Centre element (y + 1)·18 + x + 1 and its four neighbours, 16 bytes apart per column.
  out += "    add.u32 %r18, %r13, 1;\n    add.u32 %r19, %r12, 1;\n    mad.lo.u32 %r20, %r18, 18, %r19;\n"
         "    shl.b32 %r20, %r20, 4;\n    cvt.u64.u32 %rd9, %r20;\n    add.u64 %rd9, %rd11, %rd9;\n"
         "    ld.shared.v4.f32 {%f12, %f13, %f14, %f15}, [%rd9];\n"        // centre
         "    ld.shared.v4.f32 {%f16, %f17, %f18, %f19}, [%rd9+-288];\n"   // north
         "    ld.shared.v4.f32 {%f20, %f21, %f22, %f23}, [%rd9+288];\n"    // south
         "    ld.shared.v4.f32 {%f24, %f25, %f26, %f27}, [%rd9+-16];\n"    // west
         "    ld.shared.v4.f32 {%f28, %f29, %f30, %f31}, [%rd9+16];\n";    // east
  // The fourth component is luma: gx is its east-west difference, gy its north-south one.
  out += "    sub.f32 %f32, %f31, %f27;\n    abs.f32 %f32, %f32;\n"   // gx
         "    sub.f32 %f33, %f23, %f19;\n    abs.f32 %f33, %f33;\n";  // gy
  // vd = sat((gx - 2.2 gy) * 18) * 0.65. With gx = 0.05 and gy = 0.01 that is 0.028 * 18 * 0.65 =
  // 0.33, and hd, with the two swapped, is 0. At least one of the weights is 0, since gx > 2.2 gy
  // and gy > 2.2 gx cannot both hold.
  out += fmt::format("    fma.rn.f32 %f34, %f33, {0}, %f32;\n    mul.sat.f32 %f34, %f34, {1};\n    mul.f32 %f34, %f34, {2};\n",
                     f32(-2.2f), f32(18.0f), f32(0.65f));  // vd
  out += fmt::format("    fma.rn.f32 %f35, %f32, {0}, %f33;\n    mul.sat.f32 %f35, %f35, {1};\n    mul.f32 %f35, %f35, {2};\n",
                     f32(-2.2f), f32(18.0f), f32(0.65f));  // hd
  out += "    mad.lo.u32 %r21, %r15, %r3, %r14;\n    mul.wide.u32 %rd10, %r21, 8;\n    add.u64 %rd7, %rd2, %rd10;\n";
  load_pixel(out, "%rd7", 4);
  for (int c = 0; c < 3; ++c) {
    const int r = 12 + c, n = 16 + c, so = 20 + c, w = 24 + c, e = 28 + c;
    // rv = (north + south) / 4 - centre / 2, which is 0 where the residual is flat. For 0.02
    // between two neighbours of -0.02 it is -0.02, so vd = 0.65 leaves 0.02 - 0.013 = 0.007.
    out += fmt::format("    add.f32 %f36, %f{}, %f{};\n    mul.f32 %f36, %f36, {};\n    fma.rn.f32 %f36, %f{}, {}, %f36;\n",
                       n, so, f32(0.25f), r, f32(-0.5f));  // rv
    out += fmt::format("    add.f32 %f37, %f{}, %f{};\n    mul.f32 %f37, %f37, {};\n    fma.rn.f32 %f37, %f{}, {}, %f37;\n",
                       w, e, f32(0.25f), r, f32(-0.5f));  // rh
    out += fmt::format("    fma.rn.f32 %f38, %f34, %f36, %f{};\n    fma.rn.f32 %f38, %f35, %f37, %f38;\n", r);
    out += fmt::format("    add.sat.f32 %f38, %f{}, %f38;\n    cvt.rn.f16.f32 %rs{}, %f38;\n", 4 + c, c);
  }
  // 0x3C00 is 1.0 in binary16, so alpha is written opaque. %rd10 still holds the pixel's byte
  // offset, so output and source share one pitch.
  out += "    mov.b16 %rs3, 0x3C00;\n    add.u64 %rd10, %rd0, %rd10;\n"
         "    st.global.v4.u16 [%rd10], {%rs0, %rs1, %rs2, %rs3};\n";
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

// The UL restore's last block for a 16 x 16 block: the 360 tail weights in shared memory, then per
// pixel the three biases plus the CReLU features of the UL layers 3 to 7 through them, added to the
// de-rippled image and clamped; a pixel brighter than the brightest source luma of the 5 x 5
// pixels around loses the excess in every channel.
void ulr_tail_body(std::string& out, std::string_view k) {
  out += "    .reg .pred %p<4>;\n    .reg .b32 %r<24>;\n    .reg .b64 %rd<20>;\n    .reg .b16 %rs<4>;\n"
         "    .reg .f32 %f<32>;\n";
  // The position in this list is the register number, and later code relies on it: u3 to u7 in
  // %rd3 to %rd7, weights in %rd8, biases in %rd9, activity in %rd10.
  const char* ptrs[] = {"out", "in", "src", "u3", "u4", "u5", "u6", "u7", "tail_w", "tail_b", "act"};
  for (int i = 0; i < 11; ++i) out += fmt::format("    ld.param.u64 %rd{0}, [p_{1}];\n    cvta.to.global.u64 %rd{0}, %rd{0};\n", i, ptrs[i]);
  out += "    ld.param.u32 %r0, [p_width];\n    ld.param.u32 %r1, [p_height];\n    ld.param.u32 %r2, [p_qw];\n"
         "    ld.param.u32 %r3, [p_pitch];\n"
         "    mov.u32 %r4, %ctaid.x;\n    mov.u32 %r5, %ctaid.y;\n    mov.u32 %r6, %tid.x;\n"
         "    mad.lo.u32 %r7, %r5, %r2, %r4;\n    cvt.u64.u32 %rd11, %r7;\n    add.u64 %rd11, %rd10, %rd11;\n"
         "    ld.global.u8 %r8, [%rd11];\n    setp.eq.u32 %p0, %r8, 0;\n";
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  // Threads 0 … 89 copy 16 bytes each of the 1,440 weight bytes.
  out += "    mov.u64 %rd12, smem;\n    setp.lt.u32 %p1, %r6, 90;\n";
  out += fmt::format("    @!%p1 bra {}_copied;\n", k);
  out += "    mul.wide.u32 %rd13, %r6, 16;\n    add.u64 %rd14, %rd8, %rd13;\n    ld.global.v4.f32 {%f0, %f1, %f2, %f3}, [%rd14];\n"
         "    add.u64 %rd14, %rd12, %rd13;\n    st.shared.v4.f32 [%rd14], {%f0, %f1, %f2, %f3};\n";
  out += fmt::format("{}_copied:\n    bar.sync 0;\n", k);
  out += "    and.b32 %r9, %r6, 15;\n    shr.u32 %r10, %r6, 4;\n"
         "    shl.b32 %r11, %r4, 4;\n    add.u32 %r11, %r11, %r9;\n    shl.b32 %r12, %r5, 4;\n    add.u32 %r12, %r12, %r10;\n"
         "    setp.ge.u32 %p1, %r11, %r0;\n    setp.ge.u32 %p2, %r12, %r1;\n    or.pred %p1, %p1, %p2;\n";
  out += fmt::format("    @%p1 bra {}_done;\n", k);
  out += "    ld.global.f32 %f0, [%rd9];\n    ld.global.f32 %f1, [%rd9+4];\n    ld.global.f32 %f2, [%rd9+8];\n";
  // The feature maps hold 12 halves per source pixel, row pitch = width.
  out += "    mad.lo.u32 %r13, %r12, %r0, %r11;\n    mul.wide.u32 %rd15, %r13, 24;\n";
  for (int layer = 0; layer < 5; ++layer) {
    out += fmt::format("    add.u64 %rd16, %rd{}, %rd15;\n", 3 + layer);
    for (int ch = 0; ch < 12; ++ch) {
      out += fmt::format("    ld.global.u16 %rs0, [%rd16+{}];\n    cvt.f32.f16 %f4, %rs0;\n", 2 * ch);
      // A feature of -0.5 contributes 0 through the first weight and 0.5 through the second.
      out += "    max.f32 %f5, %f4, 0f00000000;\n    neg.f32 %f6, %f4;\n    max.f32 %f6, %f6, 0f00000000;\n";
      for (int c = 0; c < 3; ++c) {
        // Weights run by colour, layer, sign and channel: 120 per colour, 24 per layer, the first
        // 12 for positive parts. Colour 1, layer index 2, channel 3 gives 171, byte 684, and 183
        // for its negative part.
        const int wp = 120 * c + 24 * layer + ch;
        out += fmt::format("    ld.shared.f32 %f7, [%rd12+{}];\n    fma.rn.f32 %f{}, %f5, %f7, %f{};\n", 4 * wp, c, c);
        out += fmt::format("    ld.shared.f32 %f7, [%rd12+{}];\n    fma.rn.f32 %f{}, %f6, %f7, %f{};\n", 4 * (wp + 12), c, c);
      }
    }
  }
  out += "    mad.lo.u32 %r14, %r12, %r3, %r11;\n    mul.wide.u32 %rd17, %r14, 8;\n    add.u64 %rd18, %rd1, %rd17;\n";
  load_pixel(out, "%rd18", 8);
  for (int c = 0; c < 3; ++c) out += fmt::format("    add.sat.f32 %f{0}, %f{1}, %f{0};\n", c, 8 + c);
  // The brightest source luma within two pixels, coordinates clamped.
  out += "    sub.u32 %r15, %r0, 1;\n    sub.u32 %r16, %r1, 1;\n    mov.f32 %f12, 0f00000000;\n";
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      out += fmt::format("    add.s32 %r17, %r11, {};\n    max.s32 %r17, %r17, 0;\n    min.s32 %r17, %r17, %r15;\n", dx);
      out += fmt::format("    add.s32 %r18, %r12, {};\n    max.s32 %r18, %r18, 0;\n    min.s32 %r18, %r18, %r16;\n", dy);
      out += "    mad.lo.u32 %r19, %r18, %r3, %r17;\n    mul.wide.u32 %rd19, %r19, 8;\n    add.u64 %rd19, %rd2, %rd19;\n";
      load_pixel(out, "%rd19", 13);
      out += fmt::format("    mul.f32 %f17, %f13, {};\n    fma.rn.f32 %f17, %f14, {}, %f17;\n    fma.rn.f32 %f17, %f15, {}, %f17;\n",
                         f32(0.2126f), f32(0.7152f), f32(0.0722f));
      out += "    max.f32 %f12, %f12, %f17;\n";
    }
  out += fmt::format("    mul.f32 %f18, %f0, {};\n    fma.rn.f32 %f18, %f1, {}, %f18;\n    fma.rn.f32 %f18, %f2, {}, %f18;\n",
                     f32(0.2126f), f32(0.7152f), f32(0.0722f));
  // The excess is what the result's luma has above that maximum, or 0. As the luma weights add up
  // to 1, taking 0.06 from each channel lowers luma by 0.06, unless a channel stops at 0.
  out += "    sub.f32 %f18, %f18, %f12;\n    max.f32 %f18, %f18, 0f00000000;\n";
  for (int c = 0; c < 3; ++c)
    out += fmt::format("    sub.f32 %f{0}, %f{0}, %f18;\n    max.f32 %f{0}, %f{0}, 0f00000000;\n    cvt.rn.f16.f32 %rs{0}, %f{0};\n", c);
  out += "    mov.b16 %rs3, 0x3C00;\n    add.u64 %rd17, %rd0, %rd17;\n"
         "    st.global.v4.u16 [%rd17], {%rs0, %rs1, %rs2, %rs3};\n";
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

// The head of the restoration network for 16 x 16 half-resolution pixels as an implicit matrix
// product on tensor cores. Shared memory: the 36 x 36 input tile (RGBA halves, 8 bytes a pixel),
// the tap offset table, biases, slopes and one zero pixel. Warp w takes half-resolution row w of
// the block: its 16 pixels are the rows of A, the 112 taps the reduction (7 steps of 16), the 48
// channels six 8-wide tiles of B, accumulated in f32.
void head_body(std::string& out, std::string_view k) {
  using L = CudaHeadLayout;
  out += "    .reg .pred %p<8>;\n    .reg .b32 %r<48>;\n    .reg .b64 %rd<24>;\n    .reg .b16 %rs<16>;\n"
         "    .reg .f32 %f<32>;\n";
  const char* ptrs[] = {"out", "in", "weights", "offsets", "biases", "slopes", "active"};
  for (int i = 0; i < 7; ++i) out += fmt::format("    ld.param.u64 %rd{0}, [p_{1}];\n    cvta.to.global.u64 %rd{0}, %rd{0};\n", i, ptrs[i]);
  out += "    ld.param.u32 %r0, [p_width];\n    ld.param.u32 %r1, [p_height];\n    ld.param.u32 %r2, [p_hw];\n"
         "    ld.param.u32 %r3, [p_hh];\n    ld.param.u32 %r4, [p_gw];\n    ld.param.u32 %r5, [p_pitch];\n"
         "    mov.u32 %r6, %ctaid.x;\n    mov.u32 %r7, %ctaid.y;\n    mov.u32 %r8, %tid.x;\n"
         "    mad.lo.u32 %r13, %r7, %r4, %r6;\n    cvt.u64.u32 %rd7, %r13;\n    add.u64 %rd7, %rd6, %rd7;\n"
         "    ld.global.u8 %r14, [%rd7];\n    setp.eq.u32 %p0, %r14, 0;\n";
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  out += "    mov.u64 %rd8, smem;\n";
  // Tile pixel i = thread + 512 n from (32 bx - 2, 32 by - 2); outside the image the copy reads no
  // bytes and fills zeros.
  for (int n = 0; n < 3; ++n) {
    // Three passes of 512 threads cover the 1296 tile pixels; the last has 272 left, so it alone
    // needs the bound test.
    out += fmt::format("    add.u32 %r15, %r8, {};\n", 512 * n);
    if (n == 2) {
      out += fmt::format("    setp.ge.u32 %p1, %r15, {};\n", L::tile_pixels);
      out += fmt::format("    @%p1 bra {}_tile{};\n", k, n);
    }
    out += fmt::format("    rem.u32 %r16, %r15, {0};\n    div.u32 %r17, %r15, {0};\n", L::tile_side);
    // At block 0 the first column is 0 - 2, which wraps to 4294967294 and fails the unsigned test
    // against the width, just as a column past the right edge does. Such a pixel also gets index
    // 0, so the address given to the copy stays inside the image.
    out += "    shl.b32 %r18, %r6, 5;\n    add.u32 %r18, %r18, %r16;\n    sub.u32 %r18, %r18, 2;\n"
           "    shl.b32 %r19, %r7, 5;\n    add.u32 %r19, %r19, %r17;\n    sub.u32 %r19, %r19, 2;\n"
           "    setp.lt.u32 %p2, %r18, %r0;\n    setp.lt.u32 %p3, %r19, %r1;\n    and.pred %p2, %p2, %p3;\n"
           "    mad.lo.u32 %r20, %r19, %r5, %r18;\n    selp.u32 %r20, %r20, 0, %p2;\n    selp.u32 %r21, 8, 0, %p2;\n"
           "    mul.wide.u32 %rd9, %r20, 8;\n    add.u64 %rd9, %rd1, %rd9;\n"
           "    mul.wide.u32 %rd10, %r15, 8;\n    add.u64 %rd10, %rd8, %rd10;\n"
           "    cp.async.ca.shared.global [%rd10], [%rd9], 8, %r21;\n";
    if (n == 2) out += fmt::format("{}_tile{}:\n", k, n);
  }
  // Offset table (54 words), biases and slopes (48 words each), and the zero pixel.
  struct Copy { int first, count, src, dst; };
  // Each table has its own range of threads, 0 to 53, 64 to 111 and 128 to 175, one word per
  // thread; src is the number of the %rd register that holds the source address.
  const Copy copies[] = {{0, 54, 3, L::offsets}, {64, 48, 4, L::biases}, {128, 48, 5, L::slopes}};
  for (int c = 0; c < 3; ++c) {
    out += fmt::format("    sub.u32 %r22, %r8, {};\n    setp.lt.u32 %p1, %r22, {};\n", copies[c].first, copies[c].count);
    out += fmt::format("    @!%p1 bra {}_copy{};\n", k, c);
    out += fmt::format("    mul.wide.u32 %rd11, %r22, 4;\n    add.u64 %rd12, %rd{}, %rd11;\n    add.u64 %rd13, %rd8, %rd11;\n"
                       "    cp.async.ca.shared.global [%rd13+{}], [%rd12], 4;\n",
                       copies[c].src, copies[c].dst);
    out += fmt::format("{}_copy{}:\n", k, c);
  }
  out += fmt::format("    setp.eq.u32 %p1, %r8, 511;\n    mov.b64 %rd14, 0;\n    @%p1 st.shared.u64 [%rd8+{}], %rd14;\n", L::zero);
  // wait_all finishes the thread's own copies, and the barrier then waits for the other threads',
  // so both are needed, in this order, before shared memory is read.
  out += "    cp.async.wait_all;\n    bar.sync 0;\n";
  // warp w, group g, thread-in-group t; pixel rows g and g + 8 of A, window origins 8 bytes a
  // source column, two source columns a half-resolution pixel.
  out += "    shr.u32 %r9, %r8, 5;\n    and.b32 %r10, %r8, 31;\n    shr.u32 %r11, %r10, 2;\n    and.b32 %r12, %r10, 3;\n";
  // A window starts two source rows further per warp, 2 * 36 * 8 = 576 bytes, and 16 bytes further
  // per group: warp 3, group 5 begins at 1728 + 80 = 1808.
  out += fmt::format("    mul.lo.u32 %r23, %r9, {};\n    shl.b32 %r24, %r11, 4;\n    add.u32 %r23, %r23, %r24;\n",
                     2 * L::tile_side * 8);
  out += "    cvt.u64.u32 %rd15, %r23;\n    add.u64 %rd15, %rd8, %rd15;\n    add.u64 %rd16, %rd15, 128;\n";
  out += fmt::format("    shl.b32 %r25, %r12, 2;\n    cvt.u64.u32 %rd17, %r25;\n    add.u64 %rd17, %rd8, %rd17;\n"
                     "    add.u64 %rd17, %rd17, {};\n", L::offsets);
  out += fmt::format("    add.u64 %rd18, %rd8, {};\n", L::zero);
  // Weights lie in the order the tensor core wants them, 8 bytes per lane, so a thread loads its
  // share directly. %p4 marks threads 2 and 3 of a group, the ones whose last taps run past the
  // table.
  out += "    mul.wide.u32 %rd19, %r10, 8;\n    add.u64 %rd19, %rd2, %rd19;\n    setp.ge.u32 %p4, %r12, 2;\n";
  for (int i = 0; i < 24; ++i) out += fmt::format("    mov.f32 %f{}, 0f00000000;\n", i);
  for (int s = 0; s < 7; ++s) {
    // Taps 16 s + 2 t + d for d = 0, 1, 8, 9: the halves of a0/a2 (row g) and a1/a3 (row g + 8).
    const int ds[4] = {0, 1, 8, 9};
    for (int e = 0; e < 4; ++e) {
      // The table holds 16-bit offsets counted in halves, doubled here to bytes. %rd17 already
      // includes 2 t taps, so thread 3 at step 1 with d = 9 reads tap 16 + 6 + 9 = 31.
      out += fmt::format("    ld.shared.u16 %rs0, [%rd17+{}];\n    cvt.u64.u16 %rd20, %rs0;\n    shl.b64 %rd20, %rd20, 1;\n",
                         32 * s + 2 * ds[e]);
      out += "    add.u64 %rd21, %rd15, %rd20;\n    add.u64 %rd22, %rd16, %rd20;\n";
      // Seven steps of 16 make 112 taps against 108 in the table; the offset loaded for the
      // surplus ones is discarded here.
      if (s == 6 && ds[e] >= 8)  // taps 108 … 111 have no table entry: the zero pixel
        out += "    selp.b64 %rd21, %rd18, %rd21, %p4;\n    selp.b64 %rd22, %rd18, %rd22, %p4;\n";
      out += fmt::format("    ld.shared.b16 %rs{}, [%rd21];\n    ld.shared.b16 %rs{}, [%rd22];\n", 1 + e, 5 + e);
    }
    // mma expects row g in the first and third word of A, row g + 8 in the second and fourth.
    out += "    mov.b32 %r26, {%rs1, %rs2};\n    mov.b32 %r27, {%rs5, %rs6};\n"
           "    mov.b32 %r28, {%rs3, %rs4};\n    mov.b32 %r29, {%rs7, %rs8};\n";
    for (int j = 0; j < 6; ++j) {
      out += fmt::format("    ld.global.v2.b32 {{%r30, %r31}}, [%rd19+{}];\n", L::fragment_offset(s, j, 0));
      out += fmt::format("    mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32 {{%f{0}, %f{1}, %f{2}, %f{3}}}, "
                         "{{%r26, %r27, %r28, %r29}}, {{%r30, %r31}}, {{%f{0}, %f{1}, %f{2}, %f{3}}};\n",
                         4 * j, 4 * j + 1, 4 * j + 2, 4 * j + 3);
    }
  }
  // Bias and PReLU in f32; channel pair 8 j + 2 t of pixels g and g + 8 stored as two halves.
  out += "    shl.b32 %r32, %r7, 4;\n    add.u32 %r32, %r32, %r9;\n    shl.b32 %r33, %r6, 4;\n    add.u32 %r33, %r33, %r11;\n"
         "    add.u32 %r34, %r33, 8;\n    setp.lt.u32 %p5, %r32, %r3;\n    setp.lt.u32 %p6, %r33, %r2;\n"
         "    and.pred %p6, %p6, %p5;\n    setp.lt.u32 %p7, %r34, %r2;\n    and.pred %p7, %p7, %p5;\n"
         "    mad.lo.u32 %r35, %r32, %r2, %r33;\n    mul.wide.u32 %rd20, %r35, 96;\n    add.u64 %rd20, %rd0, %rd20;\n"
         "    mul.wide.u32 %rd21, %r12, 4;\n    add.u64 %rd20, %rd20, %rd21;\n    add.u64 %rd21, %rd20, 768;\n"
         "    mul.wide.u32 %rd22, %r12, 8;\n    add.u64 %rd22, %rd8, %rd22;\n";
  for (int j = 0; j < 6; ++j) {
    out += fmt::format("    ld.shared.v2.f32 {{%f24, %f25}}, [%rd22+{}];\n    ld.shared.v2.f32 {{%f26, %f27}}, [%rd22+{}];\n",
                       L::biases + 32 * j, L::slopes + 32 * j);
    // Values 0 and 1 belong to pixel g, 2 and 3 to pixel g + 8, and both pairs use the same two
    // channels, hence c & 1. A value of -0.4 with slope 0.25 becomes -0.1; positive ones pass
    // unchanged.
    for (int c = 0; c < 4; ++c) {
      const int a = 4 * j + c;
      out += fmt::format("    add.f32 %f{0}, %f{0}, %f{1};\n    min.f32 %f28, %f{0}, 0f00000000;\n"
                         "    max.f32 %f{0}, %f{0}, 0f00000000;\n    fma.rn.f32 %f{0}, %f28, %f{2}, %f{0};\n"
                         "    cvt.rn.f16.f32 %rs{3}, %f{0};\n",
                         a, 24 + (c & 1), 26 + (c & 1), 9 + c);
    }
    out += "    mov.b32 %r36, {%rs9, %rs10};\n    mov.b32 %r37, {%rs11, %rs12};\n";
    // Channel 8 j + 2 t sits at byte 16 j + 4 t of the pixel's 96: j = 2, t = 3 writes channels 22
    // and 23 at byte 44. %p6 and %p7 drop pixels outside the half-resolution image, separately
    // because its edge may fall between g and g + 8.
    out += fmt::format("    @%p6 st.global.b32 [%rd20+{0}], %r36;\n    @%p7 st.global.b32 [%rd21+{0}], %r37;\n", 16 * j);
  }
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

}  // namespace

const std::vector<CudaKernelInfo>& cuda_kernels() {
  // Built on the first call and not changed after, so the pointers cuda_kernel returns stay valid
  // until the program exits.
  static const std::vector<CudaKernelInfo> table = kernel_table();
  return table;
}

// Compares whole names one by one; a name that is not in the table gives null.
const CudaKernelInfo* cuda_kernel(std::string_view name) {
  for (const CudaKernelInfo& k : cuda_kernels())
    if (k.name == name) return &k;
  return nullptr;
}

std::string cuda_ptx_text() {
  std::string out;
  out.reserve(220000);
  // cp.async and the 16-wide mma in head_body need an sm_80 target. smem has no size here: the
  // launch sets it, and its alignment of 16 is what the four-float loads and stores require.
  out += ".version 7.5\n.target sm_80\n.address_size 64\n\n.extern .shared .align 16 .b8 smem[];\n\n";
  for (const CudaKernelInfo& k : cuda_kernels()) {
    // An entry without a body stays in the table but gets no text, so a module built from this
    // string would not hold it.
    if (!k.body_written) continue;
    const bool diff = k.name.starts_with("k_diff_");
    // The block's change mask lives in static shared memory: these launches ask for no dynamic bytes.
    if (diff) out += fmt::format(".shared .align 4 .b32 {}_mask;\n\n", k.name);
    entry_head(out, k);
    // Branches are tried in order, and the last else gives any remaining name a dilation with
    // radii 2 and 3, so a new kernel needs its own branch before that. The prefix k_ul_ ends in an
    // underscore and so does not match k_ulr_tail.
    if (diff) diff_body(out, k.name, k.name == "k_diff_surf");
    else if (k.name == "k_deripple_1x") deripple_body(out, k.name);
    else if (k.name == "k_ulr_tail") ulr_tail_body(out, k.name);
    else if (k.name == "k_head_s0") head_body(out, k.name);
    else if (k.name.starts_with("k_tail_out_")) tail_out_body(out, k.name, k.name == "k_tail_out_surf");
    else if (k.name.starts_with("k_reconstruct_4k_")) reconstruct_4k_body(out, k.name, k.name == "k_reconstruct_4k_surf");
    else if (k.name.starts_with("k_ul_")) cuda_ul_body(out, k.name, k.name == "k_ul_l0");
    else if (k.name.starts_with("k_mid_l1")) cuda_mid_body(out, k.name, k.name == "k_mid_l1_skip");
    else if (k.name == "k_dilate") dilate_body(out, k.name, 1, 0);
    else dilate_body(out, k.name, 2, 3);
  }
  return out;
}

}  // namespace velmora_anime::vplayer
