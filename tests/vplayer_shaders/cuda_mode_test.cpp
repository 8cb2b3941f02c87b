// The CUDA mode's host side against a fake driver table: the set-up's module options, kernels,
// stream, weight uploads and events (and what a failure leaves behind), the frame buffers, and the
// launch sequence with its grids, shared memory and arguments; then the kernels' PTX as text (no
// CUDA toolkit here to assemble it).
#include "cuda_ptx_interp.hpp"
#include "vplayer/cuda/cuda_kernels.hpp"
#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <set>

namespace {
namespace vp = velmora_anime::vplayer;

// One accepted kernel launch. Arguments are widened to 64 bits whatever their size in the kernel,
// so a whole argument list can be compared with one vector; only the x size of the block is kept,
// because the fake driver checks that the other block sizes and the grid depth are 1.
struct LaunchRecord {
  std::string kernel;
  unsigned gx, gy, block, shared;
  std::vector<uint64_t> args;
};

// What the fake driver saw and how it should fail.
struct Driver {
  // The state is static because the driver table's lambdas capture nothing. It therefore outlives
  // a test, and reset() has to run before the next one.
  static inline int pushes = 0, pops = 0, released = 0;
  static inline std::vector<int> jit_keys;
  static inline std::vector<uintptr_t> jit_values;
  static inline std::string image;
  static inline int load_result = 0;
  static inline std::vector<std::string> functions;
  // Empty means no lookup fails, since no kernel has an empty name; fail_kernel works the same way
  // for launches.
  static inline std::string fail_function;
  // 99 is a value the set-up does not pass, so a stream that was not created cannot pass the check
  // for flags 1.
  static inline unsigned stream_flags = 99;
  static inline std::vector<size_t> allocs;
  static inline std::set<vp::CuDevicePtr> live;
  // Both failure points are zero-based call indices: fail_alloc = 4 makes the fifth allocation
  // fail. SIZE_MAX is out of reach and so means no failure.
  static inline size_t fail_alloc = SIZE_MAX, fail_memset = SIZE_MAX, memsets = 0;
  static inline std::map<vp::CuDevicePtr, size_t> copied;
  // fail_event is the number of events already made when creation fails, so 3 fails the fourth
  // one; -1 cannot match the count. A failed creation does not raise the count, which lets tests
  // compare it directly with events_destroyed.
  static inline int events = 0, events_destroyed = 0, fail_event = -1;
  static inline bool unloaded = false, stream_destroyed = false;
  static inline std::vector<LaunchRecord> launches;
  static inline std::string fail_kernel;
  static inline std::vector<unsigned> registered_names;
  static inline int unregistered = 0, maps = 0, unmaps = 0, records = 0;
  static inline std::set<vp::CuSurfObject> surfaces;
  static inline vp::CuSurfObject next_surface = 0;
  static inline int query_result = 0;

  // Every field above needs its line here. A field left out would carry its value from one test,
  // or one case of a table-driven test, into the next.
  static void reset() {
    pushes = pops = released = 0;
    jit_keys.clear();
    jit_values.clear();
    image.clear();
    load_result = 0;
    functions.clear();
    fail_function.clear();
    stream_flags = 99;
    allocs.clear();
    live.clear();
    fail_alloc = fail_memset = SIZE_MAX;
    memsets = 0;
    copied.clear();
    events = events_destroyed = 0;
    fail_event = -1;
    unloaded = stream_destroyed = false;
    launches.clear();
    fail_kernel.clear();
    registered_names.clear();
    unregistered = maps = unmaps = records = 0;
    surfaces.clear();
    next_surface = 0;
    query_result = 0;
  }

