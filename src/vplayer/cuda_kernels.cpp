/*
 * Holds the table of kernel names, parameters and block sizes, and generates the PTX module from
 * it. cuda_ptx_text walks the table in order, and for each entry marked as written emits the entry
 * line and then the body, which closes the brace that the entry line opened. The bodies load
 * parameters by the names given in the table, so a renamed parameter has to change in both places.
 * Lookups by name go through the same table.
 */
#include "vplayer/cuda_kernels.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace velmora_anime::vplayer {
namespace {

CudaKernelParam ptr(std::string_view n) { return {n, true}; }
CudaKernelParam u32(std::string_view n) { return {n, false}; }

std::vector<CudaKernelInfo> kernel_table() {
  const std::vector<CudaKernelParam> diff = {ptr("src"),     ptr("prev"),   ptr("dirty"), ptr("dirty16"),
                                             u32("width"),   u32("height"), u32("gw"),    u32("qw"),
                                             u32("qh"),      u32("pitch"),  u32("reset")};
  const std::vector<CudaKernelParam> mid = {ptr("out"), ptr("in"), ptr("weights"), ptr("biases"), ptr("slopes"),
                                            ptr("active"), u32("hw"), u32("hh"), u32("gw")};
  // The extra pointer goes last, so the first nine parameters keep the positions they have in mid.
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
      {"k_diff_lin", diff, 256, false},
      {"k_diff_surf", diff, 256, false},
      {"k_dilate", {ptr("dirty"), ptr("active"), u32("gw"), u32("gh")}, 256, true},
      {"k_head_s0",
       {ptr("out"), ptr("in"), ptr("weights"), ptr("offsets"), ptr("biases"), ptr("slopes"), ptr("active"),
        u32("width"), u32("height"), u32("hw"), u32("hh"), u32("gw"), u32("pitch")},
       512,
       false},
      {"k_mid_l1", mid, 512, false},
      {"k_mid_l1_skip", mid_skip, 512, false},
      {"k_tail_out_lin", tail, 512, false},
      {"k_tail_out_surf", tail, 512, false},
      {"k_dilate_hq16", {ptr("dirty16"), ptr("act2"), ptr("act3"), u32("gw"), u32("gh")}, 256, true},
      {"k_deripple_1x", recon, 256, false},
      {"k_ul_l0", ul, 512, false},
      {"k_ul_mid", ul, 512, false},
      {"k_ulr_tail",
       {ptr("out"), ptr("in"), ptr("src"), ptr("u3"), ptr("u4"), ptr("u5"), ptr("u6"), ptr("u7"), ptr("tail_w"),
        ptr("tail_b"), ptr("act"), u32("width"), u32("height"), u32("qw"), u32("pitch")},
       256,
       false},
      {"k_reconstruct_4k_lin", recon, 256, false},
      {"k_reconstruct_4k_surf", recon, 256, false},
  };
}

// Entry line and parameter list; parameters are named p_<name>.
void entry_head(std::string& out, const CudaKernelInfo& k) {
  out += fmt::format(".visible .entry {}(\n", k.name);
  // The comma is left off after the last parameter, as PTX separates parameters and does not end
  // them with commas.
  for (size_t i = 0; i < k.params.size(); ++i)
    out += fmt::format("    .param .{} p_{}{}\n", k.params[i].pointer ? "u64" : "u32", k.params[i].name,
                       i + 1 < k.params.size() ? "," : "");
  out += ")\n{\n";
}

