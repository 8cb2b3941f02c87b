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

// The fifteen kernels of the mode, in the order the set-up resolves them.
const std::vector<CudaKernelInfo>& cuda_kernels();
const CudaKernelInfo* cuda_kernel(std::string_view name);

// The module: ".version 7.5", ".target sm_80", ".address_size 64", the dynamic shared array,
// then every kernel whose body is written.
std::string cuda_ptx_text();

}  // namespace velmora_anime::vplayer
