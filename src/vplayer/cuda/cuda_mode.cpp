/*
 * Runs a fixed sequence of GPU kernels from one GL texture into another and keeps the device
 * objects this takes. cuda_ptx_source builds the long-lived CudaMax; cuda_register_textures then
 * drives a frame: it sizes the buffers, registers and maps the textures, has map_surfaces wrap
 * them and queue the kernels, and unmaps them. The queued work can outlive the call, so the
 * surfaces normally stay with a timing slot until its end event has passed. Before frame buffers
 * or registered textures are replaced, the stream is waited for. cuda_max_teardown comes last,
 * since it also releases the primary context the other calls push.
 */
#include "vplayer/cuda/cuda_mode.hpp"

#include "vplayer/cuda/cuda_kernels.hpp"
#include "vplayer/cuda/cuda_pack.hpp"

#include "platform/env_switches.hpp"

#include <rt/log.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstring>

namespace velmora_anime::vplayer {
namespace {

// JIT option keys of the driver: register cap, error log buffer and its size.
constexpr int kJitMaxRegisters = 0;
constexpr int kJitErrorLogBuffer = 5;
constexpr int kJitErrorLogBufferSize = 6;
constexpr size_t kJitLogBytes = 16384;
constexpr unsigned kStreamNonBlocking = 1;
constexpr unsigned kGlTexture2d = 0x0DE1;
constexpr unsigned kRegisterSurfaceLoadStore = 4;
constexpr CuResult kNotReady = 600;
constexpr std::string_view kCudaModeLogImp = "velmora_anime::vplayer::cuda_max::imp";

// Byte strides from one packed layer to the next inside a weight buffer: 73728 for a middle layer,
// 8192 for the first UL layer and 16384 for each later one. They must match the packing of
// CudaWeights, or the launches would point into the wrong layer.
constexpr size_t kMiddleLayerBytes = 16 * 48 * 48 * 2;
constexpr size_t kUlFirstLayerBytes = 16 * 16 * 16 * 2;
constexpr size_t kUlLayerBytes = 16 * 16 * 32 * 2;

// Division rounded up, so a partly filled tile still counts: up(540, 16) is 34. `d` must not be
// zero, and n + d - 1 must fit in 32 bits.
uint32_t up(uint32_t n, uint32_t d) { return (n + d - 1) / d; }

// The context stays pushed while the object lives.
class PushedContext {
 public:
  PushedContext(CudaDriver& d, CuContext c) : d_(d), result_(d.cuCtxPushCurrent_v2(c)) {}
  ~PushedContext() {
    // Pops only after a successful push; otherwise this would take a context off the stack that
    // someone else put there.
    if (result_ == 0) {
      CuContext popped = nullptr;
      d_.cuCtxPopCurrent_v2(&popped);
    }
  }
  PushedContext(const PushedContext&) = delete;
  PushedContext& operator=(const PushedContext&) = delete;
  CuResult result() const { return result_; }

