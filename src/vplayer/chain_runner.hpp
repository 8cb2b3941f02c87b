#pragma once
// Runs a shader chain on the GPU: the plan of hook stages and saved-texture slots, the passes'
// programs (fragment draws or compute dispatches), their inputs, sizes and conditions, and the
// texture moves between passes with memory barriers only where compute writes are read.
// GUI thread, GL context current.

#include "vplayer/render_frame.hpp"
#include "vplayer/render_seam.hpp"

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
};

struct ChainStats {
  uint32_t passes_run = 0, passes_skipped = 0, barriers = 0;
};

// What the runner keeps between calls for one installed chain.
struct ChainRunner {
  ShaderChainPtr chain;
  ChainPlan plan;
  uint64_t generation = 0;
  std::map<std::tuple<uint64_t, size_t, std::string>, ChainProgram> programs;
  std::set<std::tuple<uint64_t, size_t, std::string>> failed;
  std::vector<GLuint> pending_writes;
  ChainStats stats;
  // The storage buffer of the chain's weights and what it was filled from.
  GLuint weights_buffer = 0;
  const void* weights_data = nullptr;
  size_t weights_len = 0;
};

// The `random` uniform for an upload count: ((count × 0x9E3779B1) mod 1000) / 1000.
float chain_random(uint64_t uploads);

// Installs a chain: new plan, new generation, programs of the old chain forgotten.
void chain_runner_install(ChainRunner& cr, ShaderChainPtr chain);

// Runs the installed chain's stages on `input` (the converted frame, which stays the caller's),
// scaling to the output size before stage 2. The result is a pool texture or `input` itself.
GlTexture run_chain_passes(RendererGl& g, FramePaint& p, ChainRunner& cr, const GlTexture& input, int32_t out_w,
                           int32_t out_h);

}  // namespace velmora_anime::vplayer
