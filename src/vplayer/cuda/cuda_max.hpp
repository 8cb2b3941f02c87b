#pragma once
// The CUDA mode of the Max presets: the driver library loaded at run time (libcuda.so.1, with our
// own declarations of the few entry points used), the applicability test, and the one-time
// set-up that either makes the mode active or disables it for the renderer for good. Without the
// driver library the mode is unavailable and the GL shaders run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// The driver API's handle types, as the driver passes them: plain integers and opaque pointers.
using CuResult = int;
using CuDevice = int;
using CuContext = struct CuCtxOpaque*;
using CuModule = struct CuModOpaque*;
using CuFunction = struct CuFuncOpaque*;
using CuStream = struct CuStreamOpaque*;
using CuEvent = struct CuEventOpaque*;
using CuGraphicsResource = struct CuGraphicsResourceOpaque*;
using CuArray = struct CuArrayOpaque*;
using CuDevicePtr = unsigned long long;
using CuSurfObject = unsigned long long;

// The driver's resource description for a surface object over an array: the type (0 = array),
// then a 128-byte union whose first member is the array handle, then flags.
struct CuResourceDesc {
  int type = 0;
  union {
    CuArray array;
    int reserved[32];
  } res{};
  unsigned flags = 0;
};
static_assert(sizeof(CuResourceDesc) == 144);

inline constexpr int kCuDeviceAttrComputeMajor = 75;
inline constexpr int kCuDeviceAttrMaxSharedPerBlock = 8;
inline constexpr unsigned kCuGlDeviceListAll = 1;

// Entry points of the driver, resolved by name; all are required.
struct CudaDriver {
  void* library = nullptr;
  CuResult (*cuInit)(unsigned flags) = nullptr;
  CuResult (*cuDeviceGet)(CuDevice*, int ordinal) = nullptr;
  CuResult (*cuDeviceGetAttribute)(int* value, int attribute, CuDevice) = nullptr;
  CuResult (*cuGLGetDevices_v2)(unsigned* count, CuDevice* devices, unsigned room, unsigned list) = nullptr;
  CuResult (*cuDevicePrimaryCtxRetain)(CuContext*, CuDevice) = nullptr;
  CuResult (*cuDevicePrimaryCtxRelease_v2)(CuDevice) = nullptr;
  CuResult (*cuCtxPushCurrent_v2)(CuContext) = nullptr;
  CuResult (*cuCtxPopCurrent_v2)(CuContext*) = nullptr;
  CuResult (*cuModuleLoadDataEx)(CuModule*, const void* image, unsigned options, int* keys, void** values) = nullptr;
  CuResult (*cuModuleUnload)(CuModule) = nullptr;
  CuResult (*cuModuleGetFunction)(CuFunction*, CuModule, const char* name) = nullptr;
  CuResult (*cuMemAlloc_v2)(CuDevicePtr*, size_t bytes) = nullptr;
  CuResult (*cuMemFree_v2)(CuDevicePtr) = nullptr;
  CuResult (*cuMemsetD8_v2)(CuDevicePtr, unsigned char value, size_t count) = nullptr;
  CuResult (*cuMemcpyHtoD_v2)(CuDevicePtr, const void* src, size_t bytes) = nullptr;
  CuResult (*cuMemcpyDtoH_v2)(void* dst, CuDevicePtr, size_t bytes) = nullptr;
  CuResult (*cuStreamCreate)(CuStream*, unsigned flags) = nullptr;
  CuResult (*cuStreamDestroy_v2)(CuStream) = nullptr;
  CuResult (*cuStreamSynchronize)(CuStream) = nullptr;
  CuResult (*cuEventCreate)(CuEvent*, unsigned flags) = nullptr;
  CuResult (*cuEventDestroy_v2)(CuEvent) = nullptr;
  CuResult (*cuEventRecord)(CuEvent, CuStream) = nullptr;
  CuResult (*cuEventQuery)(CuEvent) = nullptr;
  CuResult (*cuEventElapsedTime)(float* ms, CuEvent start, CuEvent end) = nullptr;
  CuResult (*cuLaunchKernel)(CuFunction, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                             unsigned shared_bytes, CuStream, void** params, void** extra) = nullptr;
  CuResult (*cuGraphicsGLRegisterImage)(CuGraphicsResource*, unsigned image, unsigned target, unsigned flags) = nullptr;
  CuResult (*cuGraphicsUnregisterResource)(CuGraphicsResource) = nullptr;
  CuResult (*cuGraphicsMapResources)(unsigned count, CuGraphicsResource*, CuStream) = nullptr;
  CuResult (*cuGraphicsUnmapResources)(unsigned count, CuGraphicsResource*, CuStream) = nullptr;
  CuResult (*cuGraphicsSubResourceGetMappedArray)(CuArray*, CuGraphicsResource, unsigned index, unsigned level) = nullptr;
  CuResult (*cuSurfObjectCreate)(CuSurfObject*, const CuResourceDesc*) = nullptr;
  CuResult (*cuSurfObjectDestroy)(CuSurfObject) = nullptr;
};

// The names resolved, in the order they are looked up.
const std::vector<std::string_view>& cuda_driver_entry_points();

// Loads `library` and resolves every entry point; none (library unloaded again) when anything
// is missing. No message: a machine without the driver simply has no CUDA mode.
std::optional<CudaDriver> cuda_driver_load(const char* library = "libcuda.so.1");
void cuda_driver_unload(CudaDriver& d);


// The high-quality flag when the chain's files are one of the two lists the mode replaces.
std::optional<bool> cuda_max_applies(const std::vector<std::string>& source_names);

struct CudaMax;      // cuda_mode.hpp
struct CudaWeights;  // cuda_mode.hpp

// Per renderer: tried at most once; once disabled, never used again.
struct CudaMaxRoad {
  bool setup_attempted = false;
  bool disabled = false;
  std::optional<CudaDriver> driver;
  CuDevice device = 0;
  CuContext context = nullptr;
  std::shared_ptr<CudaMax> state;  // module, kernels and buffers once built; reads `driver`
};

// Builds module, kernels and buffers on the retained context into the road's state; the error
// text when it cannot.
std::optional<std::string> cuda_build_module(CudaMaxRoad& road, const CudaWeights& weights);

// What the set-up needs from the outside world, replaceable in tests.
struct CudaMaxEnv {
  std::function<std::optional<CudaDriver>()> load = [] { return cuda_driver_load(); };
  std::function<std::optional<std::string>(CudaMaxRoad&, const CudaWeights&)> build_module = cuda_build_module;
};

// The first applicable call's set-up: checks the weights, loads the driver, finds a device of the
// GL context with compute capability 8.0 and 48 KiB of shared memory, retains its context and
// builds the module. True when the mode is active; otherwise the road is disabled.
bool cuda_max_setup(CudaMaxRoad& road, const CudaMaxEnv& env = {});

// Whether this call may take the CUDA road (chain files, disabled flag, switch); runs the set-up
// on the first applicable call.
bool cuda_max_ready(CudaMaxRoad& road, const std::vector<std::string>& source_names, const CudaMaxEnv& env = {});

}  // namespace velmora_anime::vplayer
