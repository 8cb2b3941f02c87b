/*
 * Takes a short cut for shader chains with exactly one active pass by running that pass on the
 * uploaded video planes. pass_luma_cs and direct_user_pass decide whether a compute or a fragment
 * pass qualifies. pass_direct_aa_cs and pass_direct_user then build the program once per chain
 * generation and return the key under which it is stored in the paint. A compute pass writes new
 * luma through run_luma_compute, which aa_present sets up for display with the original chroma; a
 * fragment pass is set up for display by direct_user_present or drawn into a texture by
 * run_direct_user_pass. Uniform values last sent are remembered with each program, so code that
 * writes a uniform elsewhere must reset that record. All program and drawing calls need the GL
 * context current.
 */
#include "vplayer/render/render_direct.hpp"

#include "platform/siphash.hpp"
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_programs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora_anime::vplayer {

namespace {

// Needs p.chain and the chain inside it to be set. The two deciding functions test p.chain first,
// while the program builders rely on their caller having done so.
const ShaderChain& running_chain(const FramePaint& p) { return *p.chain->chain; }

const UserShaderPass& chain_pass(const FramePaint& p, size_t index) {
  const ShaderChain& c = running_chain(p);
  if (index >= c.passes.size()) std::abort();  // callers only pass indexes taken from this chain
  return c.passes[index];
}

// SipHash-1-3 of the chain generation and pass index (8 bytes each, little-endian), a name (its
// bytes and 0xFF) and `tail` little-endian bytes of `variant`.
uint64_t direct_key(uint64_t generation, uint64_t pass, std::string_view name, uint32_t variant, int tail) {
  std::vector<uint8_t> b;
  for (uint64_t v : {generation, pass})
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
  b.insert(b.end(), name.begin(), name.end());
  // The 0xFF ends the name, which has no length in front, so that its last bytes cannot run into
  // the variant's. That byte does not occur in UTF-8 text.
  b.push_back(0xFF);
  for (int i = 0; i < tail; ++i) b.push_back(uint8_t(variant >> (8 * i)));
  return siphash13(b);
}

// Rounds to the nearest integer, saturating; NaN gives 0.
int32_t round_size(double v) {
  // NaN has to go first: clamp would let it through, and converting it to an integer is undefined.
  // Clamping before the cast keeps huge values defined too, and halves round away from zero, so
  // 1279.5 gives 1280.
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(std::round(v), double(std::numeric_limits<int32_t>::min()),
                            double(std::numeric_limits<int32_t>::max())));
}

// Evaluates every pass's condition with MAIN, HOOKED and NATIVE at (w, h) and OUTPUT at the output
// size: the single active pass, none when a condition fails or not exactly one is active.
std::optional<size_t> single_active_pass(const ShaderChain& c, const RpnResolver& sizes) {
  std::optional<size_t> active;
  for (size_t i = 0; i < c.passes.size(); ++i) {
    bool on = true;
    if (c.passes[i].when) {
      const std::optional<double> v = usershader_eval_rpn(*c.passes[i].when, sizes);
      // A condition that cannot be evaluated leaves open whether its pass runs, so the whole
      // search gives up instead of counting the pass as off.
      if (!v) return std::nullopt;
      on = *v != 0;
    }
    if (!on) continue;
    // A second active pass would need the first one's output, which the direct roads do not
    // produce for it.
    if (active) return std::nullopt;
    active = i;
  }
  return active;
}

// The sizes are captured by value, so the resolver stays valid after this call returns. Names
// other than these four, such as a texture saved by another pass, have no size here.
RpnResolver size_resolver(int32_t w, int32_t h, int32_t out_w, int32_t out_h) {
  return [=](std::string_view name) -> std::optional<std::pair<double, double>> {
    if (name == "OUTPUT") return std::pair<double, double>(out_w, out_h);
    if (name == "MAIN" || name == "HOOKED" || name == "NATIVE") return std::pair<double, double>(w, h);
    return std::nullopt;
  };
}

// A pass without a size expression keeps the fallback, the source size. None means that the
// expression failed, which callers must tell apart from a size of 0 or less.
std::optional<int32_t> pass_size(const std::optional<RpnExpr>& e, int32_t fallback, const RpnResolver& sizes) {
  if (!e) return fallback;
  const std::optional<double> v = usershader_eval_rpn(*e, sizes);
  if (!v) return std::nullopt;
  return round_size(*v);
}

// Both sides must be small: 640x400 counts, 640x401 does not. This is the limit up to which
// run_shader_chain shows the frame without the chain, so the direct roads stay out as well.
bool small_output(int32_t out_w, int32_t out_h) { return out_w < 641 && out_h < 401; }

// Prefixes the shader error of the program of `text` with the pass it came from.
void name_error(RendererGl& g, const UserShaderPass& pass, std::string_view what, std::string_view text, bool compute) {
  program_error_name(g.store, program_cache_key(compute, text),
                     fmt::format("{} [{}] {}: ", pass.source_name, pass.description, what));
}

}  // namespace