 private:
  CudaDriver& d_;
  CuResult result_;
};

// The pair points into the vector's own storage, so the vector must stay alive and unchanged until
// the upload has read it.
template <typename T>
std::pair<const void*, size_t> bytes_of(const std::vector<T>& v) {
  return {v.data(), v.size() * sizeof(T)};
}

// The order must be that of CudaWeightSet: the upload stores by position here, and
// cuda_launch_kernels looks the buffers up by the enum's value.
std::array<std::pair<const void*, size_t>, kCudaWeightSets> weight_sets(const CudaWeights& w) {
  return {bytes_of(w.head_weights),   bytes_of(w.head_offsets),    bytes_of(w.head_biases),
          bytes_of(w.head_slopes),    bytes_of(w.middle_weights),  bytes_of(w.middle_biases),
          bytes_of(w.middle_slopes),  bytes_of(w.tail_weights),    bytes_of(w.tail_biases),
          bytes_of(w.ul_weights),     bytes_of(w.ul_biases),       bytes_of(w.ul_tail_weights),
          bytes_of(w.ul_tail_biases)};
}

// Frees every buffer in the list and empties it.
void free_all(CudaDriver& d, std::vector<CuDevicePtr*> buffers) {
  for (CuDevicePtr* b : buffers) {
    // Zero marks a buffer that was not allocated, which lets a half-filled list, or one freed
    // before, go through here without a double free.
    if (*b != 0) d.cuMemFree_v2(*b);
    *b = 0;
  }
}

// The pointers lead into `s`, so it must not move while the list is in use. The order is matched
// by position with the sizes in cuda_frame_alloc: three buffers, then the nine maps.
std::vector<CuDevicePtr*> base_buffers(CudaFrameState& s) {
  std::vector<CuDevicePtr*> out{&s.previous, &s.dirty, &s.active};
  for (CuDevicePtr& m : s.maps) out.push_back(&m);
  return out;
}

// Matched by position with the sizes in cuda_frame_alloc_hq: three tile maps, three images, then
// the seven U buffers.
std::vector<CuDevicePtr*> hq_buffers(CudaFrameState& s) {
  std::vector<CuDevicePtr*> out{&s.dirty16, &s.act2, &s.act3, &s.restored, &s.derippled, &s.ul_restored};
  for (CuDevicePtr& m : s.ul) out.push_back(&m);
  return out;
}

// Allocates and zeroes each buffer of the list with its size; frees them all on a failure.
std::optional<std::string> alloc_zeroed(CudaDriver& d, const std::vector<CuDevicePtr*>& buffers,
                                        const std::vector<size_t>& sizes, std::string_view what) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (CuResult r = d.cuMemAlloc_v2(buffers[i], sizes[i]); r != 0) {
      *buffers[i] = 0;
      // Buffers after the failed one still hold zero, so passing the whole list frees just those
      // already made.
      free_all(d, buffers);
      return cuda_error_text(r, fmt::format("cuMemAlloc({})", what));
    }
    if (CuResult r = d.cuMemsetD8_v2(*buffers[i], 0, sizes[i]); r != 0) {
      free_all(d, buffers);
      return what == "hq" ? fmt::format("cuMemsetD8(hq) failed ({})", r) : fmt::format("cuMemsetD8 failed ({})", r);
    }
  }
  return std::nullopt;
}

// One launch: pointer parameters as 64-bit values, sizes as 32-bit ones.
struct Launch {
  std::string_view kernel;
  // gx and gy count blocks, `block` is the threads in one block, and `shared` is the bytes of
  // shared memory asked for per block. The largest request in this sequence is 47872 bytes, within
  // the 48 KiB (49152 bytes) the set-up asks of a device.
  uint32_t gx = 1, gy = 1, block = 256, shared = 0;
  std::vector<uint64_t> args;
  std::string_view error_name = {};
};

// Call this once the GPU has finished with the surfaces. The slot's two events stay, as the next
// frame in this slot records them again.
void drop_surfaces(CudaDriver& d, CudaTimingSlot& s) {
  if (s.src != 0) d.cuSurfObjectDestroy(s.src);
  if (s.dst != 0) d.cuSurfObjectDestroy(s.dst);
  s.src = s.dst = 0;
  s.pending = false;
}

// Copes with one or both resources being null, so it also cleans up after a registration that
// failed halfway. Surfaces made over these textures have to be destroyed first.
void unregister(CudaMax& m) {
  CudaDriver& d = *m.driver;
  if (m.src_res != nullptr) d.cuGraphicsUnregisterResource(m.src_res);
  if (m.dst_res != nullptr) d.cuGraphicsUnregisterResource(m.dst_res);
  m.src_res = m.dst_res = nullptr;
  m.registered = false;
  m.src_name = m.dst_name = 0;
}

struct Surfaces {
  CuSurfObject src = 0, dst = 0;
};

