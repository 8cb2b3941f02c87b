#pragma once
// The CUDA mode's kernels as PTX text, written here at run time: the module header, the kernels'
// names and parameter lists, and their bodies (the larger ones in cuda_kernels_*.cpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// One kernel parameter: a 64-bit pointer or a 32-bit unsigned size.
struct CudaKernelParam {
  std::string_view name;
  bool pointer = false;
};

struct CudaKernelInfo {
  std::string_view name;
  std::vector<CudaKernelParam> params;
  uint32_t block = 0;  // threads, one-dimensional
  bool body_written = false;  // whether the module text holds this kernel
};

// Shared-memory layout of the head kernel (byte offsets) and where its B fragments lie in the
// packed head weights: the kernel and the host-side repack must agree on both.
struct CudaHeadLayout {
  static constexpr int tile_side = 36;                      // source pixels, 8 bytes each
  static constexpr int tile_pixels = tile_side * tile_side;
  static constexpr int offsets = tile_pixels * 8;           // 108 u16 tap offsets, in halves
  static constexpr int biases = offsets + 216;              // 48 f32
  static constexpr int slopes = biases + 192;               // 48 f32
  static constexpr int zero = slopes + 192;                 // one zero pixel
  static constexpr int end = zero + 8;
  // Byte offset of lane's two B words for reduction step s (16 taps) and channel tile j (8 outputs).
  static constexpr int fragment_offset(int s, int j, int lane) { return (((s * 3 + j / 2) * 2 + j % 2) * 32 + lane) * 8; }
};

// Text helpers the kernel generators share.
namespace ptx {
std::string f32(float v);  // exact hexadecimal constant
void load_pixel(std::string& out, std::string_view addr, int first);  // RGBA halves to %f<first..first+3>
}  // namespace ptx

// The restoration network's output kernels and the anti-aliasing reconstruction (cuda_kernels_out.cpp).
// Shared memory of the tail kernels (byte offsets): the 18 x 18 input tile of 48-channel pixels, its
// place taken, once every warp holds its products, by the Winograd components of half the block's
// 2 x 2 tiles. Warp w computes component w (row w / 4, column w % 4 of the transform).
struct CudaTailLayout {
  static constexpr int biases = 0;  // 12 f32
  static constexpr int tile = 64;
  static constexpr int tile_side = 18;
  static constexpr int pixel = 96;  // 48 halves
  static constexpr int exchange = 64;
  static constexpr int end = exchange + 16 * 32 * 16 * 4;
  // The two tile rows (columns) that component row (column) f takes: first + second for f = 1,
  // first - second otherwise.
  static constexpr int first(int f) { return (0x1210 >> (4 * f)) & 15; }
  static constexpr int second(int f) { return (0x3122 >> (4 * f)) & 15; }
  // Lane's two B words for component c, reduction step s (16 inputs), output tile j (8 outputs).
  static constexpr int fragment_offset(int c, int s, int j, int lane) { return ((c * 3 + s) * 2 + j) * 256 + lane * 8; }
  // Component c of output o for tile t (0..31) of the half being finished.
  static constexpr int exchange_offset(int c, int t, int o) { return exchange + ((c * 32 + t) * 16 + o) * 4; }
};
// Shared memory of the reconstruction: the luma of the 54 x 54 supersampled points, the colours of
// the central 36 x 36 (RGB halves), and a region that holds first the 30 x 30 source tile (RGBA
// halves) and then the gradients (gx, gy) of the central 38 x 38 points. Point i of a row lies a
// quarter pixel after tile pixel 1 + i / 2 (i even) or before tile pixel 1 + (i + 1) / 2 (i odd);
// its four taps start at tile pixel i / 2.
struct CudaReconstructLayout {
  static constexpr int tile_side = 30, grid = 54, central = 36, central_at = 9, grads = 38, grads_at = 8;
  static constexpr int luma = 0;
  static constexpr int colour = luma + grid * grid * 4;
  static constexpr int scratch = colour + central * central * 6;
  static constexpr int end = scratch + grads * grads * 8;
};
void tail_out_body(std::string& out, std::string_view k, bool surface);
void reconstruct_4k_body(std::string& out, std::string_view k, bool surface);
// The UL restore layers (k_ul_l0, k_ul_mid): shared-memory layout in bytes, and where the B
// fragments of Winograd component c lie in a packed UL layer of `reduction` inputs. The kernels,
// cuda_pack_winograd and the launch's 47,456 shared bytes must agree on both.
struct CudaUlLayout {
  static constexpr int tile_w = 34, tile_h = 18, tile_pixels = tile_w * tile_h;  // from (32 bx - 1, 16 by - 1)
  static constexpr int pixel_l0 = 8, pixel_mid = 24;  // tile bytes a pixel: RGB and a zero alpha, or 12 channels
  // Products of one 8-row half: [component 16][2 x 2 tile 64][output channel 16] halves.
  static constexpr int products = tile_pixels * pixel_mid;
  static constexpr int end = products + 16 * 64 * 32;
  static constexpr int product_offset(int c, int tile, int ch) { return products + (c * 64 + tile) * 32 + ch * 2; }
  static constexpr int fragment_offset(int c, int s, int j, int lane, int reduction) {
    return (((c * (reduction / 16) + s) * 2 + j) * 32 + lane) * 8;
  }
};
void cuda_ul_body(std::string& out, std::string_view kernel, bool first_layer);