// The order of the parts matters. The extension line has to precede ordinary GLSL code, and the
// define has to precede the template that may test it. The #line directive restarts the numbering,
// so compile errors in the body refer to the pass's own lines.
std::string direct_pass_fragment_source(std::string_view prelude, const UserShaderPass& pass, bool gather,
                                        bool luma_out) {
  std::string t;
  if (gather) t += kGatherExtension;
  if (luma_out) t += "#define VZ_LUMA_OUT 1\n";
  t += direct_pass_template();
  t += prelude;
  t += "#line 1\n";
  t += pass.body;
  t += direct_pass_tail();
  return t;
}

std::string luma_cs_compute_source(std::string_view prelude, const UserShaderPass& pass, GLenum format) {
  // A pass that names no block size gets 16 x 16, the block that run_luma_compute counts its
  // groups by.
  const uint32_t bw = pass.block_w > 0 ? pass.block_w : 16, bh = pass.block_h > 0 ? pass.block_h : 16;
  // textureGather belongs to the core language from GLSL 4.00 on; older versions need the
  // extension, and it has to be enabled before any declaration.
  std::string t = "#if __VERSION__ < 400\n#extension GL_ARB_texture_gather : enable\n#endif\n";
  t += fmt::format("layout(local_size_x = {}, local_size_y = {}) in;\n", bw, bh);
  t += fmt::format("layout({}, binding = 0) writeonly uniform image2D out_luma;\n", gl_image_format_name(format));
  // texelFetch outside the texture is undefined, hence the clamp to the last texel. textureGather
  // returns its four texels starting at the lower-left of the footprint and going round; the
  // swizzle wzxy reorders them by row, as (0,0), (1,0), (0,1), (1,1).
  t += R"(uniform sampler2D vz_tex_y;
uniform float vz_y_scale;
uniform float vz_y_off;
uniform vec2 MAIN_size;
uniform vec2 MAIN_pt;
uniform vec2 OUT_size;
#define VZ_LUMA_CS 1
float vz_luma_y(ivec2 p) {
  return texelFetch(vz_tex_y, clamp(p, ivec2(0), ivec2(MAIN_size) - 1), 0).r * vz_y_scale + vz_y_off;
}
vec4 vz_luma4_y(vec2 uv) { return textureGather(vz_tex_y, uv).wzxy * vz_y_scale + vz_y_off; }
)";
  t += prelude;
  t += "#line 1\n";
  t += pass.body;
  t += "\nvoid main() { vz_luma_cs(); }\n";
  return t;
}

