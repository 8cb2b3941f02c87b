// The kernels that finish a frame: the restoration network's tail with depth to space and the
// residual onto the source, and the edge-directed anti-aliasing reconstruction.
#include "vplayer/cuda/cuda_kernels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace velmora_anime::vplayer {
namespace {

// Pointer parameters to %rd0.. as global addresses (a surface, the first, stays a handle), sizes
// to %r0.., then %ctaid.x, %ctaid.y and %tid.x to the next three %r; a block whose activity entry
// (pointer `act`, grid width in size `grid`) is 0 leaves at once. `tmp` and `tmp64` are scratch.
void prologue(std::string& out, std::string_view k, std::initializer_list<const char*> ptrs,
              std::initializer_list<const char*> sizes, bool surface, int act, int grid, int tmp, int tmp64) {
  int i = 0;
  for (const char* p : ptrs) {
    out += fmt::format("    ld.param.u64 %rd{}, [p_{}];\n", i, p);
    if (i > 0 || !surface) out += fmt::format("    cvta.to.global.u64 %rd{0}, %rd{0};\n", i);
    ++i;
  }
  i = 0;
  for (const char* n : sizes) out += fmt::format("    ld.param.u32 %r{}, [p_{}];\n", i++, n);
  out += fmt::format("    mov.u32 %r{0}, %ctaid.x;\n    mov.u32 %r{1}, %ctaid.y;\n    mov.u32 %r{2}, %tid.x;\n"
                     "    mad.lo.u32 %r{3}, %r{1}, %r{4}, %r{0};\n    cvt.u64.u32 %rd{5}, %r{3};\n    add.u64 %rd{5}, %rd{6}, %rd{5};\n"
                     "    ld.global.u8 %r{3}, [%rd{5}];\n    setp.eq.u32 %p0, %r{3}, 0;\n    @%p0 bra {7}_done;\n",
                     i, i + 1, i + 2, tmp, grid, tmp64, act, k);
}

}  // namespace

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
  prologue(out, k, {"out", "in", "main", "weights", "biases", "active"}, {"width", "height", "hw", "hh", "gw", "pitch"},
           surface, 5, 4, 13, 6);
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

namespace velmora_anime::vplayer {
namespace {

// Straight-line f32 arithmetic, one fresh register per result, so that formulas read as written.
// Registers below `first` stay free for fixed use; mark/rewind reuse the fresh ones per loop step.
class F32 {
 public:
  F32(std::string& out, int first) : out_(out), next_(first), top_(first) {}
  using V = std::string;
  V c(float v) const { return ptx::f32(v); }
  V op(std::string_view ins, const V& a) { return emit(fmt::format("{} {{}}, {}", ins, a)); }
  V op(std::string_view ins, const V& a, const V& b) { return emit(fmt::format("{} {{}}, {}, {}", ins, a, b)); }
  V op(std::string_view ins, const V& a, const V& b, const V& d) {
    return emit(fmt::format("{} {{}}, {}, {}, {}", ins, a, b, d));
  }
  V add(const V& a, const V& b) { return op("add.f32", a, b); }
  V sub(const V& a, const V& b) { return op("sub.f32", a, b); }
  V mul(const V& a, const V& b) { return op("mul.f32", a, b); }
  V fma(const V& a, const V& b, const V& d) { return op("fma.rn.f32", a, b, d); }
  V div(const V& a, const V& b) { return op("div.rn.f32", a, b); }
  V min(const V& a, const V& b) { return op("min.f32", a, b); }
  V max(const V& a, const V& b) { return op("max.f32", a, b); }
  V abs(const V& a) { return op("abs.f32", a); }
  V sqrt(const V& a) { return op("sqrt.rn.f32", a); }
  V sat(const V& a) { return op("add.sat.f32", a, c(0.0f)); }  // clamp to [0, 1]
  V clamp(const V& a, float lo, float hi) { return min(max(a, c(lo)), c(hi)); }
  V pow(const V& a, const V& e) { return op("ex2.approx.f32", mul(e, op("lg2.approx.f32", a))); }
  V load(const std::string& addr) { return emit(fmt::format("ld.shared.f32 {{}}, [{}]", addr)); }
  V luma(const V& r, const V& g, const V& b) { return fma(b, c(0.0722f), fma(g, c(0.7152f), mul(r, c(0.2126f)))); }
  int mark() const { return next_; }
  void rewind(int m) { next_ = m; }
  int used() const { return top_; }