  // Builds the table of fake entry points. Most of them count the call and return 0 for success
  // through the comma operator; the others also hand out recognisable handles or return the error
  // a test has asked for.
  static vp::CudaDriver table() {
    vp::CudaDriver d;
    d.cuCtxPushCurrent_v2 = [](vp::CuContext) { return ++pushes, 0; };
    d.cuCtxPopCurrent_v2 = [](vp::CuContext*) { return ++pops, 0; };
    d.cuDevicePrimaryCtxRelease_v2 = [](vp::CuDevice) { return ++released, 0; };
    d.cuModuleLoadDataEx = [](vp::CuModule* m, const void* text, unsigned n, int* keys, void** values) {
      // The text is taken as a C string, so it is copied only up to its first NUL. The module text
      // test checks that there is none.
      image = static_cast<const char*>(text);
      for (unsigned i = 0; i < n; ++i) {
        jit_keys.push_back(keys[i]);
        // Option 5 carries the address of the caller's log buffer, which differs from run to run,
        // so 0 is recorded in its place. The other options carry plain numbers in the pointer.
        jit_values.push_back(keys[i] == 5 ? 0 : reinterpret_cast<uintptr_t>(values[i]));
      }
      // The log goes to values[1], which is the buffer only while option 5 is passed second. The
      // set-up test pins that order as {0, 5, 6}.
      if (load_result != 0) std::strcpy(static_cast<char*>(values[1]), "ptxas fatal: bad text");
      *m = reinterpret_cast<vp::CuModule>(0x50);
      return load_result;
    };
    d.cuModuleUnload = [](vp::CuModule) { return unloaded = true, 0; };
    d.cuModuleGetFunction = [](vp::CuFunction* f, vp::CuModule, const char* name) {
      if (name == fail_function) return 500;
      // The handle is the one-based position in this list, so the first kernel gets 1 and no
      // handle is null. The launch function subtracts 1 to get the name back.
      functions.push_back(name);
      *f = reinterpret_cast<vp::CuFunction>(functions.size());
      return 0;
    };
    d.cuMemAlloc_v2 = [](vp::CuDevicePtr* p, size_t bytes) {
      // The list grows only on success, so its size is the index of the current call. Addresses
      // come from the same count and are not reused after a free, which keeps a stale pointer
      // distinct from a new one; they lie 0x100000 apart, so offsets into a weight buffer do not
      // reach the next buffer.
      if (allocs.size() == fail_alloc) return 2;
      allocs.push_back(bytes);
      *p = 0x100000 * allocs.size();
      live.insert(*p);
      return 0;
    };
    // Freeing an address that is not live, including a second free, returns an error and leaves
    // the set as it was.
    d.cuMemFree_v2 = [](vp::CuDevicePtr p) { return live.erase(p) == 1 ? 0 : 1; };
    // The call counter advances on failure too. A non-zero fill value also counts as a failure, so
    // a successful frame allocation shows that its buffers were filled with zeros.
    d.cuMemsetD8_v2 = [](vp::CuDevicePtr, unsigned char v, size_t) { return memsets++ == fail_memset || v ? 1 : 0; };
    d.cuMemcpyHtoD_v2 = [](vp::CuDevicePtr p, const void*, size_t bytes) { return copied[p] = bytes, 0; };
    d.cuStreamCreate = [](vp::CuStream* s, unsigned flags) {
      stream_flags = flags;
      *s = reinterpret_cast<vp::CuStream>(0x77);
      return 0;
    };
    d.cuStreamDestroy_v2 = [](vp::CuStream) { return stream_destroyed = true, 0; };
    d.cuStreamSynchronize = [](vp::CuStream) { return 0; };
    d.cuEventCreate = [](vp::CuEvent* e, unsigned) {
      if (events == fail_event) return 2;
      *e = reinterpret_cast<vp::CuEvent>(uintptr_t(++events));
      return 0;
    };
    d.cuEventDestroy_v2 = [](vp::CuEvent) { return ++events_destroyed, 0; };
    d.cuSurfObjectDestroy = [](vp::CuSurfObject s) { return surfaces.erase(s) == 1 ? 0 : 1; };
    // Surface numbers only go up. Two surfaces made one after the other therefore differ by 1, and
    // the frame test uses that to recognise the destination.
    d.cuSurfObjectCreate = [](vp::CuSurfObject* s, const vp::CuResourceDesc* desc) {
      EXPECT_EQ(desc->type, 0);
      *s = ++next_surface;
      surfaces.insert(*s);
      return 0;
    };
    // The resource handle is the texture name itself, and the mapped array below is in turn the
    // resource handle, so no lookup table is needed.
    d.cuGraphicsGLRegisterImage = [](vp::CuGraphicsResource* r, unsigned name, unsigned target, unsigned flags) {
      EXPECT_EQ(target, 0x0DE1u);
      EXPECT_EQ(flags, 4u);
      registered_names.push_back(name);
      *r = reinterpret_cast<vp::CuGraphicsResource>(uintptr_t(name));
      return 0;
    };
    d.cuGraphicsUnregisterResource = [](vp::CuGraphicsResource) { return ++unregistered, 0; };
    // Counts resources and not calls: mapping a source and destination pair in one call adds 2.
    // Comparing maps with unmaps then also catches a pair that is only half unmapped.
    d.cuGraphicsMapResources = [](unsigned n, vp::CuGraphicsResource*, vp::CuStream) { return maps += int(n), 0; };
    d.cuGraphicsUnmapResources = [](unsigned n, vp::CuGraphicsResource*, vp::CuStream) { return unmaps += int(n), 0; };
    d.cuGraphicsSubResourceGetMappedArray = [](vp::CuArray* a, vp::CuGraphicsResource r, unsigned, unsigned) {
      *a = reinterpret_cast<vp::CuArray>(r);
      return 0;
    };
    d.cuEventRecord = [](vp::CuEvent, vp::CuStream) { return ++records, 0; };
    // One result serves every event, so a test makes a slot look finished (0) or busy (600) by
    // setting query_result before the frame.
    d.cuEventQuery = [](vp::CuEvent) { return query_result; };
    d.cuEventElapsedTime = [](float* ms, vp::CuEvent, vp::CuEvent) { return *ms = 2.5f, 0; };
    // Turns the raw launch back into a named record. The parameter list of the kernel tells how
    // wide each argument is: 8 bytes for a pointer, 4 for the rest. Reading all of them as 8 bytes
    // would run past the 32-bit ones.
    d.cuLaunchKernel = [](vp::CuFunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                          unsigned bz, unsigned shared, vp::CuStream s, void** params, void**) {
      EXPECT_EQ(gz * by * bz, 1u);
      EXPECT_EQ(s, reinterpret_cast<vp::CuStream>(0x77));
      LaunchRecord r{functions.at(reinterpret_cast<uintptr_t>(f) - 1), gx, gy, bx, shared, {}};
      const vp::CudaKernelInfo* k = vp::cuda_kernel(r.kernel);
      for (size_t i = 0; i < k->params.size(); ++i)
        r.args.push_back(k->params[i].pointer ? *static_cast<uint64_t*>(params[i]) : *static_cast<uint32_t*>(params[i]));
      // A failing launch returns before it is stored, so launches holds only the accepted ones.
      if (r.kernel == fail_kernel) return 719;
      launches.push_back(std::move(r));
      return 0;
    };
    return d;
  }
};

// Weight sets of distinct sizes, so every upload can be told apart.
vp::CudaWeights weights() {
  // The element counts must match the byte sizes in the set-up test. The UL weights are one layer
  // of 16 x 16 x 16 values followed by seven of 16 x 16 x 32, which the launch test relies on for
  // its offsets.
  vp::CudaWeights w;
  w.head_weights.resize(48 * 112);
  w.head_offsets.resize(108);
  w.head_biases.resize(48);
  w.head_slopes.resize(48);
  w.middle_weights.resize(8 * 16 * 48 * 48);
  w.middle_biases.resize(8 * 48);
  w.middle_slopes.resize(8 * 48);
  w.tail_weights.resize(16 * 16 * 48);
  w.tail_biases.resize(12);
  w.ul_weights.resize(16 * 16 * 16 + 7 * 16 * 16 * 32);
  w.ul_biases.resize(96);
  w.ul_tail_weights.resize(360);
  w.ul_tail_biases.resize(3);
  return w;
}

// Gives each test a fresh fake driver. The handles passed to the set-up are arbitrary non-null
// numbers that the fakes do not follow as pointers.
class CudaMode : public ::testing::Test {
 protected:
  void SetUp() override {
    Driver::reset();
    driver_ = Driver::table();
  }
  // Runs the set-up that is expected to succeed. It returns a value, so it cannot use ASSERT; if
  // the set-up fails, the message is reported first and std::get then throws, which ends the test.
  vp::CudaMax made() {
    auto r = vp::cuda_ptx_source(driver_, reinterpret_cast<vp::CuContext>(0x10), 0, weights());
    EXPECT_TRUE(std::holds_alternative<vp::CudaMax>(r)) << std::get<std::string>(r);
    return std::get<vp::CudaMax>(std::move(r));
  }
  vp::CudaDriver driver_;
};

TEST_F(CudaMode, SetUpAndTeardown) {
  vp::CudaMax m = made();
  EXPECT_EQ(Driver::pushes, 1);
  EXPECT_EQ(Driver::pops, 1);
  EXPECT_EQ(Driver::jit_keys, (std::vector<int>{0, 5, 6}));
  // The middle 0 stands for the log buffer's address, which the fake driver does not record.
  EXPECT_EQ(Driver::jit_values, (std::vector<uintptr_t>{64, 0, 16384}));
  EXPECT_EQ(Driver::image, vp::cuda_ptx_text());
  std::vector<std::string> names;
  for (const auto& k : vp::cuda_kernels()) names.emplace_back(k.name);
  // The order matters as well as the names: kernels are looked up in the order of the kernel list.
  EXPECT_EQ(Driver::functions, names);
  EXPECT_EQ(Driver::stream_flags, 1u);
  // Bytes, in upload order: 2 per half float or tap offset, 4 per float. The UL weights, for
  // example, are (4096 + 7 x 8192) x 2 = 122880 bytes.
  const std::vector<size_t> sizes = {48 * 112 * 2, 108 * 2, 48 * 4, 48 * 4, 8 * 16 * 48 * 48 * 2, 8 * 48 * 4,
                                     8 * 48 * 4,   16 * 16 * 48 * 2, 12 * 4, (4096 + 7 * 8192) * 2, 96 * 2,
                                     360 * 4,      3 * 4};
  EXPECT_EQ(Driver::allocs, sizes);
  // Looks each size up by the address kept in m.weights, so this also fixes which index holds
  // which tensor; the launch test uses indices 4, 5, 9 and 10.
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(Driver::copied[m.weights[i]], sizes[i]) << i;
  // A start and an end event for each of three timing slots.
  EXPECT_EQ(Driver::events, 6);

  // The allocation returns an optional error, so an empty result is success. It is done here so
  // that the teardown has frame buffers to free as well as weights.
  ASSERT_FALSE(vp::cuda_frame_alloc(m, 64, 64));
  vp::cuda_max_teardown(m);
  EXPECT_TRUE(Driver::live.empty());
  EXPECT_EQ(Driver::events_destroyed, 6);
  EXPECT_TRUE(Driver::unloaded);
  EXPECT_TRUE(Driver::stream_destroyed);
  EXPECT_EQ(Driver::released, 1);
  // The context stack must be balanced over set-up, allocation and teardown together, or the
  // caller would be left with another context current.
  EXPECT_EQ(Driver::pushes, Driver::pops);
}

// Each case stops the set-up at a later stage, so more has to be undone each time. The third fails
// on the middle weights, 8 x 16 x 48 x 48 halves, which is the 589824 bytes in its message; the
// last fails with three events made.
TEST_F(CudaMode, SetUpFailuresLeaveNothingBehind) {
  const struct {
    const char* name;
    int load_result;
    std::string fail_function;
    size_t fail_alloc;
    int fail_event;
    std::string want;
  } cases[] = {
      {"module", 218, "", SIZE_MAX, -1, "cuModuleLoadDataEx failed (218): ptxas fatal: bad text"},
      {"kernel", 0, "k_head_s0", SIZE_MAX, -1, "k_head_s0 failed (CUDA err 500)"},
      {"fifth weight set", 0, "", 4, -1, "cuMemAlloc(589824B) failed (2)"},
      {"second slot's end event", 0, "", SIZE_MAX, 3, "cuEventCreate failed (CUDA err 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver::reset();
    Driver::load_result = c.load_result;
    Driver::fail_function = c.fail_function;
    Driver::fail_alloc = c.fail_alloc;
    Driver::fail_event = c.fail_event;
    auto r = vp::cuda_ptx_source(driver_, reinterpret_cast<vp::CuContext>(0x10), 0, weights());
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), c.want);
    EXPECT_TRUE(Driver::live.empty());
    // Compares with the number really created: in the last case three events exist and three must
    // be destroyed.
    EXPECT_EQ(Driver::events_destroyed, Driver::events);
    // A module that failed to load must not be unloaded; in the other cases it was loaded and has
    // to go.
    EXPECT_EQ(Driver::unloaded, c.load_result == 0);
    EXPECT_EQ(Driver::pushes, Driver::pops);
  }
}