// Returns whether the program is usable, together with its key in p.direct_user. The flag luma_out
// is part of the key because it changes the program text.
DirectProgramKey pass_direct_user(RendererGl& g, FramePaint& p, size_t index, bool luma_out) {
  const uint64_t key = direct_key(p.chain_generation, index, "direct-user", luma_out ? 1 : 0, 1);
  auto it = p.direct_user.find(key);
  if (it == p.direct_user.end()) {
    const UserShaderPass& pass = chain_pass(p, index);
    // chain_program_sources makes the same test on the header. The two have to agree, since
    // programs are shared by their text and one different byte would mean another compile while a
    // frame is waiting.
    const bool gather = g.caps.vf_header.find(" es") == std::string::npos;
    const std::string text = direct_pass_fragment_source(running_chain(p).prelude, pass, gather, luma_out);
    DirectUserProgram rec;
    if (const GLuint prog = gl_compile_program(g.store, g.caps, text, false); prog != 0) {
      rec.present = vp_finish_uniform_locations(prog, "vz_");
      if (GLint l = glGetUniformLocation(prog, "tex_offset"); l >= 0) glUniform2f(l, 0, 0);
      rec.main_size = glGetUniformLocation(prog, "MAIN_size");
      rec.main_pt = glGetUniformLocation(prog, "MAIN_pt");
      rec.input_size = glGetUniformLocation(prog, "input_size");
      rec.target_size = glGetUniformLocation(prog, "target_size");
      rec.flip_y = glGetUniformLocation(prog, "vz_flip_y");
    } else {
      name_error(g, pass, "direct", text, false);
    }
    // A failed compile is stored as well, with program 0, so a broken pass is not compiled again
    // for each frame. The entry lasts until activate_chain clears the map.
    it = p.direct_user.emplace(key, rec).first;
  }
  return {it->second.present.yuv.program != 0, key};
}

// The counterpart for compute passes. The luma format is part of the key because the image
// qualifier is written into the text: a GL_R8 and a GL_R16 target need separate programs.
DirectProgramKey pass_direct_aa_cs(RendererGl& g, FramePaint& p, size_t index, GLenum luma_format) {
  const uint64_t key = direct_key(p.chain_generation, index, "direct-aa-cs", uint32_t(luma_format), 4);
  auto it = p.direct_compute.find(key);
  if (it == p.direct_compute.end()) {
    const UserShaderPass& pass = chain_pass(p, index);
    const std::string text = luma_cs_compute_source(running_chain(p).prelude, pass, luma_format);
    DirectComputeProgram rec;
    if (const GLuint prog = gl_compile_program(g.store, g.caps, text, true); prog != 0) {
      rec.program = prog;
      // glUniform calls act on the program in use, so it is bound before the sampler is set. Unit
      // 0 stays fixed for the program's lifetime and is where run_luma_compute binds the luma
      // plane.
      glUseProgram(prog);
      if (GLint l = glGetUniformLocation(prog, "vz_tex_y"); l >= 0) glUniform1i(l, 0);
      rec.y_scale = glGetUniformLocation(prog, "vz_y_scale");
      rec.y_off = glGetUniformLocation(prog, "vz_y_off");
      rec.main_size = glGetUniformLocation(prog, "MAIN_size");
      rec.main_pt = glGetUniformLocation(prog, "MAIN_pt");
      rec.out_size = glGetUniformLocation(prog, "OUT_size");
    } else {
      name_error(g, pass, "direct-cs", text, true);
    }
    it = p.direct_compute.emplace(key, rec).first;
  }
  return {it->second.program != 0, key};
}

// Decides whether the luma compute road can take this frame and gives the pass, its output size
// and whether it is a Lite pass. It compiles nothing; the program comes from pass_direct_aa_cs.
std::optional<LumaShortcut> pass_luma_cs(const RendererGl& g, const FramePaint& p, const FrameInfo& f, int32_t out_w,
                                         int32_t out_h) {
  if (!g.caps.compute || g.upload.planes.empty() || p.chain == nullptr || running_chain(p).passes.empty())
    return std::nullopt;
  if (small_output(out_w, out_h)) return std::nullopt;
  if (f.layout.kind >= PlaneLayout::grey || frame_is_hdr(f)) return std::nullopt;
  const GlTexture& y = g.upload.planes[0];
  // The pass conditions and sizes are worked out from the plane, while the dispatch and MAIN_size
  // use the frame, so both have to be the same size.
  if (y.width != f.width || y.height != f.height) return std::nullopt;
  const RpnResolver sizes = size_resolver(y.width, y.height, out_w, out_h);
  const std::optional<size_t> index = single_active_pass(running_chain(p), sizes);
  if (!index) return std::nullopt;
  const UserShaderPass& pass = running_chain(p).passes[*index];
  // The compute program has a single output image, so a pass that saves further textures cannot
  // run here.
  if (!pass.compute || !pass.extra_saves.empty() || pass.body.find("vz_luma_cs") == std::string::npos)
    return std::nullopt;
  const std::optional<int32_t> w = pass_size(pass.width, y.width, sizes), h = pass_size(pass.height, y.height, sizes);
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  const bool lite = pass.description.find("AA-Lite") != std::string::npos;
  // Presented by aa-lite for a Lite pass when that built, else by aa; without one the chain draws.
  if (!(lite && g.programs.aa_lite) && !g.programs.aa) return std::nullopt;
  return LumaShortcut{*index, *w, *h, lite};
}