 private:
  V emit(const std::string& pattern) {
    V d = fmt::format("%f{}", next_++);
    top_ = std::max(top_, next_);
    out_ += "    " + fmt::format(fmt::runtime(pattern), d) + ";\n";
    return d;
  }
  std::string& out_;
  int next_, top_;
};

// i = thread, thread + 256, ... below count, as a loop: `step` writes one element's work.
template <class Step>
void for_elements(std::string& out, std::string_view k, std::string_view phase, int count, Step step) {
  out += fmt::format("    mov.u32 %r11, %r6;\n{0}_{1}:\n    setp.ge.u32 %p1, %r11, {2};\n    @%p1 bra {0}_{1}_end;\n", k,
                     phase, count);
  step();
  out += fmt::format("    add.u32 %r11, %r11, 256;\n    bra {0}_{1};\n{0}_{1}_end:\n", k, phase);
}

}  // namespace


// The edge-directed anti-aliasing for a 16 x 16 block, in five passes over shared memory with a
// barrier between them: the 30 x 30 tile (clamped coordinates); the 54 x 54 points supersampled a
// quarter pixel either side of the pixel centres (Catmull-Rom, held to the 2 x 2 nearest pixels),
// their luma and the central colours; Sobel gradients; per central point the structure tensor, the
// luma model along and across the edge, and the colour following the luma change; then each output
// pixel filtered from its 4 x 4 points and held to the brightest source luma within two pixels.
void reconstruct_4k_body(std::string& out, std::string_view k, bool surface) {
  using L = CudaReconstructLayout;
  using V = F32::V;
  std::string body;
  F32 e(body, 64);
  int labels = 0;
  prologue(body, k, {"out", "in", "src", "act"}, {"width", "height", "qw", "pitch"}, surface, 3, 2, 7, 5);
  body += "    sub.u32 %r9, %r0, 1;\n    sub.u32 %r10, %r1, 1;\n    mov.u64 %rd4, smem;\n";

  // The tile from (16 bx - 7, 16 by - 7).
  for_elements(body, k, "tile", L::tile_side * L::tile_side, [&] {
    body += fmt::format("    rem.u32 %r12, %r11, {0};\n    div.u32 %r13, %r11, {0};\n", L::tile_side);
    body += "    shl.b32 %r14, %r4, 4;\n    add.s32 %r14, %r14, %r12;\n    sub.s32 %r14, %r14, 7;\n"
            "    max.s32 %r14, %r14, 0;\n    min.s32 %r14, %r14, %r9;\n"
            "    shl.b32 %r15, %r5, 4;\n    add.s32 %r15, %r15, %r13;\n    sub.s32 %r15, %r15, 7;\n"
            "    max.s32 %r15, %r15, 0;\n    min.s32 %r15, %r15, %r10;\n"
            "    mad.lo.u32 %r16, %r15, %r3, %r14;\n    mul.wide.u32 %rd5, %r16, 8;\n    add.u64 %rd5, %rd1, %rd5;\n"
            "    mul.wide.u32 %rd6, %r11, 8;\n    add.u64 %rd6, %rd4, %rd6;\n";
    body += fmt::format("    cp.async.ca.shared.global [%rd6+{}], [%rd5], 8;\n", L::scratch);
  });
  body += "    cp.async.wait_all;\n    bar.sync 0;\n";

  // Supersampling: point (px, py) takes tile pixels px / 2 .. px / 2 + 3 across (py likewise), with
  // the taps of a point after the centre for even px and their mirror for odd px.
  const float after[4] = {-0.0703125f, 0.8671875f, 0.2265625f, -0.0234375f};
  for_elements(body, k, "point", L::grid * L::grid, [&] {
    body += fmt::format("    rem.u32 %r12, %r11, {0};\n    div.u32 %r13, %r11, {0};\n", L::grid);
    body += "    and.b32 %r17, %r12, 1;\n    setp.eq.u32 %p2, %r17, 1;\n    and.b32 %r17, %r13, 1;\n    setp.eq.u32 %p3, %r17, 1;\n";
    for (int a = 0; a < 4; ++a) {
      body += fmt::format("    selp.f32 %f{}, {}, {}, %p2;\n", a, e.c(after[3 - a]), e.c(after[a]));
      body += fmt::format("    selp.f32 %f{}, {}, {}, %p3;\n", 4 + a, e.c(after[3 - a]), e.c(after[a]));
    }
    body += fmt::format("    shr.u32 %r14, %r12, 1;\n    shr.u32 %r15, %r13, 1;\n    mad.lo.u32 %r16, %r15, {}, %r14;\n"
                        "    mul.wide.u32 %rd7, %r16, 8;\n    add.u64 %rd7, %rd4, %rd7;\n", L::tile_side);
    auto tap = [](int b, int a, int c) { return fmt::format("%f{}", 8 + (b * 4 + a) * 3 + c); };
    for (int b = 0; b < 4; ++b)
      for (int a = 0; a < 4; ++a) {
        body += fmt::format("    ld.shared.v4.u16 {{%rs0, %rs1, %rs2, %rs3}}, [%rd7+{}];\n",
                            L::scratch + (b * L::tile_side + a) * 8);
        for (int c = 0; c < 3; ++c) body += fmt::format("    cvt.f32.f16 {}, %rs{};\n", tap(b, a, c), c);
      }
    const int m = e.mark();
    V v[3];
    for (int c = 0; c < 3; ++c) {
      V sum;
      for (int b = 0; b < 4; ++b) {
        V row = e.mul(tap(b, 0, c), "%f0");
        for (int a = 1; a < 4; ++a) row = e.fma(tap(b, a, c), fmt::format("%f{}", a), row);
        sum = b == 0 ? e.mul(row, "%f4") : e.fma(row, fmt::format("%f{}", 4 + b), sum);
      }
      const V lo = e.min(e.min(tap(1, 1, c), tap(1, 2, c)), e.min(tap(2, 1, c), tap(2, 2, c)));
      const V hi = e.max(e.max(tap(1, 1, c), tap(1, 2, c)), e.max(tap(2, 1, c), tap(2, 2, c)));
      v[c] = e.min(e.max(sum, lo), hi);
    }
    body += fmt::format("    mul.wide.u32 %rd8, %r11, 4;\n    add.u64 %rd8, %rd4, %rd8;\n    st.shared.f32 [%rd8+{}], {};\n",
                        L::luma, e.luma(v[0], v[1], v[2]));
    const std::string keep = fmt::format("{}_keep{}", k, labels++);
    body += fmt::format("    sub.u32 %r14, %r12, {0};\n    sub.u32 %r15, %r13, {0};\n    setp.lt.u32 %p2, %r14, {1};\n"
                        "    setp.lt.u32 %p3, %r15, {1};\n    and.pred %p2, %p2, %p3;\n    @!%p2 bra {2};\n",
                        L::central_at, L::central, keep);
    body += fmt::format("    mad.lo.u32 %r16, %r15, {}, %r14;\n    mul.wide.u32 %rd8, %r16, 6;\n    add.u64 %rd8, %rd4, %rd8;\n",
                        L::central);
    for (int c = 0; c < 3; ++c)
      body += fmt::format("    cvt.rn.f16.f32 %rs0, {};\n    st.shared.b16 [%rd8+{}], %rs0;\n", v[c], L::colour + 2 * c);
    body += keep + ":\n";
    e.rewind(m);
  });
  body += "    bar.sync 0;\n";

  // Gradients of the central 38 x 38 points, from the luma of their eight neighbours.
  for_elements(body, k, "grad", L::grads * L::grads, [&] {
    body += fmt::format("    rem.u32 %r12, %r11, {0};\n    div.u32 %r13, %r11, {0};\n", L::grads);
    body += fmt::format("    add.u32 %r14, %r13, {0};\n    mad.lo.u32 %r14, %r14, {1}, %r12;\n    add.u32 %r14, %r14, {0};\n"
                        "    mul.wide.u32 %rd8, %r14, 4;\n    add.u64 %rd8, %rd4, %rd8;\n", L::grads_at, L::grid);
    const int m = e.mark();
    auto at = [&](int dx, int dy) { return e.load(fmt::format("%rd8+{}", L::luma + (dy * L::grid + dx) * 4)); };
    const V nw = at(-1, -1), n = at(0, -1), ne = at(1, -1), w = at(-1, 0), ea = at(1, 0), sw = at(-1, 1), s = at(0, 1),
            se = at(1, 1);
    const V gx = e.mul(e.sub(e.add(e.fma(e.c(2), e.sub(ea, w), ne), se), e.add(nw, sw)), e.c(0.125f));
    const V gy = e.mul(e.sub(e.add(e.fma(e.c(2), e.sub(s, n), sw), se), e.add(nw, ne)), e.c(0.125f));
    body += fmt::format("    mul.wide.u32 %rd9, %r11, 8;\n    add.u64 %rd9, %rd4, %rd9;\n    st.shared.v2.f32 [%rd9+{}], {{{}, {}}};\n",
                        L::scratch, gx, gy);
    e.rewind(m);
  });
  body += "    bar.sync 0;\n";

  // The central points: structure tensor, luma model, colour.
  for_elements(body, k, "edge", L::central * L::central, [&] {
    body += fmt::format("    rem.u32 %r12, %r11, {0};\n    div.u32 %r13, %r11, {0};\n", L::central);
    const int g0 = L::central_at - L::grads_at, p0 = L::central_at;
    body += fmt::format("    add.u32 %r14, %r13, {0};\n    mad.lo.u32 %r14, %r14, {1}, %r12;\n    add.u32 %r14, %r14, {0};\n"
                        "    mul.wide.u32 %rd9, %r14, 8;\n    add.u64 %rd9, %rd4, %rd9;\n", g0, L::grads);
    body += fmt::format("    add.u32 %r15, %r13, {0};\n    mad.lo.u32 %r15, %r15, {1}, %r12;\n    add.u32 %r15, %r15, {0};\n"
                        "    mul.wide.u32 %rd10, %r15, 4;\n    add.u64 %rd10, %rd4, %rd10;\n", p0, L::grid);
    const int m = e.mark();
    V sxx, syy, sxy, mx3;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        body += fmt::format("    ld.shared.v2.f32 {{%f0, %f1}}, [%rd9+{}];\n", L::scratch + (dy * L::grads + dx) * 8);
        const bool first = dy == -1 && dx == -1;
        sxx = first ? e.mul("%f0", "%f0") : e.fma("%f0", "%f0", sxx);
        syy = first ? e.mul("%f1", "%f1") : e.fma("%f1", "%f1", syy);
        sxy = first ? e.mul("%f0", "%f1") : e.fma("%f0", "%f1", sxy);
        const V l = e.load(fmt::format("%rd10+{}", L::luma + (dy * L::grid + dx) * 4));
        mx3 = first ? l : e.max(mx3, l);
      }
    const V jxx = e.mul(sxx, e.c(1.0f / 9)), jyy = e.mul(syy, e.c(1.0f / 9)), jxy = e.mul(sxy, e.c(1.0f / 9));
    const V yc = e.load(fmt::format("%rd10+{}", L::luma));
    const V diff = e.sub(jxx, jyy);
    const V rad = e.sqrt(e.fma(diff, diff, e.fma(e.mul(jxy, e.c(4)), jxy, e.c(1e-12f))));
    const V a1 = e.add(diff, rad), b1 = e.mul(jxy, e.c(2)), b2 = e.add(e.sub(jyy, jxx), rad);
    body += fmt::format("    setp.lt.f32 %p2, {}, {};\n", a1, e.c(1e-6f));
    const V nx0 = e.op("selp.f32", b1, a1, "%p2"), ny0 = e.op("selp.f32", b2, b1, "%p2");
    const V len = e.sqrt(e.fma(nx0, nx0, e.mul(ny0, ny0)));
    const V nx = e.div(nx0, len), ny = e.div(ny0, len);
    const V tx = e.op("neg.f32", ny), ty = nx;
    const V coherence = e.div(rad, e.add(e.add(jxx, jyy), e.c(3.6e-5f)));
    body += "    cvt.rn.f32.u32 %f2, %r12;\n    cvt.rn.f32.u32 %f3, %r13;\n";
    body += fmt::format("    add.f32 %f2, %f2, {0};\n    add.f32 %f3, %f3, {0};\n", e.c(float(p0)));
    // Bilinear luma at (centre + d (dx, dy)), positions clamped to [0, 52.999].
    auto sample = [&](const V& dx, const V& dy, float d) {
      const V x = e.clamp(e.fma(dx, e.c(d), "%f2"), 0.0f, 52.999f), y = e.clamp(e.fma(dy, e.c(d), "%f3"), 0.0f, 52.999f);
      const V x0 = e.op("cvt.rmi.f32.f32", x), y0 = e.op("cvt.rmi.f32.f32", y);
      body += fmt::format("    cvt.rzi.u32.f32 %r16, {};\n    cvt.rzi.u32.f32 %r17, {};\n    mad.lo.u32 %r16, %r17, {}, %r16;\n"
                          "    mul.wide.u32 %rd11, %r16, 4;\n    add.u64 %rd11, %rd4, %rd11;\n", x0, y0, L::grid);
      const V fx = e.sub(x, x0), fy = e.sub(y, y0);
      const V l00 = e.load(fmt::format("%rd11+{}", L::luma)), l01 = e.load(fmt::format("%rd11+{}", L::luma + 4));
      const V l10 = e.load(fmt::format("%rd11+{}", L::luma + 4 * L::grid));
      const V l11 = e.load(fmt::format("%rd11+{}", L::luma + 4 * L::grid + 4));
      const V top = e.fma(fx, e.sub(l01, l00), l00), bottom = e.fma(fx, e.sub(l11, l10), l10);
      return e.fma(fy, e.sub(bottom, top), top);
    };
    const V t1 = sample(tx, ty, 1), tm1 = sample(tx, ty, -1), t2 = sample(tx, ty, 2), tm2 = sample(tx, ty, -2);
    const float steps[5] = {1.5f, 3, 4.5f, 6.5f, 9};
    V p[5], q[5];
    V hi = yc, lo = yc;
    for (int i = 0; i < 5; ++i) {
      p[i] = sample(nx, ny, steps[i]);
      q[i] = sample(nx, ny, -steps[i]);
      hi = e.max(hi, e.max(p[i], q[i]));
      lo = e.min(lo, e.min(p[i], q[i]));
    }
    auto c = [&](float v) { return e.c(v); };
    auto sat = [&](const V& v) { return e.sat(v); };
    const V rng = e.max(e.sub(hi, lo), c(1e-4f));
    const V ytan = e.mul(e.add(e.fma(c(2), e.add(t1, tm1), e.mul(c(2), yc)), e.add(t2, tm2)), c(0.125f));
    const V dev = e.div(e.add(e.abs(e.sub(t1, yc)), e.abs(e.sub(tm1, yc))), rng);
    const V coh = e.mul(e.sub(c(1), sat(e.fma(dev, c(1.6f), c(-0.12f)))), sat(e.mul(e.sub(coherence, c(0.20f)), c(2.6f))));
    const V contrast = e.div(rng, e.max(e.sqrt(e.max(hi, c(0.04f))), c(0.35f)));
    const V cg = e.mul(e.mul(sat(e.mul(e.sub(contrast, c(0.040f)), c(14.5f))), sat(e.mul(e.sub(rng, c(0.015f)), c(55)))), coh);
    const V ys = e.fma(e.mul(c(0.62f), cg), e.sub(ytan, yc), yc);
    const V jump = e.max(e.max(e.abs(e.sub(p[3], p[2])), e.abs(e.sub(p[4], p[3]))),
                         e.max(e.abs(e.sub(q[2], q[3])), e.abs(e.sub(q[3], q[4]))));
    const V step = sat(e.mul(e.sub(c(0.26f), e.div(jump, rng)), c(5)));
    const V fp = e.max(p[3], p[4]), fm = e.max(q[3], q[4]), fmin = e.min(fp, fm);
    const V depth = e.max(e.sub(fmin, lo), c(0));
    const V shoulder = sat(e.fma(e.div(e.sqrt(e.mul(e.max(e.sub(fp, p[1]), c(0)), e.max(e.sub(fm, q[1]), c(0)))), rng), c(3.2f), c(-0.22f)));
    const V span = e.abs(e.sub(p[0], q[0]));
    const V slope = sat(e.mul(e.sub(c(0.58f), e.div(span, rng)), c(3.2f)));
    const V width = sat(e.mul(e.sub(e.div(depth, rng), c(0.35f)), c(2.5f)));
    const V seven[7] = {q[2], q[1], q[0], ys, p[0], p[1], p[2]};
    V lo7 = seven[0], hi7 = seven[0];
    for (int i = 1; i < 7; ++i) {
      lo7 = e.min(lo7, seven[i]);
      hi7 = e.max(hi7, seven[i]);
    }
    const V base = sat(e.fma(e.div(e.sub(fmin, lo7), rng), c(2.2f), c(-0.35f)));
    const V wide = e.mul(base, e.max(shoulder, e.mul(e.mul(c(0.85f), slope), width)));
    const V act = e.mul(e.max(step, wide), cg);
    const V hiref = e.fma(wide, e.sub(e.max(hi7, fmin), hi7), hi7);
    const V rref = e.max(e.sub(hiref, lo7), c(1e-4f));
    const V soft = sat(e.mul(e.sub(c(0.88f), e.div(span, rref)), c(2.2f)));
    const V t = e.clamp(e.div(e.sub(ys, lo7), rref), 1e-5f, 0.99999f);
    const V tp = e.clamp(e.pow(t, e.sub(c(1), e.mul(e.mul(c(0.46f), wide), act))), 1e-5f, 0.99999f);
    const V ex = e.fma(act, e.fma(c(1.35f), wide, e.fma(c(1.55f), soft, c(0.74f))), c(1));
    const V pa = e.pow(tp, ex), pb = e.pow(e.sub(c(1), tp), ex);
    V y = e.fma(rref, e.div(pa, e.add(pa, pb)), lo7);
    const V dark1 = e.mul(c(0.36f), e.max(e.sub(e.min(p[0], q[0]), ys), c(0)));
    const V dark2 = e.mul(e.mul(e.mul(c(0.42f), wide), sat(e.fma(c(-3.2f), e.div(span, rref), c(1)))),
                          e.max(e.sub(e.min(p[1], q[1]), ys), c(0)));
    y = e.sub(y, e.mul(act, e.add(dark1, dark2)));
    const V ylo = e.max(e.sub(lo, e.mul(e.mul(c(0.15f), depth), act)), c(0));
    const V yhi = e.min(e.fma(e.clamp(e.mul(c(1.5f), wide), 0.25f, 1.0f), e.sub(hiref, mx3), mx3), c(1));
    y = e.min(e.max(y, ylo), yhi);
    // The colour follows the luma: scaled down when darker, lifted evenly when brighter.
    body += fmt::format("    setp.lt.f32 %p3, {}, {};\n", y, yc);
    const V ratio = e.div(y, e.max(yc, c(1e-4f))), lift = e.sub(y, yc);
    body += "    mul.wide.u32 %rd12, %r11, 6;\n    add.u64 %rd12, %rd4, %rd12;\n";
    for (int ch = 0; ch < 3; ++ch) {
      body += fmt::format("    ld.shared.b16 %rs0, [%rd12+{}];\n    cvt.f32.f16 %f4, %rs0;\n", L::colour + 2 * ch);
      const V nv = sat(e.op("selp.f32", e.mul("%f4", ratio), e.add("%f4", lift), "%p3"));
      body += fmt::format("    cvt.rn.f16.f32 %rs0, {};\n    st.shared.b16 [%rd12+{}], %rs0;\n", nv, L::colour + 2 * ch);
    }
    e.rewind(m);
  });
  body += "    bar.sync 0;\n";