// Surfaces over the mapped textures and the frame's kernels between the slot's events.
std::variant<Surfaces, std::string> map_surfaces(CudaMax& m, CudaTimingSlot* timed, bool hq, bool reset) {
  CudaDriver& d = *m.driver;
  CuArray src_array = nullptr, dst_array = nullptr;
  if (CuResult r = d.cuGraphicsSubResourceGetMappedArray(&src_array, m.src_res, 0, 0); r != 0)
    return cuda_error_text(r, "getMappedArray(src)");
  if (CuResult r = d.cuGraphicsSubResourceGetMappedArray(&dst_array, m.dst_res, 0, 0); r != 0)
    return cuda_error_text(r, "getMappedArray(dst)");
  Surfaces s;
  CuResourceDesc desc;
  desc.res.array = src_array;
  if (CuResult r = d.cuSurfObjectCreate(&s.src, &desc); r != 0) return cuda_error_text(r, "cuSurfObjectCreate(src)");
  desc.res.array = dst_array;
  if (CuResult r = d.cuSurfObjectCreate(&s.dst, &desc); r != 0) {
    d.cuSurfObjectDestroy(s.src);
    return cuda_error_text(r, "cuSurfObjectCreate(dst)");
  }
  if (timed != nullptr) d.cuEventRecord(timed->start, m.stream);
  if (auto err = cuda_launch_kernels(m, s.src, s.dst, hq, reset)) {
    // Kernels launched before the failing one may still be using the surfaces, so the stream has
    // to drain before they are destroyed.
    d.cuStreamSynchronize(m.stream);
    d.cuSurfObjectDestroy(s.src);
    d.cuSurfObjectDestroy(s.dst);
    return *err;
  }
  if (timed != nullptr) d.cuEventRecord(timed->end, m.stream);
  return s;
}

}  // namespace

// For 1920 x 1080 this gives w2 = 960, h2 = 540, pitch = 1920, gw = 60, gh = 34, qw = 120 and qh =
// 68. An odd width of 853 gets pitch 854 and w2 = 427. Allocation and launches both take their
// sizes from here, which keeps them in agreement.
CudaGrid cuda_grid(int32_t width, int32_t height) {
  CudaGrid g;
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  g.w2 = up(w, 2);
  g.h2 = up(h, 2);
  g.pitch = w + (w & 1);
  g.gw = up(g.w2, 16);
  g.gh = up(g.h2, 16);
  g.qw = up(w, 16);
  g.qh = up(h, 16);
  return g;
}

// Pairs the name table with the handles by index. An unknown name, or one whose handle is not
// loaded yet, gives null.
CuFunction CudaMax::kernel(std::string_view name) const {
  const std::vector<CudaKernelInfo>& all = cuda_kernels();
  for (size_t i = 0; i < all.size() && i < kernels.size(); ++i)
    if (all[i].name == name) return kernels[i];
  return nullptr;
}

std::variant<CudaMax, std::string> cuda_ptx_source(CudaDriver& d, CuContext ctx, CuDevice dev, const CudaWeights& w) {
  PushedContext pushed(d, ctx);
  if (pushed.result() != 0) return fmt::format("cuCtxPushCurrent failed ({})", pushed.result());
  const std::string ptx = cuda_ptx_text();
  // The driver receives the text as a C string, so an embedded NUL would silently cut the module
  // short.
  if (const size_t nul = ptx.find('\0'); nul != std::string::npos) return fmt::format("PTX NUL error: {}", nul);

  CudaMax m;
  // The pointer is kept, so the driver table must outlive the returned state and stay at the same
  // address.
  m.driver = &d;
  m.context = ctx;
  m.device = dev;
  std::string log(kJitLogBytes, '\0');
  int keys[] = {kJitMaxRegisters, kJitErrorLogBuffer, kJitErrorLogBufferSize};
  // The driver takes plain numbers directly in the pointer-sized slots: 64 for the register cap
  // and 16384 for the log size. Only the log buffer is passed as a real address.
  void* values[] = {reinterpret_cast<void*>(uintptr_t{64}), log.data(), reinterpret_cast<void*>(kJitLogBytes)};
  if (CuResult r = d.cuModuleLoadDataEx(&m.module, ptx.c_str(), 3, keys, values); r != 0) {
    log.resize(std::strlen(log.c_str()));
    return fmt::format("cuModuleLoadDataEx failed ({}): {}", r, log);
  }
  // Everything made from here on goes again when a later step fails.
  auto undo = [&d, &m] {
    for (CudaTimingSlot& s : m.slots) {
      if (s.start != nullptr) d.cuEventDestroy_v2(s.start);
      if (s.end != nullptr) d.cuEventDestroy_v2(s.end);
    }
    for (CuDevicePtr& p : m.weights)
      if (p != 0) d.cuMemFree_v2(p);
    if (m.stream != nullptr) d.cuStreamDestroy_v2(m.stream);
    d.cuModuleUnload(m.module);
  };
  for (const CudaKernelInfo& k : cuda_kernels()) {
    CuFunction f = nullptr;
    if (CuResult r = d.cuModuleGetFunction(&f, m.module, std::string(k.name).c_str()); r != 0) {
      undo();
      return cuda_error_text(r, k.name);
    }
    // Appended in table order, because CudaMax::kernel finds a handle by its index in that table.
    m.kernels.push_back(f);
  }
  if (CuResult r = d.cuStreamCreate(&m.stream, kStreamNonBlocking); r != 0) {
    m.stream = nullptr;
    undo();
    return cuda_error_text(r, "cuStreamCreate");
  }
  const auto sets = weight_sets(w);
  for (size_t i = 0; i < sets.size(); ++i) {
    const auto [data, size] = sets[i];
    if (CuResult r = d.cuMemAlloc_v2(&m.weights[i], size); r != 0) {
      m.weights[i] = 0;
      undo();
      return fmt::format("cuMemAlloc({}B) failed ({})", size, r);
    }
    if (CuResult r = d.cuMemcpyHtoD_v2(m.weights[i], data, size); r != 0) {
      undo();
      return fmt::format("cuMemcpyHtoD failed ({})", r);
    }
  }
  for (CudaTimingSlot& s : m.slots) {
    CuResult r = d.cuEventCreate(&s.start, 0);
    if (r != 0) s.start = nullptr;
    else if ((r = d.cuEventCreate(&s.end, 0)) != 0) s.end = nullptr;
    if (r != 0) {
      undo();
      return cuda_error_text(r, "cuEventCreate");
    }
  }
  return m;
}