// Finds the fragment pass that can draw straight to the output: it may read and hook only the main
// image, must save nothing else and must produce exactly the output size. None leaves the frame to
// the other roads.
std::optional<size_t> direct_user_pass(const RendererGl& g, const FramePaint& p, int32_t out_w, int32_t out_h) {
  if (g.programs.direct.program == 0 || g.upload.planes.empty() || !g.upload.info || p.chain == nullptr) return {};
  const FrameInfo& f = *g.upload.info;
  if (small_output(out_w, out_h) || f.layout.kind >= PlaneLayout::grey || frame_is_hdr(f)) return {};
  if (g.upload.planes[0].width != f.width || g.upload.planes[0].height != f.height) return {};
  const RpnResolver sizes = size_resolver(f.width, f.height, out_w, out_h);
  const std::optional<size_t> index = single_active_pass(running_chain(p), sizes);
  if (!index) return {};
  const UserShaderPass& pass = running_chain(p).passes[*index];
  if (pass.compute || hooks_other_than_main(pass.hooks) || binds_other_than_main(pass.binds)) return {};
  if ((pass.save && *pass.save != "MAIN") || !pass.extra_saves.empty()) return {};
  // The body has to use vz_luma without defining it, the same test by which chain_program_sources
  // compiles the direct variant ahead of time.
  if (pass.body.find("vz_luma") == std::string::npos || pass.body.find("float vz_luma(") != std::string::npos) return {};
  const std::optional<int32_t> w = pass_size(pass.width, f.width, sizes), h = pass_size(pass.height, f.height, sizes);
  // An empty optional differs from any number, so a size expression that failed is turned down
  // here too.
  if (w != out_w || h != out_h) return {};
  return index;
}

void run_luma_compute(DirectComputeProgram& prog, const std::vector<GlTexture>& planes, const FrameInfo& f,
                      const GlTexture& target) {
  glUseProgram(prog.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, planes[0].tex);
  // Without a chroma plane, 1 x 1 stands in for the chroma size passed to yuv_matrix.
  const int32_t cw = planes.size() >= 2 ? planes[1].width : 1, ch = planes.size() >= 2 ? planes[1].height : 1;
  const auto values = std::tuple(f, cw, ch, target.width, target.height);
  // Uniforms keep their values with the program, so they are written again only when the frame
  // description, the chroma size or the target size has changed.
  if (prog.sent != values) {
    prog.sent = values;
    const YuvMatrix m = yuv_matrix(f, cw, ch);
    if (prog.y_scale >= 0) glUniform1f(prog.y_scale, m.mat[0]);
    if (prog.y_off >= 0) glUniform1f(prog.y_off, f.full_range ? 0.0f : -0.0625f);
    if (prog.main_size >= 0) glUniform2f(prog.main_size, float(f.width), float(f.height));
    if (prog.main_pt >= 0) glUniform2f(prog.main_pt, 1.0f / float(f.width), 1.0f / float(f.height));
    if (prog.out_size >= 0) glUniform2f(prog.out_size, float(target.width), float(target.height));
  }
  // The format given here has to fit the qualifier compiled into the shader, so the target must
  // have the format the program was built for.
  glBindImageTexture(0, target.tex, 0, GL_FALSE, 0, GL_WRITE_ONLY, target.format);
  // Rounding up counts a partial block as a whole one: 1920x1080 gives 120 x 68 groups, the last
  // row reaching past the picture. The max keeps at least one group each way.
  glDispatchCompute(GLuint(std::max((f.width + 15) / 16, 1)), GLuint(std::max((f.height + 15) / 16, 1)), 1);
  // Image writes are not ordered against later reads by themselves. Without the barrier, the
  // present that samples this luma could still see old texels.
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
}

