#pragma once
// Runs a shader chain on the GPU: the plan of hook stages and saved-texture slots, the passes'
// programs (fragment draws or compute dispatches), their inputs, sizes and conditions, and the
// texture moves between passes with memory barriers only where compute writes are read.
// GUI thread, GL context current.

#include "vplayer/cuda/cuda_max.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/render/render_seam.hpp"

#include <map>
#include <set>
#include <tuple>

namespace velmora_anime::vplayer {

// One hooked pass in its stage.
struct ChainPlanEntry {
  size_t pass = 0;
  std::string target;                             // the hook name
  std::optional<size_t> save_slot;                // main output into a slot; none: replaces the hooked image
  std::vector<std::optional<size_t>> extra_slots;  // per additional output
  std::vector<size_t> release_after;              // slots no later entry reads
};

struct ChainPlan {
  std::array<std::vector<ChainPlanEntry>, 3> stages;
  std::vector<std::string> slot_names;            // index = slot
  std::optional<std::pair<int, size_t>> native_last_use;  // (stage, entry index)
  std::optional<size_t> slot_of(std::string_view name) const;
};
ChainPlan plan_chain(const ShaderChain& chain);

// The output format of a pass: FORMAT when it names a known one, else by COMPONENTS.
GLenum user_pass_format(const UserShaderPass& pass);
// The image-format qualifier GLSL uses for an internal format ("rgba16f" …).
std::string_view gl_image_format_name(GLenum format);
// The fragment program text of a pass (behind the renderer's vertex/fragment header).
std::string user_pass_fragment_source(std::string_view prelude, const UserShaderPass& pass, std::string_view hooked);

struct ChainBindInfo {
  enum class Kind : uint8_t { hooked, native, slot, unresolved } kind = Kind::unresolved;
  size_t slot = 0;
  GLint size = -1, pt = -1;
};

struct ChainProgram {
  GLuint program = 0;
  bool compute = false;
  std::vector<ChainBindInfo> binds;
  GLint input_size = -1, target_size = -1, frame = -1, random = -1;
  // Sizes last written to the program's uniforms; -1 until the first write. Uniforms keep their
  // values with the program, so only a changed size is written again.
  std::vector<std::pair<int32_t, int32_t>> bind_sizes;
  std::pair<int32_t, int32_t> input_written{-1, -1}, target_written{-1, -1};
  uint32_t uniform_writes = 0;  // size uniforms written, for tests
  // The luma-direct variant: its colour uniforms and the frame description they were written for.
  bool direct = false;
  GLint yuv_kind = -1, yuv_mat = -1, yuv_off = -1, chroma_off = -1;
  std::optional<std::tuple<FrameInfo, int32_t, int32_t>> yuv_written;
};

// The unchanged-frame check: a copy of the last chain input and a compute program per format that
// compares it with the new one bit for bit, leaving a flag in a 4-byte storage buffer.
struct ChainDedup {
  struct Program {
    GLuint program = 0;  // 0: the compile failed
    GLint size = -1, force_copy = -1;
  };
  std::map<GLenum, Program> programs;
  GlTexture copy;
  bool copy_valid = false;
  GLuint flag_buffer = 0;
};

struct ChainStats {
  uint32_t passes_run = 0, passes_skipped = 0, barriers = 0;
  bool luma_direct = false;  // the chain started on the luma plane
  bool unchanged = false;    // the frame was found unchanged and the last output handed back
  bool cuda = false;         // the picture came from the CUDA mode
};

// What the runner keeps between calls for one installed chain.
struct ChainRunner {
  ShaderChainPtr chain;
  ChainPlan plan;
  uint64_t generation = 0;
  std::map<uint64_t, ChainProgram> programs;  // by chain_program_key
  std::set<uint64_t> failed;
  std::vector<GLuint> pending_writes;
  std::vector<GlTexture> slots;  // the saved textures of a run, kept for the next one's use
  ChainStats stats;
  ChainDedup dedup;
  // Output size and generation of the last run, for handing its output back on an unchanged frame.
  std::optional<std::tuple<int32_t, int32_t, uint64_t>> output_key;
  // The storage buffer of the chain's weights and the bytes it was filled from, held so that their
  // address cannot be reused by other weights while the buffer stands for them.
  GLuint weights_buffer = 0;
  std::shared_ptr<const std::vector<uint8_t>> weights_source;
  // The CUDA road of the Max presets: its set-up state, the two RGBA16F textures the kernels read
  // and write at the source size, and what the last CUDA frame was made for.
  CudaMaxRoad cuda;
  CudaMaxEnv cuda_env;
  GlTexture cuda_src, cuda_dst;
  bool cuda_reregister = true;
  std::optional<std::tuple<int32_t, int32_t, uint64_t>> cuda_key;
  float cuda_ms = 0;  // smoothed kernel time
  bool cuda_ran = false;  // the shown picture came from the CUDA road
};

// Whether the chain may start on the raw luma plane: the first stage-0 pass whose condition holds
// (MAIN, HOOKED and NATIVE being the source size, OUTPUT the output size; an unknown name or a
// false value passes the pass over) is a compute pass on MAIN binding only MAIN or HOOKED and
// fetching texels of MAIN_raw. When it may, the deciding pass by its place in stage 0.
std::optional<size_t> chain_luma_pass(const ShaderChain& chain, const ChainPlan& plan, int32_t src_w, int32_t src_h,
                                      int32_t out_w, int32_t out_h);

// SipHash-1-3 (zero key) over the generation and pass index (64-bit little-endian), the hook target
// (its bytes, then 0xFF) and the luma-direct flag: one program per pass, hook and variant.
uint64_t chain_program_key(uint64_t generation, uint64_t pass, std::string_view target, bool luma_direct);

// The `random` uniform for an upload count: ((count × 0x9E3779B1) mod 1000) / 1000.
float chain_random(uint64_t uploads);

// Installs a chain: new plan, new generation, programs of the old chain forgotten. No GL call.
// The programs themselves stay in the renderer's program store, shared by text with any later
// chain that has the same pass.
void chain_runner_install(ChainRunner& cr, ShaderChainPtr chain);
// Deletes the dedup copy, its flag buffer and the CUDA textures (the CUDA frame state released
// first) on a frame release, and with them the weights buffer when a chain is switched off: what
// the runner holds in GL outside the texture pool. GL context current.
void chain_runner_release_frame(ChainRunner& cr);
void chain_runner_release_gl(ChainRunner& cr);
// After a seek, a new chain or a reset: the next run registers the CUDA textures again and
// compares no frame with the one before. No GL call.
void chain_runner_reevaluate(ChainRunner& cr);

// The CUDA road for the uploaded frame when the chain is one of the Max presets and the mode is
// (or becomes) active: the converted frame through the kernels, scaled, finished. None when the
// road declines (not applicable, unavailable, or a failure that now turns the mode off for good);
// a texture of name 0 when the conversion drew nothing.
std::optional<GlTexture> run_cuda_road(RendererGl& g, FramePaint& p, ChainRunner& cr, int32_t out_w, int32_t out_h);

// The chain for the uploaded frame at the output size: the CUDA road when it answers, else started on the luma plane when its first
// pass reads only that, else on the converted frame, which when bit-identical to the last one
// hands back the retained output (`p.retained`) unchanged; then the stages and the edge finish.
// A texture of the caller's from then on (the retained output itself on an unchanged frame), or
// none when no frame is uploaded or its conversion drew nothing. Outputs of at most 640x400 show
// the frame converted and scaled. Each call ages the pool by one, drops what is stale after the
// run and sets the paint's statistics (its own time, passes, sizes) when it gave a picture.
// A null runner is the chain without passes.
GlTexture run_shader_chain(RendererGl& g, FramePaint& p, ChainRunner* cr, int32_t out_w, int32_t out_h);
inline GlTexture run_shader_chain(RendererGl& g, FramePaint& p, ChainRunner& cr, int32_t out_w, int32_t out_h) {
  return run_shader_chain(g, p, &cr, out_w, out_h);
}

// The dedup program text for an image-format qualifier ("rgba16f" …).
std::string chain_dedup_source(std::string_view image_format);
// Whether the last output may stand for this call: there is one, made at this output size by this
// chain, and no program of the chain changes from frame to frame (`frame` or `random`).
bool chain_output_reusable(const ChainRunner& cr, bool retained, int32_t out_w, int32_t out_h);
// Compares `input` with the copy of the last input and refreshes the copy; true only when the
// copy was valid, `reusable` holds and not one bit changed. Anything unavailable answers false
// (the chain runs).
bool chain_frame_unchanged(RendererGl& g, ChainRunner& cr, const GlTexture& input, bool reusable);

// The line finish after a chain: `input` drawn through the blit program with its edge finish into
// a pooled texture of the same size, GL_RGBA16F for an HDR frame whose chain ended in
// GL_RGBA16F, else GL_RGB10_A2. Without the blit program the input comes back unchanged.
GlTexture edge_aa_post_pass(RendererGl& g, FramePaint& p, const GlTexture& input, bool release_input);

}  // namespace velmora_anime::vplayer
