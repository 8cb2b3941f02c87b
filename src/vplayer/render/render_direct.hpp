#pragma once
// The shortcuts for chains that reduce to one pass: that pass rebuilt to read the video planes
// itself (a fragment pass presenting straight to the surface or giving a luma picture, or a luma
// compute pass whose picture the aa programs present), the choice of when they apply, and the
// present set-up of the programs that draw the surface from the planes. GUI thread, GL current.

#include "vplayer/render/render_frame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::vplayer {

// The fragment text of a single user pass that reads the planes: the present uniforms with the
// "vz_" prefix, the luma helpers, the pass and a tail that presents (or, with `luma_out`, writes
// the luma in all four channels).
std::string direct_pass_fragment_source(std::string_view prelude, const UserShaderPass& pass, bool gather,
                                        bool luma_out);
// The compute text of a luma pass (one that defines vz_luma_cs()) writing `out_luma` in `format`.
std::string luma_cs_compute_source(std::string_view prelude, const UserShaderPass& pass, GLenum format);

struct DirectProgramKey {
  bool ready = false;
  uint64_t key = 0;
};
// Builds on first use and finds the direct program of pass `index` of the running chain.
DirectProgramKey pass_direct_user(RendererGl& g, FramePaint& p, size_t index, bool luma_out);
DirectProgramKey pass_direct_aa_cs(RendererGl& g, FramePaint& p, size_t index, GLenum luma_format);

struct LumaShortcut {
  size_t pass = 0;
  int32_t width = 0, height = 0;
  bool lite = false;
};
// The chain's single active luma compute pass for this output, when the luma shortcut applies.
std::optional<LumaShortcut> pass_luma_cs(const RendererGl& g, const FramePaint& p, const FrameInfo& f, int32_t out_w,
                                         int32_t out_h);
// The chain's single active fragment pass that reads luma through the direct template and makes a
// picture of exactly the output size, when the direct user path applies.
std::optional<size_t> direct_user_pass(const RendererGl& g, const FramePaint& p, int32_t out_w, int32_t out_h);

// One luma compute over plane 0 into `target` (R8 or R16).
void run_luma_compute(DirectComputeProgram& prog, const std::vector<GlTexture>& planes, const FrameInfo& f,
                      const GlTexture& target);
// One direct user pass (its luma-output variant) over the planes into `target` at the frame's size.
void run_direct_user_pass(DirectUserProgram& prog, const std::vector<GlTexture>& planes, const FrameInfo& f,
                          GlTexture& target, GLuint scratch, GLuint vao);

struct AaPresent {
  bool done = false;
  int is_sr = 0;
};
// Makes the aa (or, for a Lite pass, aa-lite) program current over `luma` and the planes and sets
// its uniforms; the caller draws the triangle.
AaPresent aa_present(RendererGl& g, FramePaint& p, const FrameInfo& f, int32_t out_w, int32_t out_h, int32_t luma_w,
                     int32_t luma_h, bool lite, const GlTexture& luma, bool flip, bool has_subs, const BarValues& bar,
                     bool dither);
// Likewise for the direct user program under `key`; false when there is none.
bool direct_user_present(RendererGl& g, FramePaint& p, uint64_t key, const FrameInfo& f, int32_t out_w, int32_t out_h,
                         bool flip, bool has_subs, const BarValues& bar, bool dither);

// Whether no pass of `c` runs for a w x h frame shown at out_w x out_h: every pass has a condition
// and each is false with MAIN, HOOKED and NATIVE at the frame's size (one that cannot be evaluated
// counts as running).
bool chain_idle(const ShaderChain& c, int32_t w, int32_t h, int32_t out_w, int32_t out_h);

// `is_sr` of the aa programs: 0 with luma at the output size, 1 when it is at least as large in
// both directions, 2 otherwise.
int aa_is_sr(int32_t luma_w, int32_t luma_h, int32_t out_w, int32_t out_h);

}  // namespace velmora_anime::vplayer
