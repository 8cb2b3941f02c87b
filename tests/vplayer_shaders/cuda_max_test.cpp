// The CUDA mode's driver layer and set-up: without libcuda.so.1 (this machine has none) the mode
// is unavailable once and for all; a fake driver table drives the device checks and messages.
#include "vplayer/cuda/cuda_max.hpp"
#include "vplayer/cuda/cuda_mode.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {
namespace vp = velmora_anime::vplayer;

// The two lists pick the variant: this one makes cuda_max_applies return false, kMax makes it
// return true, and both values mean the mode applies.
const std::vector<std::string> kMaxLite = {"Velmora_Max_Lite.glsl"};
const std::vector<std::string> kMax = {"Velmora_Max_Lite.glsl", "Velmora_UL_Restore_FP16_CS.glsl",
                                       "Anime4K_Clamp_Highlights.glsl"};

// The result has three states, so a caller must test for a value before reading the bool: false
// still selects the mode, and only nullopt, as for an empty list, means it does not apply.
TEST(CudaMax, Applicability) {
  EXPECT_EQ(vp::cuda_max_applies(kMaxLite), false);
  EXPECT_EQ(vp::cuda_max_applies(kMax), true);
  EXPECT_EQ(vp::cuda_max_applies({"Velmora_UL_Restore_FP16_CS.glsl", "Velmora_Max_Lite.glsl"}), std::nullopt);
  EXPECT_EQ(vp::cuda_max_applies({}), std::nullopt);
  EXPECT_EQ(vp::cuda_driver_entry_points().size(), 32u);
}

TEST(CudaMax, WithoutTheDriverTheModeIsUnavailableOnce) {
  // The probe handle is closed at once; it only decides whether the expectations below can hold on
  // this machine.
  if (void* real = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    ::dlclose(real);
    GTEST_SKIP() << "this machine has a CUDA driver";
  }
  EXPECT_FALSE(vp::cuda_driver_load());
  // A library that loads but lacks the entry points is refused as well.
  EXPECT_FALSE(vp::cuda_driver_load("libc.so.6"));

  // Capture starts after the direct load calls above, so the count at the end covers only what the
  // two cuda_max_ready calls log.
  test_support::LogCapture log(rt::log::Level::info);
  int loads = 0;
  vp::CudaMaxEnv env;
  env.load = [&loads] {
    ++loads;
    return vp::cuda_driver_load();
  };
  vp::CudaMaxRoad road;
  EXPECT_FALSE(vp::cuda_max_ready(road, kMax, env));
  // A different preset on the same road must not reach the loader again: the first failure is kept
  // in the road, so loads stays at 1 and the message appears once.
  EXPECT_FALSE(vp::cuda_max_ready(road, kMaxLite, env));
  EXPECT_TRUE(road.setup_attempted);
  EXPECT_TRUE(road.disabled);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(log.count("cuda_max: unavailable on this GPU/driver, using GL shaders"), 1u);
}

// A driver whose answers a test sets.
struct Fake {
  // The driver lambdas capture nothing and read their answers from these statics, which keep their
  // values between cases, so each case has to set them all again.
  static inline int init = 0, gl_result = 0, major = 8, smem = 98304, retained = 0, released = 0;
  static inline unsigned count = 1;
  static vp::CudaDriver driver() {
    vp::CudaDriver d;
    d.cuInit = [](unsigned) { return init; };
    d.cuDeviceGet = [](vp::CuDevice* dev, int) { return *dev = 0, 0; };
    // Every attribute other than the compute major version is answered with the shared memory
    // size.
    d.cuDeviceGetAttribute = [](int* v, int attr, vp::CuDevice) {
      *v = attr == vp::kCuDeviceAttrComputeMajor ? major : smem;
      return 0;
    };
    // Device 3 is written even when the count is 0 or the call fails, so set-up must judge by the
    // result and count. It differs from cuDeviceGet's 0, which shows later which device was taken.
    d.cuGLGetDevices_v2 = [](unsigned* n, vp::CuDevice* devs, unsigned, unsigned) {
      *n = count;
      devs[0] = 3;
      return gl_result;
    };
    d.cuDevicePrimaryCtxRetain = [](vp::CuContext* c, vp::CuDevice) {
      ++retained;
      *c = reinterpret_cast<vp::CuContext>(0x10);
      return 0;
    };
    d.cuDevicePrimaryCtxRelease_v2 = [](vp::CuDevice) { return ++released, 0; };
    return d;
  }
};

TEST(CudaMax, DeviceChecksAndMessages) {
  // The shared memory cases bracket the limit: 32768 is refused and 49152 accepted. Major 7 is
  // refused even with 98304 bytes.
  struct Case {
    const char* name;
    int init, gl_result;
    unsigned count;
    int major, smem;
    bool module_ok;
    bool active;
    const char* message;
  } cases[] = {
      {"cuInit fails", 100, 0, 1, 8, 98304, true, false, nullptr},
      {"no GL device", 0, 0, 0, 8, 98304, true, false,
       "cuda_max: no CUDA device attached to active OpenGL context (err=0, count=0)"},
      {"GL query fails", 0, 999, 1, 8, 98304, true, false,
       "cuda_max: no CUDA device attached to active OpenGL context (err=999, count=1)"},
      {"SM 7.5", 0, 0, 1, 7, 98304, true, false, "cuda_max: GPU SM 7.x (max_smem=98304) < SM 8.0 requirement"},
      {"too little shared memory", 0, 0, 1, 8, 32768, true, false,
       "cuda_max: GPU SM 8.x (max_smem=32768) < SM 8.0 requirement"},
      {"module fails", 0, 0, 1, 8, 98304, false, false, "cuda_max init failed: no kernels"},
      {"all good", 0, 0, 1, 9, 49152, true, true, "cuda_max: SM 8.0+ Tensor Core Mode Max / Max Lite enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake::init = c.init;
    Fake::gl_result = c.gl_result;
    Fake::count = c.count;
    Fake::major = c.major;
    Fake::smem = c.smem;
    Fake::retained = Fake::released = 0;
    vp::CudaMaxEnv env;
    env.load = [] { return std::optional(Fake::driver()); };
    // An empty optional means the module was built; a string is the error text that ends up after
    // "cuda_max init failed: ".
    env.build_module = [&c](vp::CudaMaxRoad&, const vp::CudaWeights&) {
      return c.module_ok ? std::nullopt : std::optional<std::string>("no kernels");
    };
    test_support::LogCapture log(rt::log::Level::info);
    vp::CudaMaxRoad road;
    EXPECT_EQ(vp::cuda_max_setup(road, env), c.active);
    EXPECT_EQ(road.disabled, !c.active);
    EXPECT_EQ(road.driver.has_value(), c.active);
    if (c.message) {
      EXPECT_EQ(log.count(c.message), 1u) << log.text();
    }
    EXPECT_EQ(log.count("unavailable on this GPU/driver"), c.active ? 0u : 1u);
    // A failure this late comes after the device checks, so any primary context retained by then
    // must be given back.
    if (!c.module_ok) {
      EXPECT_EQ(Fake::released, Fake::retained);
    }
    if (c.active) {
      EXPECT_EQ(road.device, 3);
    }
    // Tried once: a second applicable call does not try again.
    EXPECT_EQ(vp::cuda_max_ready(road, kMax, env), c.active);
    EXPECT_LE(Fake::retained, 1);
  }
}

}  // namespace