// The context must be current and the stream idle, as the old buffers are freed before the new
// ones are made. After a failure m.frame is empty, so the next frame allocates again.
std::optional<std::string> cuda_frame_alloc(CudaMax& m, int32_t width, int32_t height) {
  CudaDriver& d = *m.driver;
  cuda_frame_free(m);
  const CudaGrid g = cuda_grid(width, height);
  CudaFrameState s;
  s.width = width;
  s.height = height;
  // The first factor is widened to size_t so that large sizes do not wrap at 32 bits. At 1920 x
  // 1080 an image takes 16588800 bytes, at 8 bytes a pixel, and a tile map 2040 bytes.
  const size_t image = size_t(g.pitch) * uint32_t(height) * 8, tiles = size_t(g.gw) * g.gh;
  std::vector<size_t> sizes{image, tiles, tiles};
  // Each map holds 48 half floats, or 96 bytes, per half-size pixel: 960 x 540 x 96 = 49766400
  // bytes, nine times over.
  sizes.insert(sizes.end(), 9, size_t(g.w2) * g.h2 * 96);
  if (auto err = alloc_zeroed(d, base_buffers(s), sizes, "state")) return err;
  m.frame = s;
  return std::nullopt;
}

// Needs m.frame to exist already. On failure the base buffers stay and `hq` remains false, so the
// next high-quality frame tries again.
std::optional<std::string> cuda_frame_alloc_hq(CudaMax& m) {
  CudaFrameState& s = *m.frame;
  const CudaGrid g = cuda_grid(s.width, s.height);
  const size_t tiles = size_t(g.qw) * g.qh, image = size_t(g.pitch) * uint32_t(s.height) * 8;
  std::vector<size_t> sizes{tiles, tiles, tiles, image, image, image};
  // Twelve half floats, or 24 bytes, per full-size pixel, with no padding column for odd widths,
  // unlike the images.
  sizes.insert(sizes.end(), 7, size_t(uint32_t(s.width)) * uint32_t(s.height) * 24);
  if (auto err = alloc_zeroed(*m.driver, hq_buffers(s), sizes, "hq")) return err;
  s.hq = true;
  return std::nullopt;
}

// Does not wait for the stream, so the caller must make sure no kernel still uses the buffers. The
// high-quality list is zero when it was never allocated and is then skipped.
void cuda_frame_free(CudaMax& m) {
  if (!m.frame) return;
  free_all(*m.driver, base_buffers(*m.frame));
  free_all(*m.driver, hq_buffers(*m.frame));
  m.frame.reset();
}