// Draws the pass into a texture instead of the screen, with subtitles and dither switched off. It
// shares its program with direct_user_present, which is why the records of sent values are cleared
// below.
void run_direct_user_pass(DirectUserProgram& prog, const std::vector<GlTexture>& planes, const FrameInfo& f,
                          GlTexture& target, GLuint scratch, GLuint vao) {
  BuiltinPrograms::Present& pr = prog.present;
  bind_yuv_planes(pr.yuv, planes, f);
  if (pr.loc.has_subs >= 0) glUniform1i(pr.loc.has_subs, 0);
  if (pr.loc.dither >= 0) glUniform1i(pr.loc.dither, 0);
  const float w = float(f.width), h = float(f.height);
  if (prog.main_size >= 0) glUniform2f(prog.main_size, w, h);
  if (prog.main_pt >= 0) glUniform2f(prog.main_pt, 1.0f / w, 1.0f / h);
  if (prog.input_size >= 0) glUniform2f(prog.input_size, w, h);
  // Here target_size is the frame's size, whereas direct_user_present writes the output size into
  // the same uniform.
  if (prog.target_size >= 0) glUniform2f(prog.target_size, w, h);
  // What the present left in these uniforms is no longer there.
  pr.sent = {};
  prog.sent_dither.reset();
  prog.sent_sizes.reset();
  // A scissor rectangle left from earlier drawing would clip the picture in the texture.
  glDisable(GL_SCISSOR_TEST);
  draw_to_texture(target, scratch, vao);
}

// True when no pass would run at these sizes, which includes a chain without passes. A pass
// without a condition runs every time, and a condition that cannot be evaluated counts as running,
// so doubt keeps the chain on.
bool chain_idle(const ShaderChain& c, int32_t w, int32_t h, int32_t out_w, int32_t out_h) {
  const RpnResolver sizes = size_resolver(w, h, out_w, out_h);
  for (const UserShaderPass& pass : c.passes) {
    if (!pass.when) return false;
    const std::optional<double> v = usershader_eval_rpn(*pass.when, sizes);
    if (!v || *v != 0) return false;
  }
  return true;
}

// 0 when the luma already has the output size, 1 when it is at least as large both ways, else 2.
// Luma of 3840x2160 for a 2560x1440 output gives 1, and 1920x1080 gives 2; so does a mixed case
// such as 1920x1080 for 1280x1440.
int aa_is_sr(int32_t luma_w, int32_t luma_h, int32_t out_w, int32_t out_h) {
  if (luma_w == out_w && luma_h == out_h) return 0;
  return luma_w >= out_w && luma_h >= out_h ? 1 : 2;
}