// The Winograd middle-layer kernels: shared-memory layout (byte offsets), the swizzled transformed
// inputs, the lanes' operand addresses and the transform tables. The kernel bodies, the host-side
// Winograd repack and the CPU model of the kernels agree through these.
struct CudaMidLayout {
  static constexpr int tile_side = 18;                             // half-resolution pixels
  static constexpr int pixel_bytes = 96;                           // 48 binary16 channels
  static constexpr int tile_bytes = tile_side * tile_side * pixel_bytes;
  static constexpr int biases = tile_bytes;                        // 48 f32
  static constexpr int slopes = biases + 192;                      // 48 f32
  static constexpr int transformed = slopes + 192;                 // two component matrices at a time
  static constexpr int component_bytes = 64 * pixel_bytes;        // 64 tiles x 48 channels
  static constexpr int end = transformed + 2 * component_bytes;
  static constexpr int weight_component_bytes = 48 * 48 * 2;
  // Row `row` (2 x 2 tile), 4-byte column `word` of a component matrix: rows 4..7 of every eight
  // swap neighbouring 16-byte chunks, so the eight rows one ldmatrix phase reads hit all 32 banks.
  static constexpr int v_offset(int row, int word) { return row * pixel_bytes + (word ^ (((row >> 2) & 1) << 2)) * 4; }
  // The row address `lane` hands to ldmatrix .x4 for the A tile of rows 16 mt.., reduction step ks.
  static constexpr int a_row_offset(int mt, int ks, int lane) {
    return v_offset(16 * mt + (lane & 7) + ((lane >> 3) & 1) * 8, (2 * ks + (lane >> 4)) * 4);
  }
  // Byte offset of lane's two B words in a layer's packed weights: component, reduction step,
  // 8-channel output tile.
  static constexpr int b_offset(int comp, int ks, int nt, int lane) {
    return comp * weight_component_bytes + (((ks * 3 + nt / 2) * 2 + nt % 2) * 32 + lane) * 8;
  }
  // Rows of B^T: d[first] + sign * d[second].
  static constexpr int first(int f) { return f == 2 ? 2 : f == 0 ? 0 : 1; }
  static constexpr int second(int f) { return f == 2 ? 1 : f == 3 ? 3 : 2; }
  static constexpr int sign(int f) { return f == 1 ? 1 : -1; }
  // A^T: rows (1, 1, 1, 0) and (0, 1, -1, -1).
  static constexpr int at(int o, int f) { return o == 0 ? (f < 3 ? 1 : 0) : (f == 0 ? 0 : f == 1 ? 1 : -1); }
};

// The fifteen kernels of the mode, in the order the set-up resolves them.
const std::vector<CudaKernelInfo>& cuda_kernels();
const CudaKernelInfo* cuda_kernel(std::string_view name);

// The module: ".version 7.5", ".target sm_80", ".address_size 64", the dynamic shared array,
// then every kernel whose body is written.
std::string cuda_ptx_text();

// Bodies of the Winograd middle-layer kernels (k_mid_l1; with `skip`, k_mid_l1_skip), after their
// entry lines.
void cuda_mid_body(std::string& out, std::string_view kernel, bool skip);

}  // namespace velmora_anime::vplayer
