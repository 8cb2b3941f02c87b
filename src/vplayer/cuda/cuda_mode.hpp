#pragma once
// The CUDA mode's host side: the module, kernels, stream, events and weight buffers made once on
// the device's primary context, the per-size frame buffers, and one frame's kernel launches, all
// through the driver table (a fake one in tests).

#include "vplayer/cuda/cuda_max.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velmora_anime::vplayer {

// The thirteen tensor sets the kernels read, packed as the kernels expect them.
struct CudaWeights {
  std::vector<uint16_t> head_weights;  // 48 x 112 halves, fragment order
  std::vector<uint16_t> head_offsets;  // 108
  std::vector<float> head_biases, head_slopes;
  std::vector<uint16_t> middle_weights;  // 8 Winograd-packed layers, one after the other
  std::vector<float> middle_biases, middle_slopes;
  std::vector<uint16_t> tail_weights;
  std::vector<float> tail_biases;
  std::vector<uint16_t> ul_weights;  // 8 Winograd-packed layers
  std::vector<uint16_t> ul_biases;   // 8 x 12 halves
  std::vector<float> ul_tail_weights, ul_tail_biases;
};

// The tensors from the weights blob (48 channels, 8 middle layers) and the UL restore shader's
// nine blocks of literals; none when either has another shape.
std::optional<CudaWeights> cuda_prepare_weights(std::span<const uint8_t> blob, std::string_view ul_text);

enum class CudaWeightSet : uint8_t {
  head_weights, head_offsets, head_biases, head_slopes, middle_weights, middle_biases, middle_slopes,
  tail_weights, tail_biases, ul_weights, ul_biases, ul_tail_weights, ul_tail_biases
};
inline constexpr size_t kCudaWeightSets = 13;

struct CudaTimingSlot {
  CuEvent start = nullptr, end = nullptr;
  CuSurfObject src = 0, dst = 0;
  bool pending = false;
};

// The buffers of one source size; the high-quality ones appear with the first frame that asks.
struct CudaFrameState {
  int32_t width = 0, height = 0;
  CuDevicePtr previous = 0, dirty = 0, active = 0;
  std::array<CuDevicePtr, 9> maps{};  // head output, then the eight middle layers
  bool hq = false;
  CuDevicePtr dirty16 = 0, act2 = 0, act3 = 0, restored = 0, derippled = 0, ul_restored = 0;
  std::array<CuDevicePtr, 7> ul{};  // U0 … U6
};

// The grids of a W x H source: half size, even pitch, 32-pixel tiles and 16-pixel tiles.
struct CudaGrid {
  uint32_t w2 = 0, h2 = 0, pitch = 0, gw = 0, gh = 0, qw = 0, qh = 0;
};
CudaGrid cuda_grid(int32_t width, int32_t height);

struct CudaMax {
  CudaDriver* driver = nullptr;
  CuContext context = nullptr;
  CuDevice device = 0;
  CuModule module = nullptr;
  std::vector<CuFunction> kernels;  // as cuda_kernels() lists them
  CuStream stream = nullptr;
  std::array<CuDevicePtr, kCudaWeightSets> weights{};
  std::array<CudaTimingSlot, 3> slots{};
  int next_slot = 0;
  bool reset_next = false, last_hq = false;
  std::optional<CudaFrameState> frame;
  // The GL textures registered with the driver.
  bool registered = false;
  unsigned src_name = 0, dst_name = 0;
  CuGraphicsResource src_res = nullptr, dst_res = nullptr;

  CuFunction kernel(std::string_view name) const;
};

// Module, kernels, stream, weights and events on the pushed primary context; on failure every
// device allocation made so far is freed and the error says what failed.
std::variant<CudaMax, std::string> cuda_ptx_source(CudaDriver& d, CuContext ctx, CuDevice dev, const CudaWeights& w);

// Buffers of the frame state for the size (and the high-quality ones when asked), filled with
// zeros; what was allocated before a failure is freed again.
std::optional<std::string> cuda_frame_alloc(CudaMax& m, int32_t width, int32_t height);
std::optional<std::string> cuda_frame_alloc_hq(CudaMax& m);
void cuda_frame_free(CudaMax& m);

// One frame's kernels on the mode's stream, reading the source surface and writing the
// destination surface; the first failing launch names its kernel and ends the sequence.
std::optional<std::string> cuda_launch_kernels(CudaMax& m, CuSurfObject src, CuSurfObject dst, bool hq, bool reset);

struct CudaFrameTime {
  bool measured = false;
  float ms = 0;  // of the frame that used this timing slot three calls earlier
};

// One frame: buffers for the size, the two RGBA16F textures registered (again when they or the
// request say so), the source read and the destination written by the kernels on the mode's
// stream, timed by a ring of three event pairs that is polled, never waited for.
std::variant<CudaFrameTime, std::string> cuda_register_textures(CudaMax& m, unsigned src_tex, unsigned dst_tex,
                                                                int32_t width, int32_t height, bool hq,
                                                                bool reregister);

// Waits for the stream, drops the surfaces of every slot, unregisters both textures and frees the
// frame state; the next frame starts afresh.
void cuda_release_frame_state(CudaMax& m);

// Waits for the stream, then frees module, stream, events, weights and frame state, and releases
// the primary context.
void cuda_max_teardown(CudaMax& m);

}  // namespace velmora_anime::vplayer