  // Output pixel (x, y) = (tid % 16, tid / 16): central points 2 x + 1 .. 2 x + 4 across (y likewise).
  body += "    and.b32 %r12, %r6, 15;\n    shr.u32 %r13, %r6, 4;\n"
          "    shl.b32 %r14, %r4, 4;\n    add.u32 %r14, %r14, %r12;\n    shl.b32 %r15, %r5, 4;\n    add.u32 %r15, %r15, %r13;\n"
          "    setp.ge.u32 %p1, %r14, %r0;\n    setp.ge.u32 %p2, %r15, %r1;\n    or.pred %p1, %p1, %p2;\n";
  body += fmt::format("    @%p1 bra {}_done;\n", k);
  body += fmt::format("    shl.b32 %r16, %r13, 1;\n    add.u32 %r16, %r16, 1;\n    shl.b32 %r17, %r12, 1;\n    add.u32 %r17, %r17, 1;\n"
                      "    mad.lo.u32 %r16, %r16, {}, %r17;\n    mul.wide.u32 %rd8, %r16, 6;\n    add.u64 %rd8, %rd4, %rd8;\n",
                      L::central);
  const float filter[4] = {0.0506f, 0.4494f, 0.4494f, 0.0506f};
  V col[3];
  for (int ch = 0; ch < 3; ++ch) {
    V sum;
    for (int b = 0; b < 4; ++b) {
      V row;
      for (int a = 0; a < 4; ++a) {
        body += fmt::format("    ld.shared.b16 %rs0, [%rd8+{}];\n    cvt.f32.f16 %f{}, %rs0;\n",
                            L::colour + ((b * L::central + a) * 3 + ch) * 2, a);
        row = a == 0 ? e.mul("%f0", e.c(filter[0])) : e.fma(fmt::format("%f{}", a), e.c(filter[a]), row);
      }
      sum = b == 0 ? e.mul(row, e.c(filter[0])) : e.fma(row, e.c(filter[b]), sum);
    }
    col[ch] = e.sat(sum);
  }
  // The brightest source luma within two pixels, coordinates clamped; the excess comes off every channel.
  V ymax = e.c(0);
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      body += fmt::format("    add.s32 %r16, %r14, {};\n    max.s32 %r16, %r16, 0;\n    min.s32 %r16, %r16, %r9;\n", dx);
      body += fmt::format("    add.s32 %r17, %r15, {};\n    max.s32 %r17, %r17, 0;\n    min.s32 %r17, %r17, %r10;\n", dy);
      body += "    mad.lo.u32 %r18, %r17, %r3, %r16;\n    mul.wide.u32 %rd9, %r18, 8;\n    add.u64 %rd9, %rd2, %rd9;\n";
      ptx::load_pixel(body, "%rd9", 8);
      ymax = e.max(ymax, e.luma("%f8", "%f9", "%f10"));
    }
  const V excess = e.max(e.sub(e.luma(col[0], col[1], col[2]), ymax), e.c(0));
  for (int ch = 0; ch < 3; ++ch)
    body += fmt::format("    cvt.rn.f16.f32 %rs{}, {};\n", ch, e.max(e.sub(col[ch], excess), e.c(0)));
  body += "    mov.b16 %rs3, 0x3C00;\n";
  if (surface)
    body += "    shl.b32 %r16, %r14, 3;\n    sust.b.2d.v4.b16.trap [%rd0, {%r16, %r15}], {%rs0, %rs1, %rs2, %rs3};\n";
  else
    body += "    mad.lo.u32 %r16, %r15, %r3, %r14;\n    mul.wide.u32 %rd9, %r16, 8;\n    add.u64 %rd9, %rd0, %rd9;\n"
            "    st.global.v4.u16 [%rd9], {%rs0, %rs1, %rs2, %rs3};\n";
  body += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
  out += fmt::format("    .reg .pred %p<4>;\n    .reg .b32 %r<20>;\n    .reg .b64 %rd<13>;\n    .reg .b16 %rs<4>;\n"
                     "    .reg .f32 %f<{}>;\n", e.used());
  out += body;
}

}  // namespace velmora_anime::vplayer