TEST_F(CudaMode, FrameBuffers) {
  vp::CudaMax m = made();
  // The weights are allocated first, so the frame's own buffers start at this index.
  const size_t weight_buffers = Driver::allocs.size();
  // 101 x 61: half size 51 x 31, pitch 102, 4 x 2 tiles of 32 pixels, 7 x 4 of 16.
  const vp::CudaGrid g = vp::cuda_grid(101, 61);
  EXPECT_EQ(std::tie(g.w2, g.h2, g.pitch, g.gw, g.gh, g.qw, g.qh), std::tuple(51u, 31u, 102u, 4u, 2u, 7u, 4u));
  ASSERT_FALSE(vp::cuda_frame_alloc(m, 101, 61));
  // The previous frame takes 8 bytes per pixel over the padded pitch of 102, and the two 8-byte
  // buffers hold one byte for each of the 4 x 2 tiles. The nine maps added below take 96 bytes per
  // half-resolution pixel, 48 channels of 2 bytes.
  std::vector<size_t> want = {102 * 61 * 8, 8, 8};
  want.insert(want.end(), 9, 51 * 31 * 96);
  EXPECT_EQ(std::vector<size_t>(Driver::allocs.begin() + long(weight_buffers), Driver::allocs.end()), want);
  ASSERT_FALSE(vp::cuda_frame_alloc_hq(m));
  // 12 buffers for the normal path and 13 more for high quality. The 25 fills below show that each
  // one is cleared, while the weights are not.
  EXPECT_EQ(Driver::allocs.size(), weight_buffers + 12 + 13);
  EXPECT_EQ(Driver::allocs.back(), size_t(101 * 61 * 24));
  EXPECT_EQ(Driver::memsets, 25u);

  // A failed fill frees what the state had made so far.
  const size_t live = Driver::live.size();
  // Four fills succeed and the fifth fails, so the new state is partly built when the error comes.
  Driver::fail_memset = Driver::memsets + 4;
  EXPECT_EQ(vp::cuda_frame_alloc(m, 40, 40), "cuMemsetD8 failed (1)");
  EXPECT_FALSE(m.frame.has_value());
  // The 25 buffers of the 101 x 61 state are gone and none of the new ones remain, so only the
  // weights are still live. m.frame is empty too, which keeps the teardown from freeing them
  // twice.
  EXPECT_EQ(Driver::live.size(), live - 25);
  vp::cuda_max_teardown(m);
}

