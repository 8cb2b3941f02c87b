/*
 * Prepares the CUDA path of the player and decides when it is used. Weights come from a binary
 * blob and from mat4 and vec4 literals in shader text, and are reordered into the layouts the
 * kernels read. The driver library is opened at run time and its functions are looked up by name.
 * Setup chains these steps, keeps driver, context, device and state in one CudaMaxRoad, and undoes
 * the driver and context steps when a later one fails. The readiness check starts setup on first
 * use; after a failure the road stays disabled and the caller is told no.
 */
#include "vplayer/cuda/cuda_max.hpp"

#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/cuda/cuda_pack.hpp"

#include "platform/env_switches.hpp"

#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <type_traits>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kCudaMaxLogImp = "velmora_anime::vplayer::cuda_max::imp";
constexpr std::string_view kCudaMaxLogRender = "velmora_anime::vplayer::render";

// The whole trimmed text must be one number, so "1.5" passes while "1.5f" or "1.5 2" yields
// nothing. The copy gives strtof the terminating zero that a string_view lacks.
std::optional<float> parse_float(std::string_view s) {
  s = rt::text::trim(s);
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  const float v = std::strtof(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<float>> float_list(std::string_view s) {
  std::vector<float> out;
  for (const std::string_view piece : rt::text::split(s, ',')) {
    auto v = parse_float(piece);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Every "mat4(...)" literal of a text, 16 numbers each; none when any is malformed.
std::optional<std::vector<std::vector<float>>> glsl_weight_lists(std::string_view text) {
  std::vector<std::vector<float>> out;
  // The first ")" ends a literal, so an argument with its own parentheses is cut short and the
  // whole result fails.
  for (size_t at = text.find("mat4("); at != std::string_view::npos; at = text.find("mat4(", at + 5)) {
    size_t close = text.find(')', at);
    if (close == std::string_view::npos) return std::nullopt;
    auto list = float_list(text.substr(at + 5, close - at - 5));
    if (!list || list->size() != 16) return std::nullopt;
    out.push_back(std::move(*list));
  }
  return out;
}

// The three bias vectors of a layer block ("= vec4(...);" lines).
std::optional<std::vector<std::vector<float>>> glsl_bias_lists(std::string_view text) {
  std::vector<std::vector<float>> out;
  for (const std::string_view line : rt::text::split(text, '\n')) {
    size_t v = line.find("= vec4(");
    if (v == std::string_view::npos) continue;
    size_t end = line.find(");", v);
    if (end == std::string_view::npos) return std::nullopt;
    auto list = float_list(line.substr(v + 7, end - v - 7));
    // A fourth matching line is an error, as is a vector without exactly four numbers; too few
    // lines are caught after the loop.
    if (!list || list->size() != 4 || out.size() == 3) return std::nullopt;
    out.push_back(std::move(*list));
  }
  if (out.size() != 3) return std::nullopt;
  return out;
}

// The 16 numbers of a mat4 literal, column i and row j at i·4 + j.
float literal_at(const std::vector<float>& lit, size_t column, size_t row) { return lit[column * 4 + row]; }

}  // namespace

// Gives all tables or nothing: a wrong network shape, value count, block count or literal count
// ends it early, so a caller never sees partly filled weights.
std::optional<CudaWeights> cuda_prepare_weights(std::span<const uint8_t> blob, std::string_view ul_text) {
  auto shape = stunet_parse_weights(blob);
  if (!shape || *shape != std::pair(48u, 8u)) return std::nullopt;
  auto net = stunet_decode(blob);
  if (!net || net->values.size() != 177132) return std::nullopt;
  CudaWeights w;
  // Head: column 36·ky + 18·dy + 6·kx + 3·dx + c holds input channel 4c + 2dy + dx at tap (ky, kx).
  std::vector<uint16_t> head(48 * 112, 0);
  // The highest column is 72 + 18 + 12 + 3 + 2 = 107, so columns 108 to 111 stay zero and pad the
  // row to 112, a multiple of 16. For example ky = 1, dy = 0, kx = 2, dx = 1, c = 0 gives column
  // 51, which holds input channel 1 at tap (1, 2).
  for (uint32_t o = 0; o < 48; ++o)
    for (uint32_t ky = 0; ky < 3; ++ky)
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t kx = 0; kx < 3; ++kx)
          for (uint32_t dx = 0; dx < 2; ++dx)
            for (uint32_t c = 0; c < 3; ++c)
              head[o * 112 + 36 * ky + 18 * dy + 6 * kx + 3 * dx + c] = f32_to_half(net->head.w(o, 4 * c + 2 * dy + dx, ky, kx));
  w.head_weights = cuda_mma_fragment_order(head, 48, 112);
  // Entry k is the element offset for head column k: k / 3 skips one element after each three
  // channels, and each group of 18 columns starts 144 elements after the last. So k = 19 gives 19
  // + 6 + 120 = 145, and the largest, k = 107, gives 742, well within 16 bits.
  for (uint16_t k = 0; k < 108; ++k) w.head_offsets.push_back(uint16_t(k + k / 3 + 120 * (k / 18)));
  w.head_biases.assign(net->head.biases.begin(), net->head.biases.end());
  w.head_slopes.assign(net->head_slopes.begin(), net->head_slopes.end());
  for (uint32_t l = 0; l < 8; ++l) {
    // Layers are appended in order with equal shapes, so each one starts at its index times the
    // size of one packed layer.
    const auto packed = cuda_pack_winograd(net->middle[l].weights, 48, 48, 48);
    w.middle_weights.insert(w.middle_weights.end(), packed.begin(), packed.end());
    w.middle_biases.insert(w.middle_biases.end(), net->middle[l].biases.begin(), net->middle[l].biases.end());
    w.middle_slopes.insert(w.middle_slopes.end(), net->middle_slopes[l].begin(), net->middle_slopes[l].end());
  }
  w.tail_weights = cuda_pack_winograd(net->tail.weights, 12, 16, 48);
  w.tail_biases.assign(net->tail.biases.begin(), net->tail.biases.end());

  std::vector<std::string_view> blocks;
  // Cuts the text into blocks that each begin at their marker; whatever precedes the first marker
  // is dropped, and the last block runs to the end of the text.
  for (size_t at = ul_text.find("//!DESC "); at != std::string_view::npos;) {
    const size_t next = ul_text.find("//!DESC ", at + 1);
    blocks.push_back(ul_text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    at = next;
  }
  // Eight convolution layers and the tail are needed; blocks after the ninth are ignored.
  if (blocks.size() < 9) return std::nullopt;
  for (size_t b = 0; b < 8; ++b) {
    auto lits = glsl_weight_lists(blocks[b]);
    auto biases = glsl_bias_lists(blocks[b]);
    const size_t inputs = b == 0 ? 16 : 32;
    // The counts follow from the loops below: 9 taps x 3 output groups = 27 for the first layer,
    // and 9 taps x 3 output groups x 3 input groups x 2 halves = 162 for the others.
    if (!biases || !lits || lits->size() != (b == 0 ? 27u : 162u)) return std::nullopt;
    // Zero filling matters, because not all inputs get a weight: the first layer sets inputs 0 to
    // 2 of 16, the others 0 to 11 and 16 to 27 of 32.
    std::vector<float> t(12 * inputs * 9, 0.0f);
    auto at = [&t, inputs](size_t o, size_t i, size_t ky, size_t kx) -> float& { return t[((o * inputs + i) * 3 + ky) * 3 + kx]; };
    for (size_t kx = 0; kx < 3; ++kx)
      for (size_t ky = 0; ky < 3; ++ky)
        for (size_t g = 0; g < 3; ++g) {
          if (b == 0) {
            // Literals run with kx as the slowest index, then ky, then the output group: kx = 1,
            // ky = 2, g = 1 is literal 16. Each column of a literal is one input and each row one
            // output; the fourth column is not used here.
            const auto& lit = (*lits)[(3 * kx + ky) * 3 + g];
            for (size_t i = 0; i < 3; ++i)
              for (size_t j = 0; j < 4; ++j) at(4 * g + j, i, ky, kx) = literal_at(lit, i, j);
            continue;
          }
          for (size_t c = 0; c < 3; ++c) {
            // Literals come in twos: the even one fills inputs from 0, the odd one the same
            // channels from 16. The kernel feeds max(v, 0) to the first sixteen inputs and max(-v,
            // 0) to the second. The last pair is ((8 x 3 + 2) x 3 + 2) = 80, so literals 160 and
            // 161.
            const size_t pair = ((3 * kx + ky) * 3 + c) * 3 + g;
            for (size_t i = 0; i < 4; ++i)
              for (size_t j = 0; j < 4; ++j) {
                at(4 * g + j, 4 * c + i, ky, kx) = literal_at((*lits)[2 * pair], i, j);
                at(4 * g + j, 16 + 4 * c + i, ky, kx) = literal_at((*lits)[2 * pair + 1], i, j);
              }
          }
        }
    // The first layer has 16 inputs and the rest 32, so the layers in this table do not all have
    // the same size.
    const auto packed = cuda_pack_winograd(t, 12, 16, inputs);
    w.ul_weights.insert(w.ul_weights.end(), packed.begin(), packed.end());
    std::array<float, 12> bias{};
    for (size_t v = 0; v < 3; ++v)
      for (size_t k = 0; k < 4; ++k) bias[v * 4 + k] = (*biases)[v][k];
    const auto half = pack_half12(bias);
    w.ul_biases.insert(w.ul_biases.end(), half.begin(), half.end());
  }
  auto tail = glsl_weight_lists(blocks[8]);
  if (!tail || tail->size() != 30) return std::nullopt;
  w.ul_tail_weights.assign(360, 0.0f);
  // Layout is one run of 120 inputs per output channel: literal n = 2, column i = 1, row j = 1
  // lands at 120 + 8 + 1 = 129. The fourth row of each literal is dropped.
  for (size_t n = 0; n < 30; ++n)
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 3; ++j) w.ul_tail_weights[120 * j + 4 * n + i] = literal_at((*tail)[n], i, j);
  const size_t acc = blocks[8].find("result += vec4(");
  if (acc == std::string_view::npos) return std::nullopt;
  std::string_view rest = blocks[8].substr(acc + 15);
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  w.ul_tail_biases.assign(3, 0.0f);
  const std::vector<std::string_view> biases = rt::text::split(rest.substr(0, close), ',', 4);
  // Just the first three components are kept, one for each output channel.
  for (size_t i = 0; i < 3 && i < biases.size(); ++i) {
    auto v = parse_float(biases[i]);
    if (!v) return std::nullopt;
    w.ul_tail_biases[i] = *v;
  }
  return w;
}

// The order is a contract with cuda_driver_load, which assigns symbols by position. The names are
// the exported ones, including the _v2 suffix that the CUDA headers normally add through macros.
const std::vector<std::string_view>& cuda_driver_entry_points() {
  static const std::vector<std::string_view> names = {
      "cuInit", "cuDeviceGet", "cuDeviceGetAttribute", "cuGLGetDevices_v2", "cuDevicePrimaryCtxRetain",
      "cuDevicePrimaryCtxRelease_v2", "cuCtxPushCurrent_v2", "cuCtxPopCurrent_v2", "cuModuleLoadDataEx",
      "cuModuleUnload", "cuModuleGetFunction", "cuMemAlloc_v2", "cuMemFree_v2", "cuMemsetD8_v2", "cuMemcpyHtoD_v2",
      "cuMemcpyDtoH_v2", "cuStreamCreate", "cuStreamDestroy_v2", "cuStreamSynchronize", "cuEventCreate",
      "cuEventDestroy_v2", "cuEventRecord", "cuEventQuery", "cuEventElapsedTime", "cuLaunchKernel",
      "cuGraphicsGLRegisterImage", "cuGraphicsUnregisterResource", "cuGraphicsMapResources",
      "cuGraphicsUnmapResources", "cuGraphicsSubResourceGetMappedArray", "cuSurfObjectCreate", "cuSurfObjectDestroy"};
  return names;
}

// Succeeds only when every entry point resolves; one missing symbol closes the library again, so
// an older driver is refused as a whole.
std::optional<CudaDriver> cuda_driver_load(const char* library) {
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::nullopt;
  CudaDriver d;
  d.library = lib;
  std::vector<void*> found;
  for (std::string_view name : cuda_driver_entry_points()) {
    void* sym = ::dlsym(lib, std::string(name).c_str());
    if (sym == nullptr) {
      ::dlclose(lib);
      return std::nullopt;
    }
    found.push_back(sym);
  }
  // In the order of cuda_driver_entry_points().
  size_t i = 0;
  // Casts the next symbol to whatever type the slot has, so the compiler cannot notice a swapped
  // line. Add or move a call here together with its name in the list.
  auto take = [&found, &i](auto& slot) { slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found[i++]); };
  take(d.cuInit);
  take(d.cuDeviceGet);
  take(d.cuDeviceGetAttribute);
  take(d.cuGLGetDevices_v2);
  take(d.cuDevicePrimaryCtxRetain);
  take(d.cuDevicePrimaryCtxRelease_v2);
  take(d.cuCtxPushCurrent_v2);
  take(d.cuCtxPopCurrent_v2);
  take(d.cuModuleLoadDataEx);
  take(d.cuModuleUnload);
  take(d.cuModuleGetFunction);
  take(d.cuMemAlloc_v2);
  take(d.cuMemFree_v2);
  take(d.cuMemsetD8_v2);
  take(d.cuMemcpyHtoD_v2);
  take(d.cuMemcpyDtoH_v2);
  take(d.cuStreamCreate);
  take(d.cuStreamDestroy_v2);
  take(d.cuStreamSynchronize);
  take(d.cuEventCreate);
  take(d.cuEventDestroy_v2);
  take(d.cuEventRecord);
  take(d.cuEventQuery);
  take(d.cuEventElapsedTime);
  take(d.cuLaunchKernel);
  take(d.cuGraphicsGLRegisterImage);
  take(d.cuGraphicsUnregisterResource);
  take(d.cuGraphicsMapResources);
  take(d.cuGraphicsUnmapResources);
  take(d.cuGraphicsSubResourceGetMappedArray);
  take(d.cuSurfObjectCreate);
  take(d.cuSurfObjectDestroy);
  return d;
}

// The function pointers in d are dead afterwards. Clearing the handle makes a second call do
// nothing.
void cuda_driver_unload(CudaDriver& d) {
  if (d.library != nullptr) ::dlclose(d.library);
  d.library = nullptr;
}

// Three outcomes: false for the Lite shader alone, true for the full chain, and no value when the
// path does not apply. Names and order must match exactly.
std::optional<bool> cuda_max_applies(const std::vector<std::string>& names) {
  if (names == std::vector<std::string>{"Velmora_Max_Lite.glsl"}) return false;
  if (names ==
      std::vector<std::string>{"Velmora_Max_Lite.glsl", "Velmora_UL_Restore_FP16_CS.glsl", "Anime4K_Clamp_Highlights.glsl"})
    return true;
  return std::nullopt;
}

// Returns the error text, so an empty optional means success. The driver must be loaded and the
// context retained before the call.
std::optional<std::string> cuda_build_module(CudaMaxRoad& road, const CudaWeights& weights) {
  auto made = cuda_ptx_source(*road.driver, road.context, road.device, weights);
  if (auto* err = std::get_if<std::string>(&made)) return *err;
  // Dropping the state frees what the driver holds for it.
  road.state = std::shared_ptr<CudaMax>(new CudaMax(std::get<CudaMax>(std::move(made))), [](CudaMax* m) {
    cuda_max_teardown(*m);
    delete m;
  });
  // This points into the optional inside road, so the driver must not be reset, nor the road
  // moved, while the state is in use.
  road.state->driver = &*road.driver;
  return std::nullopt;
}

bool cuda_max_setup(CudaMaxRoad& road, const CudaMaxEnv& env) {
  // Set before the work starts, so a failed attempt is not repeated by cuda_max_ready.
  road.setup_attempted = true;
  auto attempt = [&]() -> bool {
    const std::optional<std::string> ul_text = embedded_shader_file("Velmora_UL_Restore_CS.glsl");
    if (!ul_text) {
      rt::log::error(kCudaMaxLogRender, "internal invariant failed: embedded Velmora_UL_Restore_CS.glsl");
      std::abort();
    }
    // Weights are checked before the driver is opened, so a failure here has nothing to unload.
    const std::optional<CudaWeights> weights = cuda_prepare_weights(embedded_weights_blob(), *ul_text);
    if (!weights) return false;
    road.driver = env.load ? env.load() : std::nullopt;
    if (!road.driver) return false;
    CudaDriver& d = *road.driver;
    // Unloading must precede the reset, because d refers to the object inside road.driver. It
    // returns false so that each exit can use it directly.
    auto give_up = [&] {
      cuda_driver_unload(d);
      road.driver.reset();
      return false;
    };
    if (d.cuInit(0) != 0) return give_up();
    unsigned count = 0;
    CuDevice devices[8] = {};
    // Asks which CUDA devices drive the current OpenGL context, so that context must be current on
    // this thread. The first one reported is used.
    const CuResult gl = d.cuGLGetDevices_v2(&count, devices, 8, kCuGlDeviceListAll);
    if (gl != 0 || count == 0) {
      rt::log::info(kCudaMaxLogImp, "cuda_max: no CUDA device attached to active OpenGL context (err={}, count={})", gl, count);
      return give_up();
    }
    road.device = devices[0];
    int major = 0, smem = 0;
    if (d.cuDeviceGetAttribute(&major, kCuDeviceAttrComputeMajor, road.device) != 0 ||
        d.cuDeviceGetAttribute(&smem, kCuDeviceAttrMaxSharedPerBlock, road.device) != 0)
      return give_up();
    // Requires compute major version 8 and 49152 bytes, that is 48 KiB, of shared memory per
    // block.
    if (major < 8 || smem < 49152) {
      rt::log::info(kCudaMaxLogImp, "cuda_max: GPU SM {}.x (max_smem={}) < SM 8.0 requirement", major, smem);
      return give_up();
    }
    if (d.cuDevicePrimaryCtxRetain(&road.context, road.device) != 0 || road.context == nullptr) return give_up();
    std::optional<std::string> err = env.build_module(road, *weights);
    if (err) {
      rt::log::warn(kCudaMaxLogImp, "cuda_max init failed: {}", *err);
      // The context is released while the library is still open, since give_up closes it and the
      // release call lives there.
      d.cuDevicePrimaryCtxRelease_v2(road.device);
      road.context = nullptr;
      return give_up();
    }
    return true;
  };
  if (attempt()) {
    rt::log::info(kCudaMaxLogRender, "cuda_max: SM 8.0+ Tensor Core Mode Max / Max Lite enabled");
    return true;
  }
  rt::log::info(kCudaMaxLogRender, "cuda_max: unavailable on this GPU/driver, using GL shaders");
  road.disabled = true;
  return false;
}

bool cuda_max_ready(CudaMaxRoad& road, const std::vector<std::string>& source_names, const CudaMaxEnv& env) {
  // Tests whether an answer exists, not its value, so the Lite case, which holds false, passes
  // too. The switches come before setup, so a disabled path never opens the driver.
  if (!cuda_max_applies(source_names) || road.disabled || cuda_max_disabled()) return false;
  if (!road.setup_attempted) return cuda_max_setup(road, env);
  return road.driver.has_value();
}

}  // namespace velmora_anime::vplayer
