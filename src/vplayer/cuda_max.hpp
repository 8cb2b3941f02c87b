#pragma once
// The CUDA mode of the Max presets: the driver library loaded at run time (libcuda.so.1, with our
// own declarations of the few entry points used), the applicability test, and the one-time
// set-up that either makes the mode active or disables it for the renderer for good. Without the
// driver library the mode is unavailable and the GL shaders run.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// The driver API's handle types, as the driver passes them: plain integers and opaque pointers.
using CuResult = int;
using CuDevice = int;
using CuContext = struct CuCtxOpaque*;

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
  // The rest are resolved and checked here and used by the kernels' host side.
  std::vector<void*> others;
};

// The names resolved, in the order they are looked up.
const std::vector<std::string_view>& cuda_driver_entry_points();

// Loads `library` and resolves every entry point; none (library unloaded again) when anything
// is missing. No message: a machine without the driver simply has no CUDA mode.
std::optional<CudaDriver> cuda_driver_load(const char* library = "libcuda.so.1");
void cuda_driver_unload(CudaDriver& d);

// VLM_CUDA_MAX: "0" (white space around it ignored) switches the mode off.
bool cuda_max_switch_allows(std::optional<std::string_view> value);
// The process's switch, read once.
bool cuda_max_switch_on();

// The high-quality flag when the chain's files are one of the two lists the mode replaces.
std::optional<bool> cuda_max_applies(const std::vector<std::string>& source_names);

// Per renderer: tried at most once; once disabled, never used again.
struct CudaMaxRoad {
  bool setup_attempted = false;
  bool disabled = false;
  std::optional<CudaDriver> driver;
  CuDevice device = 0;
  CuContext context = nullptr;
};

// What the set-up needs from the outside world, replaceable in tests.
struct CudaMaxEnv {
  std::function<std::optional<CudaDriver>()> load = [] { return cuda_driver_load(); };
  // Builds module, kernels and buffers on the retained context; the error text when it cannot.
  std::function<std::optional<std::string>(CudaDriver&, CuContext, CuDevice)> build_module;
};

// The first applicable call's set-up: checks the weights, loads the driver, finds a device of the
// GL context with compute capability 8.0 and 48 KiB of shared memory, retains its context and
// builds the module. True when the mode is active; otherwise the road is disabled.
bool cuda_max_setup(CudaMaxRoad& road, const CudaMaxEnv& env = {});

// Whether this call may take the CUDA road (chain files, disabled flag, switch); runs the set-up
// on the first applicable call.
bool cuda_max_ready(CudaMaxRoad& road, const std::vector<std::string>& source_names, const CudaMaxEnv& env = {});

}  // namespace velmora_anime::vplayer