TEST_F(CudaMode, LaunchSequence) {
  vp::CudaMax m = made();
  ASSERT_FALSE(vp::cuda_frame_alloc(m, 101, 61));
  ASSERT_FALSE(vp::cuda_frame_alloc_hq(m));
  const vp::CudaFrameState& s = *m.frame;
  const uint64_t src = 0xA1, dst = 0xB2;

  ASSERT_FALSE(vp::cuda_launch_kernels(m, src, dst, false, true));
  // Positions used below: 0 to 2 are the change tracking, dilation and head, 3 to 9 the seven
  // plain middle layers, 10 the one with the skip input and 11 the tail.
  std::vector<std::string> normal = {"k_diff_surf", "k_dilate", "k_head_s0"};
  normal.insert(normal.end(), 7, "k_mid_l1");
  normal.insert(normal.end(), {"k_mid_l1_skip", "k_tail_out_surf"});
  std::vector<std::string> got;
  for (const auto& l : Driver::launches) got.push_back(l.kernel);
  EXPECT_EQ(got, normal);
  const auto& L = Driver::launches;
  // The fourth argument is 0 because the normal path has no 16-pixel mask to fill. The last one is
  // the reset flag. In between come the frame size, the 4 tiles per row, the 7 x 4 small tiles and
  // the pitch.
  EXPECT_EQ(L[0].args, (std::vector<uint64_t>{src, s.previous, s.dirty, 0, 101, 61, 4, 7, 4, 102, 1}));
  // One block per 32-pixel tile: 256 threads with four pixels each cover its 1024 pixels.
  EXPECT_EQ(std::tie(L[0].gx, L[0].gy, L[0].block, L[0].shared), std::tuple(4u, 2u, 256u, 0u));
  EXPECT_EQ(std::tie(L[1].gx, L[1].gy), std::tuple(1u, 1u));
  EXPECT_EQ(std::tie(L[2].block, L[2].shared), std::tuple(512u, 19200u));
  EXPECT_EQ(L[2].args[0], s.maps[0]);
  EXPECT_EQ(L[2].args[1], s.previous);
  // Layer i reads map i and its own slice of the weights; the last adds the head output.
  EXPECT_EQ(L[5].args[0], s.maps[3]);
  EXPECT_EQ(L[5].args[1], s.maps[2]);
  EXPECT_EQ(L[5].args[2], m.weights[4] + 2 * 16 * 48 * 48 * 2);
  EXPECT_EQ(L[5].args[3], m.weights[5] + 2 * 48 * 4);
  EXPECT_EQ(L[5].shared, 47872u);
  EXPECT_EQ(L[10].args.back(), s.maps[0]);
  EXPECT_EQ(L[11].args[0], dst);
  EXPECT_EQ(L[11].args[1], s.maps[8]);
  EXPECT_EQ(L[11].shared, 47680u);

  // L is a reference to the driver's own list, so after this clear it shows the launches of the
  // next run.
  Driver::launches.clear();
  ASSERT_FALSE(vp::cuda_launch_kernels(m, src, dst, true, false));
  got.clear();
  for (const auto& l : Driver::launches) got.push_back(l.kernel);
  // Positions used below: 4 to 11 are the middle layers, 12 the tail, 13 the de-ripple, 14 the
  // first UL layer, 15 to 21 the other seven, 22 the UL tail and 23 the reconstruction, which now
  // writes the destination.
  std::vector<std::string> hq = {"k_diff_surf", "k_dilate", "k_dilate_hq16", "k_head_s0"};
  hq.insert(hq.end(), 7, "k_mid_l1");
  hq.insert(hq.end(), {"k_mid_l1_skip", "k_tail_out_lin", "k_deripple_1x", "k_ul_l0"});
  hq.insert(hq.end(), 7, "k_ul_mid");
  hq.insert(hq.end(), {"k_ulr_tail", "k_reconstruct_4k_surf"});
  EXPECT_EQ(got, hq);
  // The argument that was 0 in the normal run now points to the 16-pixel mask, which k_dilate_hq16
  // then widens into act2 and act3.
  EXPECT_EQ(L[0].args[3], s.dirty16);
  EXPECT_EQ(L[0].args[10], 0u);
  EXPECT_EQ(L[2].args, (std::vector<uint64_t>{s.dirty16, s.act2, s.act3, 7, 4}));
  // In high quality the tail writes a buffer and not the destination surface, because the
  // de-ripple and the reconstruction still have to read it.
  EXPECT_EQ(L[12].args[0], s.restored);
  EXPECT_EQ(L[13].args, (std::vector<uint64_t>{s.derippled, s.restored, s.previous, s.act2, 101, 61, 7, 102}));
  EXPECT_EQ(std::tie(L[14].gx, L[14].gy, L[14].shared), std::tuple(4u, 4u, 47456u));
  EXPECT_EQ(L[14].args[0], s.ul[0]);
  // Pairs of read map and written map. The first two layers go from map 0 to 1 and back, reusing
  // both; from then on each result goes to a new map, so maps 2 to 6 are still intact when the UL
  // tail reads all five.
  const std::pair<int, int> moves[] = {{0, 1}, {1, 0}, {0, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(L[15 + i].args[0], s.ul[size_t(moves[i].second)]);
    EXPECT_EQ(L[15 + i].args[1], s.ul[size_t(moves[i].first)]);
    // The first UL layer takes 16 x 16 x 16 x 2 = 8192 bytes and each later one 16384, so i = 2
    // starts at 40960. Biases are 12 halves, or 24 bytes, per layer, and i + 1 skips those of the
    // first layer.
    EXPECT_EQ(L[15 + i].args[2], m.weights[9] + 8192 + i * 16384);
    EXPECT_EQ(L[15 + i].args[3], m.weights[10] + (i + 1) * 24);
  }
  EXPECT_EQ(L[22].args[3], s.ul[2]);
  EXPECT_EQ(L[22].args[7], s.ul[6]);
  EXPECT_EQ(L[23].args, (std::vector<uint64_t>{dst, s.ul_restored, s.previous, s.act3, 101, 61, 7, 102}));
  EXPECT_EQ(L[23].shared, 33280u);

  // A failing launch names its kernel and nothing runs after it.
  Driver::launches.clear();
  Driver::fail_kernel = "k_tail_out_lin";
  // The error carries the step's label, k_tail_out_hq, while the kernel launched is
  // k_tail_out_lin; a search for the message has to allow for that.
  EXPECT_EQ(vp::cuda_launch_kernels(m, src, dst, true, false), "k_tail_out_hq failed (CUDA err 719)");
  // The 12 launches before the tail were accepted, positions 0 to 11. The failing one is not
  // recorded.
  EXPECT_EQ(Driver::launches.size(), 12u);
  vp::cuda_max_teardown(m);
}

// Frames through the registered textures: a reset on the first frame, on a high-quality switch,
// on a request and after a release; registration only when the textures change (dropping the
// slots' surfaces); times from the
// fourth frame on, when the slot's work is done.
TEST_F(CudaMode, FramesRegistrationAndTiming) {
  vp::CudaMax m = made();
  // The text reads as width 0 by height 10, not as a hexadecimal number.
  EXPECT_EQ(std::get<std::string>(vp::cuda_register_textures(m, 5, 6, 0, 10, false, false)), "invalid dimensions 0x10");
  // Each row is one frame, and the rows depend on each other: slots, registration and quality
  // carry over. query is what the fake says about the slot's earlier work, and registrations is
  // the running total, so 2 means that no texture was registered again.
  const struct {
    const char* name;
    unsigned src, dst;
    bool hq, request;
    int query;
    bool reset, measured;
    size_t registrations;
  } frames[] = {
      {"first", 5, 6, false, false, 0, true, false, 2},
      {"second", 5, 6, false, false, 0, false, false, 2},
      {"third", 5, 6, false, false, 0, false, false, 2},
      {"fourth: the first frame's slot is done", 5, 6, false, false, 0, false, true, 2},
      {"slot still busy", 5, 6, false, false, 600, false, false, 2},
      {"high quality on", 5, 6, true, false, 0, true, true, 2},
      {"high quality again", 5, 6, true, false, 0, false, true, 2},
      {"high quality off", 5, 6, false, false, 0, true, true, 2},
      {"asked to start afresh: a reset, the registration stands", 5, 6, false, true, 0, true, true, 2},
      {"new textures", 7, 8, false, false, 0, true, false, 4},
  };
  size_t allocs = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    Driver::query_result = f.query;
    Driver::launches.clear();
    // The count of recorded events runs over all frames, so the frame's own share is the
    // difference from this value.
    const int records = Driver::records;
    auto r = vp::cuda_register_textures(m, f.src, f.dst, 101, 61, f.hq, f.request);
    ASSERT_TRUE(std::holds_alternative<vp::CudaFrameTime>(r)) << std::get<std::string>(r);
    const vp::CudaFrameTime t = std::get<vp::CudaFrameTime>(r);
    EXPECT_EQ(t.measured, f.measured);
    if (f.measured) {
      EXPECT_EQ(t.ms, 2.5f);
    }
    ASSERT_FALSE(Driver::launches.empty());
    // Argument 10 of the change tracking is the reset flag, so the first launch shows whether the
    // frame started afresh.
    EXPECT_EQ(Driver::launches[0].args[10], f.reset ? 1u : 0u);
    // The frame makes its source surface first and its destination surface next, and the fake
    // numbers them in sequence. The last kernel must write to the second.
    EXPECT_EQ(Driver::launches.back().args[0], Driver::launches[0].args[0] + 1) << "the destination surface";
    EXPECT_EQ(Driver::registered_names.size(), f.registrations);
    EXPECT_EQ(Driver::maps, Driver::unmaps);
    // A busy slot records nothing and keeps no surfaces for this frame.
    EXPECT_EQ(Driver::records - records, f.query == 600 ? 0 : 2);
    // Taken once the high-quality buffers exist. The check after the loop then covers the later
    // frames, including the one with new textures of the same size, which must allocate nothing.
    if (std::string_view(f.name) == "high quality again") allocs = Driver::allocs.size();
  }
  EXPECT_EQ(Driver::allocs.size(), allocs) << "switching high quality off keeps its buffers";
  EXPECT_EQ(Driver::registered_names, (std::vector<unsigned>{5, 6, 7, 8}));
  // Only the replaced pair, 5 and 6, was released; 7 and 8 are still registered.
  EXPECT_EQ(Driver::unregistered, 2);
  // Three slots with a source and a destination surface each give the limit of 6.
  EXPECT_LE(Driver::surfaces.size(), 6u) << "only the three timed frames hold surfaces";

  // Drops the frame buffers, the registration and the surfaces but keeps the module and weights,
  // so the next frame can start without a new set-up.
  vp::cuda_release_frame_state(m);
  EXPECT_TRUE(Driver::surfaces.empty());
  EXPECT_FALSE(m.frame.has_value());
  EXPECT_FALSE(m.registered);
  Driver::launches.clear();
  ASSERT_TRUE(std::holds_alternative<vp::CudaFrameTime>(vp::cuda_register_textures(m, 7, 8, 64, 64, false, false)));
  EXPECT_EQ(Driver::launches[0].args[10], 1u) << "a released state starts with a reset";

  // A failing kernel: the error, the textures unmapped, no surfaces left for the frame.
  Driver::fail_kernel = "k_head_s0";
  // The earlier 64 x 64 frame still holds its surfaces in its slot. The failing frame must destroy
  // its own and leave those alone.
  const size_t held = Driver::surfaces.size();
  auto r = vp::cuda_register_textures(m, 7, 8, 64, 64, false, false);
  EXPECT_EQ(std::get<std::string>(r), "k_head_s0 failed (CUDA err 719)");
  EXPECT_EQ(Driver::maps, Driver::unmaps);
  EXPECT_EQ(Driver::surfaces.size(), held);
  vp::cuda_max_teardown(m);
  EXPECT_TRUE(Driver::surfaces.empty());
  EXPECT_TRUE(Driver::live.empty());
  EXPECT_EQ(Driver::pushes, Driver::pops);
}