// A tile's activity from its neighbours within `radius` tiles, one tile per thread. With two radii
// the second output takes the wider neighbourhood in the same walk.
void dilate_body(std::string& out, std::string_view k, int radius_a, int radius_b) {
  // A zero radius_b selects the single-output form, which also decides which parameter names the
  // loads below use.
  const bool two = radius_b > 0;
  const int radius = std::max(radius_a, radius_b);
  out += "    .reg .pred %p<4>;\n    .reg .b32 %r<16>;\n    .reg .b64 %rd<8>;\n";
  out += fmt::format("    ld.param.u64 %rd0, [p_{}];\n", two ? "dirty16" : "dirty");
  out += fmt::format("    ld.param.u64 %rd1, [p_{}];\n", two ? "act2" : "active");
  if (two) out += "    ld.param.u64 %rd2, [p_act3];\n";
  out += "    ld.param.u32 %r0, [p_gw];\n    ld.param.u32 %r1, [p_gh];\n"
         "    cvta.to.global.u64 %rd0, %rd0;\n    cvta.to.global.u64 %rd1, %rd1;\n";
  if (two) out += "    cvta.to.global.u64 %rd2, %rd2;\n";
  // The flat thread index is the tile index, and threads past gw * gh leave at once. A 60 x 34
  // grid has 2040 tiles, so 8 blocks of 256 start 2048 threads and the last 8 do nothing.
  out += "    mov.u32 %r2, %ctaid.x;\n    mov.u32 %r3, %ntid.x;\n    mov.u32 %r4, %tid.x;\n"
         "    mad.lo.u32 %r5, %r2, %r3, %r4;\n    mul.lo.u32 %r6, %r0, %r1;\n"
         "    setp.ge.u32 %p0, %r5, %r6;\n";
  out += fmt::format("    @%p0 bra {}_done;\n", k);
  // %r7 is the tile's row and %r8 its column; %r9 and %r10 gather the flags of the narrow and the
  // wide neighbourhood and must start at zero.
  out += "    div.u32 %r7, %r5, %r0;\n    rem.u32 %r8, %r5, %r0;\n    mov.u32 %r9, 0;\n    mov.u32 %r10, 0;\n";
  int step = 0;
  // The walk is unrolled into the text, and step gives each neighbour its own skip label: radius 1
  // yields s0 to s8, with the tile itself at s4.
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx, ++step) {
      // Unsigned compares take a tile left of or above the grid as outside.
      out += fmt::format("    add.s32 %r11, %r7, {};\n    add.s32 %r12, %r8, {};\n", dy, dx);
      out += "    setp.lt.u32 %p1, %r11, %r1;\n    setp.lt.u32 %p2, %r12, %r0;\n    and.pred %p3, %p1, %p2;\n";
      out += fmt::format("    @!%p3 bra {}_s{};\n", k, step);
      out += "    mad.lo.u32 %r13, %r11, %r0, %r12;\n    cvt.u64.u32 %rd3, %r13;\n    add.u64 %rd4, %rd0, %rd3;\n"
             "    ld.global.u8 %r14, [%rd4];\n";
      // The neighbourhood is a square. With radii 2 and 3, offset (2, -2) feeds both results,
      // while (3, 0) feeds only the wider one.
      const bool in_a = std::abs(dx) <= radius_a && std::abs(dy) <= radius_a;
      if (in_a) out += "    or.b32 %r9, %r9, %r14;\n";
      // There is no distance test here because the walk's radius is radius_b, which holds as long
      // as radius_b is not below radius_a.
      if (two) out += "    or.b32 %r10, %r10, %r14;\n";
      out += fmt::format("{}_s{}:\n", k, step);
    }
  // The walk reused %rd3 for neighbour indices, so the tile's own index is restored before the
  // stores; the second store relies on it too. Any nonzero flags become exactly 1.
  out += "    cvt.u64.u32 %rd3, %r5;\n"
         "    setp.ne.u32 %p1, %r9, 0;\n    selp.u32 %r15, 1, 0, %p1;\n"
         "    add.u64 %rd4, %rd1, %rd3;\n    st.global.u8 [%rd4], %r15;\n";
  if (two)
    out += "    setp.ne.u32 %p1, %r10, 0;\n    selp.u32 %r15, 1, 0, %p1;\n"
           "    add.u64 %rd4, %rd2, %rd3;\n    st.global.u8 [%rd4], %r15;\n";
  out += fmt::format("{}_done:\n    ret;\n}}\n\n", k);
}

}  // namespace

const std::vector<CudaKernelInfo>& cuda_kernels() {
  // Built on the first call and kept for the life of the process, so pointers returned by
  // cuda_kernel stay valid.
  static const std::vector<CudaKernelInfo> table = kernel_table();
  return table;
}

// A linear search by exact name; an unknown name gives null, which the caller has to check.
const CudaKernelInfo* cuda_kernel(std::string_view name) {
  for (const CudaKernelInfo& k : cuda_kernels())
    if (k.name == name) return &k;
  return nullptr;
}

std::string cuda_ptx_text() {
  std::string out;
  out.reserve(220000);
  // The shared array is declared without a size because the amount is set for each kernel at
  // launch.
  out += ".version 7.5\n.target sm_80\n.address_size 64\n\n.extern .shared .align 16 .b8 smem[];\n\n";
  for (const CudaKernelInfo& k : cuda_kernels()) {
    if (!k.body_written) continue;
    entry_head(out, k);
    // The else branch serves k_dilate_hq16 with radii 2 and 3, so marking another table entry as
    // written also requires a branch for it here.
    if (k.name == "k_dilate") dilate_body(out, k.name, 1, 0);
    else dilate_body(out, k.name, 2, 3);
  }
  return out;
}

}  // namespace velmora_anime::vplayer