std::optional<std::string> cuda_launch_kernels(CudaMax& m, CuSurfObject src, CuSurfObject dst, bool hq, bool reset) {
  CudaDriver& d = *m.driver;
  const CudaFrameState& s = *m.frame;
  const CudaGrid g = cuda_grid(s.width, s.height);
  const uint64_t W = uint32_t(s.width), H = uint32_t(s.height), P = g.pitch;
  const auto& wt = m.weights;
  auto set = [&wt](CudaWeightSet k) { return wt[static_cast<size_t>(k)]; };
  // The launches go to one stream, which runs them in this order, so a kernel can read what an
  // earlier one wrote without further synchronisation.
  std::vector<Launch> seq;
  seq.push_back({"k_diff_surf", g.gw, g.gh, 256, 0,
                 {src, s.previous, s.dirty, hq ? s.dirty16 : 0, W, H, g.gw, g.qw, g.qh, P, reset ? 1u : 0u}});
  // One thread per tile in blocks of 256: 60 x 34 = 2040 tiles need 8 blocks.
  seq.push_back({"k_dilate", up(g.gw * g.gh, 256), 1, 256, 0, {s.dirty, s.active, g.gw, g.gh}});
  if (hq) seq.push_back({"k_dilate_hq16", up(g.qw * g.qh, 256), 1, 256, 0, {s.dirty16, s.act2, s.act3, g.qw, g.qh}});
  seq.push_back({"k_head_s0", g.gw, g.gh, 512, 19200,
                 {s.maps[0], s.previous, set(CudaWeightSet::head_weights), set(CudaWeightSet::head_offsets),
                  set(CudaWeightSet::head_biases), set(CudaWeightSet::head_slopes), s.active, W, H, g.w2, g.h2, g.gw,
                  P}});
  // Layer i reads maps[i] and writes maps[i + 1], ending in maps[8]. Its weights start i * 73728
  // bytes into the set, and its biases and slopes i * 192 bytes: for i = 3, at 221184 and 576.
  for (size_t i = 0; i < 8; ++i) {
    Launch l{i < 7 ? "k_mid_l1" : "k_mid_l1_skip", g.gw, g.gh, 512, 47872,
             {s.maps[i + 1], s.maps[i], set(CudaWeightSet::middle_weights) + i * kMiddleLayerBytes,
              set(CudaWeightSet::middle_biases) + i * 48 * 4, set(CudaWeightSet::middle_slopes) + i * 48 * 4,
              s.active, g.w2, g.h2, g.gw}};
    // The last layer's kernel takes one more argument, the head output, which is why maps[0] must
    // survive until here.
    if (i == 7) l.args.push_back(s.maps[0]);
    seq.push_back(std::move(l));
  }
  // Without hq this launch writes the destination surface and ends the sequence. With hq it writes
  // a linear buffer that the following kernels refine, and k_reconstruct_4k_surf writes the
  // destination instead.
  seq.push_back({hq ? "k_tail_out_lin" : "k_tail_out_surf", g.gw, g.gh, 512, 47680,
                 {hq ? s.restored : dst, s.maps[8], s.previous, set(CudaWeightSet::tail_weights),
                  set(CudaWeightSet::tail_biases), s.active, W, H, g.w2, g.h2, g.gw, P},
                 hq ? "k_tail_out_hq" : ""});
  if (hq) {
    seq.push_back({"k_deripple_1x", g.qw, g.qh, 256, 5184, {s.derippled, s.restored, s.previous, s.act2, W, H, g.qw, P}});
    // gw columns by qh rows: a block spans two 16-pixel tiles across and one down.
    seq.push_back({"k_ul_l0", g.gw, g.qh, 512, 47456,
                   {s.ul[0], s.derippled, set(CudaWeightSet::ul_weights), set(CudaWeightSet::ul_biases), s.act3, W, H,
                    g.qw, P}});
    // Layer 2 overwrites U0 once layer 1 has read it.
    const std::pair<int, int> moves[] = {{0, 1}, {1, 0}, {0, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
    // U0 and U1 alternate as scratch for the first layers; layers 3 to 7 then fill U2 to U6, the
    // five buffers the tail reads, so none of those may be reused. Layer 3 finds its weights at
    // 8192 + 2 * 16384 = 40960 bytes and its biases at 72. The last argument is W rather than P,
    // as the U buffers have no padding column.
    for (size_t layer = 1; layer <= 7; ++layer) {
      const auto [from, to] = moves[layer - 1];
      seq.push_back({"k_ul_mid", g.gw, g.qh, 512, 47456,
                     {s.ul[size_t(to)], s.ul[size_t(from)],
                      set(CudaWeightSet::ul_weights) + kUlFirstLayerBytes + (layer - 1) * kUlLayerBytes,
                      set(CudaWeightSet::ul_biases) + layer * 24, s.act3, W, H, g.qw, W}});
    }
    seq.push_back({"k_ulr_tail", g.qw, g.qh, 256, 1536,
                   {s.ul_restored, s.derippled, s.previous, s.ul[2], s.ul[3], s.ul[4], s.ul[5], s.ul[6],
                    set(CudaWeightSet::ul_tail_weights), set(CudaWeightSet::ul_tail_biases), s.act2, W, H, g.qw, P}});
    seq.push_back({"k_reconstruct_4k_surf", g.qw, g.qh, 256, 33280, {dst, s.ul_restored, s.previous, s.act3, W, H, g.qw, P}});
  }
  for (Launch& l : seq) {
    // These pointers lead into l.args, which must stay put until the launch returns; the driver
    // copies the values at that point.
    std::vector<void*> params;
    for (uint64_t& a : l.args) params.push_back(&a);  // the driver reads 4 bytes of a size: the low ones here
    const CuResult r = d.cuLaunchKernel(m.kernel(l.kernel), l.gx, l.gy, 1, l.block, 1, 1, l.shared, m.stream,
                                        params.data(), nullptr);
    if (r != 0) return cuda_error_text(r, l.error_name.empty() ? l.kernel : l.error_name);
  }
  return std::nullopt;
}

std::variant<CudaFrameTime, std::string> cuda_register_textures(CudaMax& m, unsigned src_tex, unsigned dst_tex,
                                                                int32_t width, int32_t height, bool hq,
                                                                bool reregister) {
  if (width < 1 || height < 1) return fmt::format("invalid dimensions {}x{}", width, height);
  const auto t0 = std::chrono::steady_clock::now();
  CudaDriver& d = *m.driver;
  PushedContext pushed(d, m.context);
  if (pushed.result() != 0) return fmt::format("cuCtxPushCurrent failed ({})", pushed.result());
  // The flag collects each reason to start afresh: the caller's request, a change of quality, an
  // earlier release, and below that new buffers or textures. It reaches the kernels as the last
  // argument of k_diff_surf.
  bool reset = reregister || hq != m.last_hq || m.reset_next;
  if (!m.frame || m.frame->width != width || m.frame->height != height) {
    d.cuStreamSynchronize(m.stream);
    if (auto err = cuda_frame_alloc(m, width, height)) return *err;
    reset = true;
  }
  if (hq && !m.frame->hq) {
    if (auto err = cuda_frame_alloc_hq(m)) return *err;
    reset = true;
  }
  if (!m.registered || m.src_name != src_tex || m.dst_name != dst_tex) {
    // Surfaces of earlier frames lie over the textures about to be unregistered, so the order is
    // wait, drop the surfaces, then unregister. Timings still pending in the slots are lost.
    d.cuStreamSynchronize(m.stream);
    for (CudaTimingSlot& s : m.slots) drop_surfaces(d, s);
    unregister(m);
    if (CuResult r = d.cuGraphicsGLRegisterImage(&m.src_res, src_tex, kGlTexture2d, kRegisterSurfaceLoadStore); r != 0) {
      m.src_res = nullptr;
      return cuda_error_text(r, "cuGraphicsGLRegisterImage(src)");
    }
    if (CuResult r = d.cuGraphicsGLRegisterImage(&m.dst_res, dst_tex, kGlTexture2d, kRegisterSurfaceLoadStore); r != 0) {
      m.dst_res = nullptr;
      unregister(m);
      return fmt::format("cuGraphicsGLRegisterImage(dst) failed ({})", r);
    }
    // Set after both registrations succeed, so a failed attempt is made again on the next call.
    m.registered = true;
    m.src_name = src_tex;
    m.dst_name = dst_tex;
    reset = true;
  }
  CudaFrameTime time;
  CudaTimingSlot& slot = m.slots[size_t(m.next_slot)];
  // With three slots, the fourth successful call comes back to the first slot and reports the
  // first call's time. If that frame is still running, the slot keeps its surfaces and this call
  // measures nothing.
  if (slot.pending) {
    const CuResult q = d.cuEventQuery(slot.end);
    if (q != 0 && q != kNotReady) return fmt::format("cuEventQuery failed ({})", q);
    if (q == 0) {
      d.cuEventElapsedTime(&time.ms, slot.start, slot.end);
      time.measured = true;
      drop_surfaces(d, slot);
    }
  }
  // A slot still busy with an older frame does not time this one.
  const bool records = !slot.pending;
  CuGraphicsResource resources[] = {m.src_res, m.dst_res};
  if (CuResult r = d.cuGraphicsMapResources(2, resources, m.stream); r != 0)
    return cuda_error_text(r, "cuGraphicsMapResources");
  auto mapped = map_surfaces(m, records ? &slot : nullptr, hq, reset);
  // Unmapped even when the launches failed, so the textures go back to GL. The launch error is
  // returned first, and an unmap error is reported only once the new surfaces have an owner or are
  // destroyed.
  const CuResult unmapped = d.cuGraphicsUnmapResources(2, resources, m.stream);
  if (auto* err = std::get_if<std::string>(&mapped)) return *err;
  const Surfaces surf = std::get<Surfaces>(mapped);
  if (records) {
    slot.src = surf.src;
    slot.dst = surf.dst;
    slot.pending = true;
  } else {
    // No slot can hold this frame's surfaces, so the call waits for the kernels and destroys them
    // at once.
    d.cuStreamSynchronize(m.stream);
    d.cuSurfObjectDestroy(surf.src);
    d.cuSurfObjectDestroy(surf.dst);
  }
  if (unmapped != 0) return cuda_error_text(unmapped, "cuGraphicsUnmapResources");
  // Reached only by a frame that succeeded, so a failed one leaves the ring position and a pending
  // reset request as they were.
  m.next_slot = (m.next_slot + 1) % 3;
  m.reset_next = false;
  m.last_hq = hq;
  if (cuda_log_enabled() && rt::log::enabled(rt::log::Level::info, kCudaModeLogImp)) {
    const double cpu = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rt::log::info(kCudaModeLogImp, "cuda_max frame: hq={} cuda_ms={} cpu_ms={:.2f} reset={}", hq,
                  time.measured ? fmt::format("Some({})", time.ms) : std::string("None"), cpu, reset);
  }
  return time;
}

void cuda_release_frame_state(CudaMax& m) {
  CudaDriver& d = *m.driver;
  PushedContext pushed(d, m.context);
  // The wait has to come first: the steps after it destroy surfaces, registrations and buffers
  // that queued kernels may still use. Module, weights and events stay for the next frame.
  if (m.stream != nullptr) d.cuStreamSynchronize(m.stream);
  for (CudaTimingSlot& s : m.slots) drop_surfaces(d, s);
  unregister(m);
  cuda_frame_free(m);
  m.reset_next = true;
}

void cuda_max_teardown(CudaMax& m) {
  CudaDriver& d = *m.driver;
  {
    // The inner scope pops the context before it is released below. cuda_release_frame_state
    // pushes the same context again, which simply nests.
    PushedContext pushed(d, m.context);
    cuda_release_frame_state(m);
    for (CudaTimingSlot& s : m.slots) {
      if (s.start != nullptr) d.cuEventDestroy_v2(s.start);
      if (s.end != nullptr) d.cuEventDestroy_v2(s.end);
      s.start = s.end = nullptr;
    }
    for (CuDevicePtr& p : m.weights) {
      if (p != 0) d.cuMemFree_v2(p);
      p = 0;
    }
    if (m.stream != nullptr) d.cuStreamDestroy_v2(m.stream);
    m.stream = nullptr;
    if (m.module != nullptr) d.cuModuleUnload(m.module);
    m.module = nullptr;
  }
  // Gives back one retain of the primary context, so call the teardown once for a built state and
  // do not use the state afterwards.
  d.cuDevicePrimaryCtxRelease_v2(m.device);
}

}  // namespace velmora_anime::vplayer