// The tensors cut from the embedded blob and the UL restore text: their sizes, the head's tap
// offsets, the tail literals in place; another shape of either gives none.
TEST(CudaWeights, PreparedFromTheEmbeddedData) {
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto w = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->head_weights.size(), 48u * 112);
  EXPECT_EQ(w->head_offsets.size(), 108u);
  // Tap k is colour k % 3 of pixel k / 3 in a 6 x 6 window. The shared tile stores 4 values per
  // pixel and 36 pixels per row, so the offset is k + k / 3 + 120 x (k / 18). Tap 20 is colour 2
  // of the first pixel in row 1: 144 + 2 = 146.
  EXPECT_EQ(w->head_offsets[20], 20 + 6 + 120);
  EXPECT_EQ(w->head_offsets[107], 107 + 35 + 600);
  EXPECT_EQ(w->middle_weights.size(), 8u * 16 * 48 * 48);
  EXPECT_EQ(w->middle_biases.size(), 8u * 48);
  EXPECT_EQ(w->tail_weights.size(), 16u * 16 * 48);
  EXPECT_EQ(w->tail_biases.size(), 12u);
  EXPECT_EQ(w->ul_weights.size(), 16u * 16 * 16 + 7u * 16 * 16 * 32);
  EXPECT_EQ(w->ul_biases.size(), 96u);
  ASSERT_EQ(w->ul_tail_weights.size(), 360u);
  // The ninth block's first literal: column i, row j is the weight of input i into colour j.
  std::vector<size_t> blocks;
  // Collects where each shader block starts, so that the ninth can be found by position without
  // relying on its description.
  for (size_t at = ul.find("//!DESC "); at != std::string::npos; at = ul.find("//!DESC ", at + 1)) blocks.push_back(at);
  ASSERT_GE(blocks.size(), 9u);
  const size_t block = blocks[8];
  // The 5 steps over "mat4(" to the first number.
  const size_t lit = ul.find("mat4(", block) + 5;
  std::vector<float> first;
  // std::stof reads one number and ignores what follows it. The search then moves to the comma or
  // bracket behind that number, and the loop's own increment steps past it.
  for (size_t at = lit; first.size() < 16; ++at) {
    first.push_back(std::stof(ul.substr(at)));
    at = ul.find_first_of(",)", at);
  }
  // GLSL writes a mat4 column by column, so literal i * 4 + j is column i, row j. The prepared
  // tensor is ordered by colour instead, with 120 inputs per colour: input 2 into colour 1 comes
  // from literal 9 and lands at 122. The fourth row is not used.
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(w->ul_tail_weights[120 * j + i], first[i * 4 + j]) << i << "," << j;

  // The replacement has the same length, so only the count of mat4 literals changes and the rest
  // of the text stays in place.
  std::string short_of_one = ul;
  short_of_one.replace(short_of_one.find("mat4("), 5, "matX(");
  EXPECT_FALSE(vp::cuda_prepare_weights(vp::embedded_weights_blob(), short_of_one));
  // A blob with a matching header and length but another shape: the 8 and 1 given to the size
  // function are also written into the header. The mode's tensors have fixed sizes, so this must
  // give no result.
  std::vector<uint8_t> other(vp::stunet_blob_size(8, 1), 0);
  std::memcpy(other.data(), "VZS1", 4);
  other[4] = 8;
  other[6] = 1;
  EXPECT_FALSE(vp::cuda_prepare_weights(other, ul));
}

