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

// The fifteen kernels of the mode, in the order the set-up resolves them.
const std::vector<CudaKernelInfo>& cuda_kernels();
const CudaKernelInfo* cuda_kernel(std::string_view name);

// The module: ".version 7.5", ".target sm_80", ".address_size 64", the dynamic shared array,
// then every kernel whose body is written.
std::string cuda_ptx_text();

}  // namespace velmora_anime::vplayer