// Binds the textures and writes the uniforms for showing the computed luma, leaving the draw to
// the caller. Unit 0 holds the new luma, 1 and 2 the chroma planes, 3 the subtitles and 4 the
// original luma. An empty result means that no fitting program was built.
AaPresent aa_present(RendererGl& g, FramePaint& p, const FrameInfo& f, int32_t out_w, int32_t out_h, int32_t luma_w,
                     int32_t luma_h, bool lite, const GlTexture& luma, bool flip, bool has_subs, const BarValues& bar,
                     bool dither) {
  std::optional<BuiltinPrograms::Aa>& chosen = lite && g.programs.aa_lite ? g.programs.aa_lite : g.programs.aa;
  if (!chosen) return {};
  BuiltinPrograms::Aa& a = *chosen;
  const std::vector<GlTexture>& planes = g.upload.planes;
  glUseProgram(a.yuv.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, luma.tex);
  if (planes.size() >= 2) {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, planes[1].tex);
  }
  if (planes.size() > 2 && f.layout.kind == PlaneLayout::three_planes) {
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, planes[2].tex);
  }
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, planes[0].tex);
  glActiveTexture(GL_TEXTURE0);
  set_yuv_uniforms(a.yuv, planes, f);
  bool subs = false;
  // The shader is told about subtitles by what was really bound: a request without a texture
  // leaves them off, so it does not sample whatever unit 3 held before.
  if (has_subs && p.subtitle_tex) {
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, p.subtitle_tex->tex);
    glActiveTexture(GL_TEXTURE0);
    subs = true;
  }
  const int32_t cw = planes.size() >= 2 ? planes[1].width : f.width;
  const int32_t ch = planes.size() >= 2 ? planes[1].height : f.height;
  const int is_sr = aa_is_sr(luma_w, luma_h, out_w, out_h);
  const BuiltinPrograms::Aa::Values v{luma_w, luma_h, out_w, out_h, cw, ch, is_sr, int(dither), int(flip)};
  // The comparison covers every value written in this block. A new uniform added here has to join
  // Values, or a change to it alone would not reach the program.
  if (a.sent_aa != v) {
    a.sent_aa = v;
    if (a.loc.dither >= 0) glUniform1i(a.loc.dither, int(dither));
    if (a.luma_size >= 0) glUniform2f(a.luma_size, float(luma_w), float(luma_h));
    if (a.out_size >= 0) glUniform2f(a.out_size, float(out_w), float(out_h));
    if (a.chroma_size >= 0) glUniform2f(a.chroma_size, float(cw), float(ch));
    if (a.is_sr >= 0) glUniform1i(a.is_sr, is_sr);
    if (a.loc.flip_y >= 0) glUniform1i(a.loc.flip_y, int(flip));
  }
  set_overlay_uniforms(a.loc, a.sent, p, subs, bar);
  return {true, is_sr};
}

// Sets up the direct fragment program to show the frame at the output size, with subtitles and
// overlay; the caller draws. It returns false before touching any GL state when the key is unknown
// or its compile had failed.
bool direct_user_present(RendererGl& g, FramePaint& p, uint64_t key, const FrameInfo& f, int32_t out_w, int32_t out_h,
                         bool flip, bool has_subs, const BarValues& bar, bool dither) {
  auto it = p.direct_user.find(key);
  if (it == p.direct_user.end() || it->second.present.yuv.program == 0) return false;
  DirectUserProgram& prog = it->second;
  BuiltinPrograms::Present& pr = prog.present;
  bind_yuv_planes(pr.yuv, g.upload.planes, f);
  bool subs = false;
  if (has_subs && p.subtitle_tex) {
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, p.subtitle_tex->tex);
    glActiveTexture(GL_TEXTURE0);
    subs = true;
  }
  set_overlay_uniforms(pr.loc, pr.sent, p, subs, bar);
  // The record is an optional that run_direct_user_pass empties. An empty one differs from both 0
  // and 1, so the value is written again after such a pass.
  if (prog.sent_dither != int(dither)) {
    prog.sent_dither = int(dither);
    if (pr.loc.dither >= 0) glUniform1i(pr.loc.dither, int(dither));
  }
  const std::array<int32_t, 4> sizes = {f.width, f.height, out_w, out_h};
  if (prog.sent_sizes != sizes) {
    prog.sent_sizes = sizes;
    const float w = float(f.width), h = float(f.height);
    if (prog.main_size >= 0) glUniform2f(prog.main_size, w, h);
    if (prog.main_pt >= 0) glUniform2f(prog.main_pt, 1.0f / w, 1.0f / h);
    if (prog.input_size >= 0) glUniform2f(prog.input_size, w, h);
    if (prog.target_size >= 0) glUniform2f(prog.target_size, float(out_w), float(out_h));
  }
  if (prog.sent_flip != int(flip)) {
    prog.sent_flip = int(flip);
    if (prog.flip_y >= 0) glUniform1i(prog.flip_y, int(flip));
  }
  return true;
}

}  // namespace velmora_anime::vplayer