// The module text: header, one entry per written kernel with its parameters, every register and
// label declared, every branch going somewhere.
TEST(CudaPtx, ModuleText) {
  const std::string ptx = vp::cuda_ptx_text();
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this header.
  EXPECT_EQ(ptx.rfind(".version 7.5\n.target sm_80\n.address_size 64\n\n.extern .shared .align 16 .b8 smem[];\n", 0), 0u);
  // The loader takes the text as a C string, and a NUL inside it would cut off the kernels behind
  // it.
  EXPECT_EQ(ptx.find('\0'), std::string::npos);
  EXPECT_EQ(vp::cuda_kernels().size(), 15u);
  for (const auto& k : vp::cuda_kernels()) {
    SCOPED_TRACE(std::string(k.name));
    // The bracket ends the name, so the search for k_dilate does not stop at k_dilate_hq16.
    const std::string head = ".visible .entry " + std::string(k.name) + "(\n";
    const size_t at = ptx.find(head);
    // A kernel listed without a body must not appear in the module text at all.
    if (!k.body_written) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(ptx.find(head, at + 1), std::string::npos);
    const size_t open = ptx.find("{\n", at), close = ptx.find("\n}\n", at);
    std::string params = ptx.substr(at + head.size(), open - at - head.size());
    std::string want;
    // Builds the expected parameter block from the kernel list. The launch passes its arguments by
    // that list, so the names, order and widths in the text have to agree with it exactly.
    for (size_t i = 0; i < k.params.size(); ++i)
      want += std::string("    .param .") + (k.params[i].pointer ? "u64" : "u32") + " p_" + std::string(k.params[i].name) +
              (i + 1 < k.params.size() ? ",\n" : "\n");
    EXPECT_EQ(params, want + ")\n");
    const std::string body = ptx.substr(open, close - open);
    EXPECT_EQ(body.find("{\n", 1), std::string::npos) << "one block per kernel";
    // Registers within their declared ranges.
    std::map<std::string, int> declared;
    // A declaration such as %r<12> gives registers %r0 to %r11, so each number used must be below
    // the count. A register kind without a declaration reads as 0 from the map and fails on its
    // first use.
    const std::regex decl(R"(\.reg \.\w+ %(\w+)<(\d+)>;)");
    for (std::sregex_iterator it(body.begin(), body.end(), decl), end; it != end; ++it)
      declared[(*it)[1]] = std::stoi((*it)[2]);
    const std::regex use(R"(%(p|rs|rd|r|f)(\d+))");
    for (std::sregex_iterator it(body.begin(), body.end(), use), end; it != end; ++it)
      EXPECT_LT(std::stoi((*it)[2]), declared[(*it)[1]]) << (*it)[0];
    // Labels defined once, branches to defined labels, parameters loaded by their names.
    std::set<std::string> labels;
    // The lookahead leaves the newline unread, so a label on the very next line can still match.
    const std::regex label(R"(\n(\w+):(?=\n))");
    for (std::sregex_iterator it(body.begin(), body.end(), label), end; it != end; ++it)
      EXPECT_TRUE(labels.insert((*it)[1]).second) << (*it)[1];
    const std::regex branch(R"(bra (\w+);)");
    for (std::sregex_iterator it(body.begin(), body.end(), branch), end; it != end; ++it)
      EXPECT_TRUE(labels.count((*it)[1])) << (*it)[1];
    // The width of the load must fit the parameter: u64 for pointers, u32 for the others.
    const std::regex load(R"(ld\.param\.(u64|u32) %\w+, \[p_(\w+)\];)");
    for (std::sregex_iterator it(body.begin(), body.end(), load), end; it != end; ++it) {
      auto p = std::find_if(k.params.begin(), k.params.end(), [&](const auto& q) { return q.name == (*it)[2].str(); });
      ASSERT_NE(p, k.params.end()) << (*it)[2];
      EXPECT_EQ((*it)[1] == "u64", p->pointer);
    }
    EXPECT_NE(body.find("\n    ret;"), std::string::npos);
  }
  // The dilations walk 3 x 3 tiles, and 7 x 7 with the 5 x 5 ones counted apart.
  auto count = [&](std::string_view kernel, const std::string& what) {
    const size_t at = ptx.find(std::string(".entry ") + std::string(kernel) + "(");
    const std::string body = ptx.substr(at, ptx.find("\n}\n", at) - at);
    size_t n = 0;
    for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("k_dilate", "ld.global.u8"), 9u);
  EXPECT_EQ(count("k_dilate_hq16", "ld.global.u8"), 49u);
  EXPECT_EQ(count("k_dilate_hq16", "or.b32 %r9,"), 25u);
  EXPECT_EQ(count("k_dilate_hq16", "or.b32 %r10,"), 49u);
  EXPECT_EQ(count("k_dilate_hq16", "st.global.u8"), 2u);
  // The change tracking: four pixels per thread, the surface read only by the surface variant,
  // one mask per block in shared memory, one dirty entry and four 16-pixel entries.
  for (std::string_view k : {"k_diff_lin", "k_diff_surf"}) {
    SCOPED_TRACE(std::string(k));
    EXPECT_EQ(count(k, "st.global.u64"), 4u);
    EXPECT_EQ(count(k, "suld.b.2d.v4.b16.trap"), k == "k_diff_surf" ? 4u : 0u);
    EXPECT_EQ(count(k, "st.global.u8"), 5u);
    EXPECT_EQ(count(k, "bar.sync 0;"), 2u);
    // Searched in the whole module and not through count(), which sees only the text from the
    // kernel's entry onwards.
    EXPECT_NE(ptx.find(".shared .align 4 .b32 " + std::string(k) + "_mask;"), std::string::npos);
  }
  // The de-ripple: its note, an inactive block leaving at once, 324 tile elements of 16 bytes
  // (the 5184 bytes of its launch), neighbours one row (288 bytes) and one column away.
  EXPECT_NE(ptx.find("// removes subtle 2px stride-2 pixel-unshuffle phase ripple along coherent H/V edges"),
            std::string::npos);
  EXPECT_EQ(count("k_deripple_1x", "st.shared.v4.f32"), 2u);
  EXPECT_EQ(count("k_deripple_1x", "setp.ge.u32 %p1, %r11, 324;"), 1u);
  EXPECT_EQ(count("k_deripple_1x", "[%rd9+-288]"), 1u);
  EXPECT_EQ(count("k_deripple_1x", "[%rd9+16]"), 1u);
  EXPECT_EQ(count("k_deripple_1x", "0f3F266666"), 2u);  // 0.65
  EXPECT_EQ(count("k_deripple_1x", "add.sat.f32"), 3u);
  EXPECT_EQ(count("k_deripple_1x", "st.global.v4.u16"), 1u);
  // The UL tail: 90 threads copy the 1,440 weight bytes; 5 layers x 12 channels, each part through
  // three weights; the 5 x 5 luma maximum of the source; one store.
  EXPECT_EQ(count("k_ulr_tail", "setp.lt.u32 %p1, %r6, 90;"), 1u);
  EXPECT_EQ(count("k_ulr_tail", "ld.global.u16"), 60u);
  EXPECT_EQ(count("k_ulr_tail", "ld.shared.f32"), 360u);
  EXPECT_EQ(count("k_ulr_tail", "[%rd12+1436]"), 1u) << "the last weight";
  EXPECT_EQ(count("k_ulr_tail", "max.f32 %f12, %f12, %f17;"), 25u);
  EXPECT_EQ(count("k_ulr_tail", "st.global.v4.u16"), 1u);
  // The head: 7 reduction steps x 6 channel tiles on tensor cores, 3 tile copies and 3 table
  // copies, 6 channel pairs for each of the thread's two pixels.
  EXPECT_EQ(count("k_head_s0", "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32"), 42u);
  EXPECT_EQ(count("k_head_s0", "cp.async.ca.shared.global"), 6u);
  EXPECT_EQ(count("k_head_s0", "st.global.b32"), 12u);
  EXPECT_EQ(count("k_head_s0", "selp.b64"), 4u) << "taps 108 to 111 read the zero pixel";
  static_assert(vp::CudaHeadLayout::end <= 19200, "within the launch's dynamic shared memory");
}

