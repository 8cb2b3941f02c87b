#pragma once
// The CUDA mode's kernels as PTX text, written here at run time: the module header, the kernels'
// names and parameter lists, and the bodies of the change-tracking kernels.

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

// The fifteen kernels of the mode, in the order the set-up resolves them.
const std::vector<CudaKernelInfo>& cuda_kernels();
const CudaKernelInfo* cuda_kernel(std::string_view name);

// The module: ".version 7.5", ".target sm_80", ".address_size 64", the dynamic shared array,
// then every kernel whose body is written.
std::string cuda_ptx_text();

}  // namespace velmora_anime::vplayer
