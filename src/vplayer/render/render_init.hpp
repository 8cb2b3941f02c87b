#pragma once
// What the renderer learns from the GL context once, at its first paint: the capability flags,
// the GLSL headers, the GPU timer queries, the program-binary folder, the shared vertex-array and
// framebuffer objects and the built-in programs.

#include "vplayer/render/render_gl.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_anime::vplayer {

struct GlFacts {
  bool gles = false;
  int32_t major = 0, minor = 0;
  std::function<bool(std::string_view)> has_extension;
};

// The flags and headers the facts allow; `probe` compiles the probe compute shader behind a
// candidate header and tells whether it linked.
GlCaps plan_gl_caps(const GlFacts& facts, const std::function<bool(std::string_view)>& probe);

// The probe compute shader's text (behind the candidate header).
extern const std::string_view kComputeProbeText;

struct BuiltinPrograms {
  ConvertProgram convert;
  SepProgram sep;
  GLuint blit = 0;
  struct Blit {
    GLint has_subs = -1, sub_rect = -1, sub_uv_scale = -1, sub_uv_max = -1, dither = -1, prog_bar = -1,
          prog_col = -1, finish = -1, src_pt = -1, flip_y = -1;
  } blit_loc;
  // Optional: the blit built with `finish` fixed at 0, for the presents that never finish;
  // without it they take the blit.
  GLuint blit_plain = 0;
  Blit blit_plain_loc;
  // Optional: planes to the surface in one pass; the overlay uniforms are the blit's names, with
  // the subtitles on unit 3.
  ConvertProgram direct;
  Blit direct_loc;

  // Values last sent to a present program's subtitle and bar uniforms.
  struct OverlayCache {
    std::optional<int> has_subs;
    std::array<float, 8> sub{};  // rectangle, uv scale, uv max
    std::optional<std::array<float, 2>> bar;
    std::optional<std::array<float, 4>> colour;
  };
  // A program that reads the planes and presents with the overlays (subtitles on unit 3).
  struct Present {
    ConvertProgram yuv;
    Blit loc;
    OverlayCache sent;
  };
  struct Cr : Present {
    GLint src_size = -1, l_raw = -1;
    std::optional<std::array<int32_t, 2>> sent_src_size;
    std::optional<int> sent_l_raw, sent_dither;
  };
  struct Aa : Present {
    GLint luma_size = -1, out_size = -1, chroma_size = -1, is_sr = -1;
    struct Values {
      int32_t luma_w = 0, luma_h = 0, out_w = 0, out_h = 0, chroma_w = 0, chroma_h = 0;
      int is_sr = 0, dither = 0, flip = 0;
      friend bool operator==(const Values&, const Values&) = default;
    };
    std::optional<Values> sent_aa;
  };
  // Optional, with the gather extension where the context is not GLSL ES: the Catmull-Rom luma
  // upscaler and the two presenters of a luma compute pass.
  std::optional<Cr> cr;
  std::optional<Aa> aa, aa_lite;
  OverlayCache direct_sent;
  std::optional<int> direct_dither;

  // The convert, direct and sep programs built for one plane kind and transfer, or one direction
  // and tap count, made on first use; program 0 marks a failed build, for which the general
  // program above stands in.
  struct Direct : Present {
    std::optional<int> sent_dither;
  };
  std::map<int, ConvertProgram> convert_for;
  std::map<int, Direct> direct_for;
  std::map<int, SepProgram> sep_for;
  // The two halves of a downscale from the planes: the luma sep pass by tap count, the chroma's
  // across pass by plane kind and tap count, and the presenting half by plane kind and the taps of
  // luma and chroma; made on first use, program 0 marks a failed build (the frame then takes the
  // convert and the general scaler).
  struct Down : Present {
    GLint src_size = -1, scale = -1, c_size = -1, c_scale = -1;
    std::optional<std::array<float, 6>> sent_src;  // luma width, height, scale; chroma's likewise
    std::optional<int> sent_dither;
  };
  struct ChromaAcross {
    ConvertProgram yuv;
    GLint src_size = -1, scale = -1;
  };
  std::map<int, SepProgram> sep_luma_for;
  std::map<int, ChromaAcross> chroma_across_for;
  std::map<int, Down> down_for;
};

// A chain's single fragment pass rebuilt to read the planes ("vz_" uniforms); no program marks a
// failed build.
struct DirectUserProgram {
  BuiltinPrograms::Present present;
  GLint main_size = -1, main_pt = -1, input_size = -1, target_size = -1, flip_y = -1;
  std::optional<std::array<int32_t, 4>> sent_sizes;  // frame width, height, output width, height
  std::optional<int> sent_flip, sent_dither;
};
// A chain's luma compute pass rebuilt to read plane 0; no program marks a failed build.
struct DirectComputeProgram {
  GLuint program = 0;
  GLint y_scale = -1, y_off = -1, main_size = -1, main_pt = -1, out_size = -1;
  std::optional<std::tuple<FrameInfo, int32_t, int32_t, int32_t, int32_t>> sent;  // frame, chroma and output size
};

// The colour, subtitle and bar locations of a present program under `prefix`; its subtitle
// sampler is tied to unit 3.
BuiltinPrograms::Present vp_finish_uniform_locations(GLuint program, std::string_view prefix);

// The GL side of the player's renderer.
struct RendererGl {
  bool initialised = false;
  std::optional<std::string> init_error;
  std::string description;  // "GL 4.5 · llvmpipe (...)"
  GlCaps caps;
  GLuint timers[3] = {0, 0, 0};
  GLuint vao = 0, scratch_fbo = 0;
  ProgramStore store;
  BuiltinPrograms programs;
  PlaneUpload upload;
  // GL runs in software (llvmpipe and the like): only there do the paths that stand in for a
  // GPU's speed draw, a downscale in one pass or on the processor. Decided at init from the
  // renderer's name unless set before.
  std::optional<bool> software_gl;
  // Of those, downscales go through the processor; follows software_gl unless set before.
  std::optional<bool> cpu_downscale;
};

// The convert and direct programs for frames like `f`, and the sep program for one pass: the
// specialised build when it compiled, else the general one. Null when neither exists.
const ConvertProgram* convert_program_for(RendererGl& r, const FrameInfo& f);
BuiltinPrograms::Direct* direct_program_for(RendererGl& r, const FrameInfo& f, int plain = 0);
const SepProgram* sep_program_for(RendererGl& r, bool horizontal, int taps);
// The halves of the downscale from the planes for `taps` (across, then down for frames like `f`);
// null when they did not build.
const SepProgram* sep_luma_program_for(RendererGl& r, int taps);
const BuiltinPrograms::ChromaAcross* chroma_across_program_for(RendererGl& r, const FrameInfo& f, int taps);
// `chroma_taps` 0 reads the chroma from the planes.
BuiltinPrograms::Down* down_program_for(RendererGl& r, const FrameInfo& f, int taps, int chroma_taps = 0);

// Runs once per renderer (the flag is set first, so also once after a failure). `runtime_root`
// is where "shader_cache" lives.
void renderer_gl_init(RendererGl& r, const std::filesystem::path& runtime_root);

}  // namespace velmora_anime::vplayer