// The head kernel's sums on a small odd-sized frame: the tile, tap offsets and B fragments read the
// way the kernel reads them (shared layout, lane rules of the m16n8k16 fragments) against the head
// layer computed from its definition (space to depth, zero padding, 3 x 3 convolution, PReLU).
TEST(CudaPtx, HeadKernelSumsMatchTheHeadLayer) {
  using L = vp::CudaHeadLayout;
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
  const auto net = vp::stunet_decode(vp::embedded_weights_blob());
  ASSERT_TRUE(wt && net);
  // Odd sizes on purpose: the half size rounds up to 19 x 18, so the last column and row include
  // pixels outside the frame, and the second block each way is only partly filled. The pitch of 38
  // keeps rows from being contiguous.
  const uint32_t W = 37, H = 35, P = 38, hw = (W + 1) / 2, hh = (H + 1) / 2;
  std::vector<uint16_t> img(size_t(P) * H * 4);
  // A repeatable pattern: 7919 shares no factor with 1000, so the values go through all
  // thousandths from 0 to 0.999 before they repeat.
  for (size_t i = 0; i < img.size(); ++i) img[i] = vp::f32_to_half(float((i * 7919) % 1000) / 1000.0f);
  auto px = [&](int x, int y, int c) {
    return x < 0 || y < 0 || x >= int(W) || y >= int(H) ? 0.0f : vp::half_to_float(img[(size_t(y) * P + x) * 4 + c]);
  };
  // The prepared weights are half floats, so the reference weights are rounded the same way.
  // Otherwise the comparison would also measure the loss from that rounding.
  auto rounded = [](float v) { return vp::half_to_float(vp::f32_to_half(v)); };
  // B element (tap k, channel o) from the fragment-ordered words.
  auto b_elem = [&](int k, int o) {
    const int s = k / 16, j = o / 8, kk = k % 16, lane = 4 * (o % 8) + (kk % 8) / 2;
    const size_t half = size_t(L::fragment_offset(s, j, lane)) / 2 + (kk >= 8 ? 2 : 0) + kk % 2;
    return vp::half_to_float(wt->head_weights[half]);
  };
  double worst = 0;
  for (uint32_t by = 0; by < (hh + 15) / 16; ++by)
    for (uint32_t bx = 0; bx < (hw + 15) / 16; ++bx) {
      // The shared tile in halves, with the zero pixel behind it.
      std::vector<float> tile(L::tile_pixels * 4 + 4, 0.0f);
      // The tile starts 2 pixels left of and above the block, because the 3 x 3 convolution
      // reaches one half-resolution pixel, or two full ones, past each edge. With 32 pixels of its
      // own a block needs 36 each way.
      for (int i = 0; i < L::tile_pixels; ++i)
        for (int c = 0; c < 4; ++c)
          tile[size_t(i) * 4 + c] = px(int(32 * bx) - 2 + i % L::tile_side, int(32 * by) - 2 + i / L::tile_side, c);
      for (uint32_t w = 0; w < 16; ++w)
        for (uint32_t m = 0; m < 16; ++m) {
          const uint32_t hx = 16 * bx + m, hy = 16 * by + w;
          // The block grid is rounded up, so part of the last blocks lies outside the map: with a
          // half width of 19 the second column of blocks has only 3 pixels.
          if (hx >= hw || hy >= hh) continue;
          // In values, not bytes: one step down is two tile rows, 2 x 36 x 4 = 288, and one step
          // right is two pixels, 2 x 4 = 8.
          const size_t origin = 288 * w + 8 * m;
          for (int o = 0; o < 48; ++o) {
            float acc = 0;
            for (int k = 0; k < 112; ++k) {
              // There are 108 real taps, and the 112 of the seven steps are filled up with four
              // that read the zero pixel behind the tile, so they add nothing.
              const float a = k < 108 ? tile[origin + wt->head_offsets[size_t(k)]] : tile[L::tile_pixels * 4];
              acc += a * b_elem(k, o);
            }
            acc += wt->head_biases[size_t(o)];
            // PReLU: a positive sum passes unchanged, a negative one is scaled by the channel's
            // slope.
            const float got = std::max(acc, 0.0f) + wt->head_slopes[size_t(o)] * std::min(acc, 0.0f);
            double want = net->head.biases[size_t(o)];
            for (uint32_t i = 0; i < 12; ++i)
              for (uint32_t ky = 0; ky < 3; ++ky)
                for (uint32_t kx = 0; kx < 3; ++kx) {
                  // Space to depth: input i is colour i / 4 at position i % 4 of a 2 x 2 cell,
                  // with bit 0 as the x step and bit 1 as the y step. Input 6 is colour 1 at x +
                  // 0, y + 1.
                  const int x = 2 * (int(hx) + int(kx) - 1) + int(i % 4 & 1), y = 2 * (int(hy) + int(ky) - 1) + int(i % 4 >> 1);
                  want += double(rounded(net->head.w(uint32_t(o), i, ky, kx))) * px(x, y, int(i / 4));
                }
            want = std::max(want, 0.0) + net->head_slopes[size_t(o)] * std::min(want, 0.0);
            worst = std::max(worst, std::abs(want - got));
          }
        }
    }
  EXPECT_LT(worst, 1e-3);
}

// The head kernel's text run on the CPU over the same kind of frame: every half-resolution pixel
// of an active block holds the head layer's 48 channels, an inactive block is left alone.
TEST(CudaPtx, HeadKernelTextComputesTheHeadLayer) {
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
  const auto net = vp::stunet_decode(vp::embedded_weights_blob());
  ASSERT_TRUE(wt && net);
  const int W = 37, H = 35, P = 38, hw = (W + 1) / 2, hh = (H + 1) / 2, gw = 2, gh = 2;
  // 0xFFFF marks output that the kernel has not touched, which the check on the inactive block
  // looks for.
  std::vector<uint16_t> img(size_t(P) * H * 4), out(size_t(hw) * hh * 48, 0xFFFF);
  for (size_t i = 0; i < img.size(); ++i) img[i] = vp::f32_to_half(float((i * 7919) % 1000) / 1000.0f);
  // One byte per block, row by row. The third entry switches off the lower left block, which
  // covers columns 0 to 15 of rows 16 and 17.
  const std::vector<uint8_t> act = {1, 1, 0, 1};
  ptx_interp::Kernel kernel(vp::cuda_ptx_text(), "k_head_s0");
  // Each buffer is handed to the interpreter with its length in bytes, and the kernel's pointer
  // arguments are these host addresses.
  kernel.add_memory(img.data(), img.size() * 2);
  kernel.add_memory(out.data(), out.size() * 2);
  kernel.add_memory(wt->head_weights.data(), wt->head_weights.size() * 2);
  kernel.add_memory(wt->head_offsets.data(), wt->head_offsets.size() * 2);
  kernel.add_memory(wt->head_biases.data(), wt->head_biases.size() * 4);
  kernel.add_memory(wt->head_slopes.data(), wt->head_slopes.size() * 4);
  kernel.add_memory(act.data(), act.size());
  auto addr = [](const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  // The arguments follow the kernel's parameter order: output first, then source, weights,
  // offsets, biases, slopes and activity, then the sizes. The 512 threads and 19200 shared bytes
  // are those the launch test expects for this kernel.
  ASSERT_NO_THROW(kernel.run({addr(out.data()), addr(img.data()), addr(wt->head_weights.data()), addr(wt->head_offsets.data()),
                              addr(wt->head_biases.data()), addr(wt->head_slopes.data()), addr(act.data()), uint64_t(W),
                              uint64_t(H), uint64_t(hw), uint64_t(hh), uint64_t(gw), uint64_t(P)},
                             gw, gh, 512, 19200));
  auto px = [&](int x, int y, int c) {
    return x < 0 || y < 0 || x >= W || y >= H ? 0.0f : vp::half_to_float(img[(size_t(y) * P + x) * 4 + size_t(c)]);
  };
  double worst = 0;
  for (int hy = 0; hy < hh; ++hy)
    for (int hx = 0; hx < hw; ++hx)
      for (int o = 0; o < 48; ++o) {
        const uint16_t got = out[(size_t(hy) * hw + hx) * 48 + size_t(o)];
        // The block of a half-resolution pixel: column 18, row 17 gives 1 x 2 + 1 = 3, the last
        // entry, which is active.
        if (!act[size_t(hy / 16 * gw + hx / 16)]) {
          EXPECT_EQ(got, 0xFFFF) << "inactive block written at " << hx << "," << hy;
          continue;
        }
        double want = net->head.biases[size_t(o)];
        for (uint32_t i = 0; i < 12; ++i)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
              want += double(vp::half_to_float(vp::f32_to_half(net->head.w(uint32_t(o), i, uint32_t(ky), uint32_t(kx))))) *
                      px(2 * (hx + kx - 1) + int(i % 4 & 1), 2 * (hy + ky - 1) + int(i % 4 >> 1), int(i / 4));
        want = std::max(want, 0.0) + net->head_slopes[size_t(o)] * std::min(want, 0.0);
        // The output is stored as half floats, whose rounding error grows with the value, so the
        // error is relative above 1. Below that it stays absolute, which avoids dividing by values
        // near zero.
        worst = std::max(worst, std::abs(want - vp::half_to_float(got)) / std::max(1.0, std::abs(want)));
      }
  EXPECT_LT(worst, 1e-3);
}

}  // namespace
