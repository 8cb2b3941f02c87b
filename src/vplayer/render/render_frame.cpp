#include "vplayer/render/render_frame.hpp"

#include "records/paths.hpp"
#include "vplayer/render/render_direct.hpp"
#include "vplayer/render/render_programs.hpp"
#include "vplayer/render/chain_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace velmora_anime::vplayer {

namespace {

GLenum intermediate_format(const FrameInfo& f) {
  if (frame_is_hdr(f)) return GL_RGBA16F;
  return f.layout.depth > 8 ? GL_RGB10_A2 : GL_RGBA8;
}

// Everything of the toolkit's GL state the paint touches, put back on the way out.
class SavedGlState {
 public:
  SavedGlState() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo_);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo_);
    glGetIntegerv(GL_VIEWPORT, viewport_);
    glGetIntegerv(GL_SCISSOR_BOX, scissor_);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao_);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active_);
    for (int i = 0; i < kUnits; ++i) {
      glActiveTexture(GLenum(GL_TEXTURE0 + i));
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures_[i]);
    }
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack_buffer_);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpack_align_);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &unpack_row_);
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_align_);
    blend_ = glIsEnabled(GL_BLEND);
    scissor_test_ = glIsEnabled(GL_SCISSOR_TEST);
    if (epoxy_is_desktop_gl()) srgb_ = glIsEnabled(GL_FRAMEBUFFER_SRGB);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_);
  }
  ~SavedGlState() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fbo_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo_));
    glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
    glScissor(scissor_[0], scissor_[1], scissor_[2], scissor_[3]);
    glUseProgram(GLuint(program_));
    glBindVertexArray(GLuint(vao_));
    for (int i = 0; i < kUnits; ++i) {
      glActiveTexture(GLenum(GL_TEXTURE0 + i));
      glBindTexture(GL_TEXTURE_2D, GLuint(textures_[i]));
    }
    glActiveTexture(GLenum(active_));
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack_buffer_));
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpack_align_);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, unpack_row_);
    glPixelStorei(GL_PACK_ALIGNMENT, pack_align_);
    set(GL_BLEND, blend_);
    set(GL_SCISSOR_TEST, scissor_test_);
    if (epoxy_is_desktop_gl()) set(GL_FRAMEBUFFER_SRGB, srgb_);
    glClearColor(clear_[0], clear_[1], clear_[2], clear_[3]);
  }
  SavedGlState(const SavedGlState&) = delete;
  SavedGlState& operator=(const SavedGlState&) = delete;
  GLuint draw_framebuffer() const { return GLuint(draw_fbo_); }

 private:
  static void set(GLenum cap, GLboolean on) { on == GL_TRUE ? glEnable(cap) : glDisable(cap); }
  static constexpr int kUnits = 5;
  GLint draw_fbo_ = 0, read_fbo_ = 0, viewport_[4] = {}, scissor_[4] = {}, program_ = 0, vao_ = 0, active_ = 0;
  GLint textures_[kUnits] = {}, unpack_buffer_ = 0, unpack_align_ = 4, unpack_row_ = 0, pack_align_ = 4;
  GLboolean blend_ = GL_FALSE, scissor_test_ = GL_FALSE, srgb_ = GL_FALSE;
  GLfloat clear_[4] = {};
};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Uploads the frame into the current planes; false when it could not be shown (nothing changed).
bool upload_frame(RendererGl& g, FramePaint& p, const VideoFrame& vf) {
  if (vf.frame == nullptr || vf.width <= 0 || vf.height <= 0 || !vf.layout.supported()) return false;
  FrameInfo info;
  info.width = vf.width;
  info.height = vf.height;
  info.colorspace = vf.colorspace;
  info.transfer = vf.color_trc;
  info.chroma_location = vf.chroma_location;
  info.layout = vf.layout;
  info.full_range = vf.full_range;
  PlaneData slots[8];
  for (int i = 0; i < 8; ++i) slots[i] = {vf.frame->data[i], vf.frame->linesize[i]};
  upload_planes(g.upload, g.caps, info, slots, 8);
  p.frame_id = vf.sequence;
  return true;
}

FramePaint::FrameIdentity identity_of(const VideoFrame& f) { return {f.sequence, f.pts, f.serial}; }

// Small surfaces never run the chain.
bool chain_bypassed(int32_t w, int32_t h) { return w < 641 && h < 401; }

// Whether the installed chain, which runs at this output size, runs none of its passes for the
// frame (the mode's ratio bands leave them out); the CUDA road counts as running.
bool running_chain_idle(const FramePaint& p, const VideoFrame& f, int32_t out_w, int32_t out_h) {
  const ChainRunner& cr = *p.chain;
  return cr.chain && !cuda_max_applies(cr.chain->source_names) &&
         chain_idle(*cr.chain, f.width, f.height, out_w, out_h);
}

// The format a frame is scaled into on the processor for an out_w x out_h surface, when it goes
// that road: a downscale through the Mitchell scaler with GL in software and no pass of a chain
// running. A GPU scales faster than the processor: only software GL goes this road.
std::optional<AVPixelFormat> cpu_road(const RendererGl& g, const FramePaint& p, const VideoFrame& f, int32_t out_w,
                                      int32_t out_h) {
  if (!g.software_gl.value_or(false) || !g.cpu_downscale.value_or(false)) return std::nullopt;
  const std::optional<AVPixelFormat> format = cpu_scale_format(f, g.caps.gles);
  if (!format || !cpu_scale_wanted(f.width, f.height, out_w, out_h)) return std::nullopt;
  if (p.chain != nullptr && !chain_bypassed(out_w, out_h) && !running_chain_idle(p, f, out_w, out_h))
    return std::nullopt;
  return format;
}

// Uploads `f` scaled on the processor; false when the scaler refused it (nothing changed).
bool upload_cpu_scaled(RendererGl& g, FramePaint& p, const std::shared_ptr<VideoFrame>& f, AVPixelFormat format,
                       int32_t out_w, int32_t out_h) {
  const std::optional<CpuScaled> s = p.cpu_scaler.scale(*f, format, out_w, out_h);
  if (!s) return false;
  upload_planes(g.upload, g.caps, s->info, s->slots, 3);
  p.frame_id = f->sequence;
  p.cpu_source = f;
  return true;
}

// A frame scaled on the processor follows the output size; where that road no longer applies, the
// original goes up as it is. True when the planes changed.
bool refit_cpu_frame(RendererGl& g, FramePaint& p, int32_t out_w, int32_t out_h) {
  const std::shared_ptr<VideoFrame> f = p.cpu_source;
  const std::optional<AVPixelFormat> cpu = cpu_road(g, p, *f, out_w, out_h);
  if (cpu && g.upload.info && g.upload.info->width == out_w && g.upload.info->height == out_h) return false;
  // The same frame id now stands for other planes.
  p.convert_key[0].reset();
  if (!cpu || !upload_cpu_scaled(g, p, f, *cpu, out_w, out_h)) {
    upload_frame(g, p, *f);
    p.cpu_source.reset();
  }
  return true;
}

// Swaps the current planes with the ones uploaded ahead, with their luma and convert keys.
void swap_with_ahead(RendererGl& g, FramePaint& p) {
  std::swap(g.upload.planes, p.spare_planes);
  std::swap(p.luma[0], p.luma[1]);
  std::swap(p.convert_key[0], p.convert_key[1]);
}

// The due frame (unless it was uploaded a frame ago), then the frame after it into the spare
// planes when the path asked for it. Both records are dropped here.
bool take_frames(RendererGl& g, FramePaint& p, int32_t out_w, int32_t out_h) {
  bool took = false;
  if (std::shared_ptr<VideoFrame> f = std::move(p.pending)) {
    if (p.last_serial != f->serial) {
      // A seek: what the chain runner remembers of the last frames no longer applies.
      if (p.chain != nullptr) chain_runner_reevaluate(*p.chain);
      p.last_serial = f->serial;
    }
    const Clock::time_point t0 = Clock::now();
    const std::optional<AVPixelFormat> cpu = cpu_road(g, p, *f, out_w, out_h);
    if (!cpu || !upload_cpu_scaled(g, p, f, *cpu, out_w, out_h)) {
      p.cpu_source.reset();
      if (p.ahead == identity_of(*f) && p.ahead_info && !p.spare_planes.empty()) {
        swap_with_ahead(g, p);
        g.upload.info = p.ahead_info;
        p.frame_id = f->sequence;
        ++p.ahead_hits;
      } else {
        upload_frame(g, p, *f);
      }
    }
    p.ahead.reset();
    p.upload_ms = ms_since(t0);
    p.last_upload = t0;
    ++p.uploads;
    took = true;
  }
  if (std::shared_ptr<VideoFrame> n = std::move(p.next)) {
    ++p.next_received;
    if (p.wants_next && n->sequence != p.frame_id) {
      std::swap(g.upload.planes, p.spare_planes);
      const std::optional<FrameInfo> info = g.upload.info;
      const uint64_t id = p.frame_id;
      upload_frame(g, p, *n);
      p.ahead_info = g.upload.info;
      if (p.ahead_info && p.frame_id == n->sequence) p.ahead = identity_of(*n);
      g.upload.info = info;
      p.frame_id = id;
      std::swap(g.upload.planes, p.spare_planes);
      p.convert_key[1].reset();
    }
  }
  return took;
}

void delete_pool(FramePaint& p) {
  for (PooledTexture& e : p.pool) gl_delete_texture_fbo(e.tex);
  p.pool.clear();
}

// Keeps the pooled textures of w x h in `format` only.
void trim_pool(FramePaint& p, int32_t w, int32_t h, GLenum format) {
  for (size_t i = 0; i < p.pool.size();) {
    const GlTexture& t = p.pool[i].tex;
    if (t.width != w || t.height != h || t.format != format) {
      gl_delete_texture_fbo(p.pool[i].tex);
      p.pool[i] = p.pool.back();
      p.pool.pop_back();
    } else {
      ++i;
    }
  }
}

void delete_luma(FramePaint& p) {
  for (std::optional<GlTexture>& t : p.luma) {
    if (t) gl_delete_texture_fbo(*t);
    t.reset();
  }
  if (p.chroma_across) gl_delete_texture_fbo(*p.chroma_across);
  p.chroma_across.reset();
  p.convert_key = {};
}

}  // namespace

GlTexture convert_to_texture(RendererGl& g, FramePaint& p) {
  if (!g.upload.info) return {};
  const FrameInfo& info = *g.upload.info;
  const ConvertProgram* prog = convert_program_for(g, info);
  GlTexture rgb = renderer_texture_take(p, g.caps, info.width, info.height, intermediate_format(info));
  if (prog == nullptr || !convert_draw(*prog, g.upload, rgb, g.scratch_fbo, g.vao)) {
    renderer_texture_put(p, rgb);
    return {};
  }
  return rgb;
}

namespace {

// Runs the chain for the current frame at w x h into the retained picture. A run that gives
// nothing leaves none: the old picture goes back to the pool and the surface shows black.
void render_retained(RendererGl& g, FramePaint& p, int32_t w, int32_t h) {
  const GlTexture out = run_shader_chain(g, p, p.chain, w, h);
  if (p.retained && p.retained->tex != out.tex) renderer_texture_put(p, *p.retained);
  p.retained.reset();
  if (out.tex != 0) p.retained = out;
  p.retained_key = FramePaint::Key{p.frame_id, w, h, p.chain_generation};
  p.retained_finished = out.tex != 0;
}

void upload_subtitle(FramePaint& p) {
  std::optional<SubtitleImage> img = std::move(p.pending_subtitle);
  p.pending_subtitle.reset();
  if (!img) return;
  const SubtitleImage& s = *img;
  const bool usable = s.width >= 1 && s.height >= 1 && s.ref_width >= 1 && s.ref_height >= 1 && !s.suppressed &&
                      s.rgba.size() >= size_t(s.width) * size_t(s.height) * 4;
  if (!usable) {
    p.has_subs = false;
    return;
  }
  std::optional<std::array<int32_t, 2>> have;
  if (p.subtitle_tex) have = std::array<int32_t, 2>{p.subtitle_tex->width, p.subtitle_tex->height};
  if (auto size = subtitle_texture_size(have, s.width, s.height, s.ref_width, s.ref_height)) {
    if (p.subtitle_tex) gl_delete_texture_fbo(*p.subtitle_tex);
    p.subtitle_tex = gl_texture_alloc(GlCaps{}, (*size)[0], (*size)[1], GL_RGBA8);
  }
  const GlTexture& t = *p.subtitle_tex;
  glBindTexture(GL_TEXTURE_2D, t.tex);
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, s.width, s.height, GL_RGBA, GL_UNSIGNED_BYTE, s.rgba.data());
  const float rw = float(s.ref_width), rh = float(s.ref_height), tw = float(t.width), th = float(t.height);
  p.sub_rect = {float(s.x) / rw, float(s.y) / rh, float(s.width) / rw, float(s.height) / rh};
  p.sub_uv_scale = {float(s.width) / tw, float(s.height) / th};
  // Half a texel in from the image's edge, so bilinear reads never pick up the unused border.
  p.sub_uv_max = {std::max(float(s.width) - 0.5f, 0.0f) / tw, std::max(float(s.height) - 0.5f, 0.0f) / th};
  p.has_subs = true;
}

// Reads the sample of the query whose turn it is, when it is ready.
void read_gpu_timer(const RendererGl& g, FramePaint& p) {
  GpuTimer& t = p.timer;
  const int i = t.next;
  if (!g.caps.timer || !t.pending[i]) return;
  GLint available = 0;
  glGetQueryObjectiv(g.timers[i], GL_QUERY_RESULT_AVAILABLE, &available);
  if (available == 0) return;
  GLuint ns = 0;
  glGetQueryObjectuiv(g.timers[i], GL_QUERY_RESULT, &ns);
  t.pending[i] = false;
  if (t.generation[i] != p.chain_generation) return;  // it measured another chain
  double ms = double(ns) * 1e-6;
  // The GL query does not see the kernels' time: the CUDA road's own timing stands in when larger.
  if (p.chain != nullptr && p.chain->cuda_ran && p.chain->cuda_ms > ms) ms = p.chain->cuda_ms;
  t.gpu_ms = t.gpu_ms == 0 ? ms : 0.8 * t.gpu_ms + 0.2 * ms;
}

// Samples the first four presents, then one in sixteen.
bool start_gpu_timer(const RendererGl& g, FramePaint& p) {
  GpuTimer& t = p.timer;
  if (!g.caps.timer) return false;
  const uint64_t n = t.presented++;
  const int i = t.next;
  if (!(n < 4 || n % 16 == 0) || t.pending[i] || g.timers[i] == 0) return false;
  glBeginQuery(GL_TIME_ELAPSED, g.timers[i]);
  t.generation[i] = p.chain_generation;
  return true;
}

void end_gpu_timer(FramePaint& p) {
  glEndQuery(GL_TIME_ELAPSED);
  p.timer.pending[p.timer.next] = true;
  p.timer.next = (p.timer.next + 1) % 3;
}

}  // namespace

// Subtitles and progress bar of a present program, each uniform sent only when it changed.
void set_overlay_uniforms(const BuiltinPrograms::Blit& loc, BuiltinPrograms::OverlayCache& c, const FramePaint& p,
                          bool subs, const BarValues& bar) {
  const std::array<float, 8> sub = {p.sub_rect[0],     p.sub_rect[1],     p.sub_rect[2],   p.sub_rect[3],
                                    p.sub_uv_scale[0], p.sub_uv_scale[1], p.sub_uv_max[0], p.sub_uv_max[1]};
  if (c.has_subs != int(subs) || (subs && c.sub != sub)) {
    c.has_subs = int(subs);
    if (loc.has_subs >= 0) glUniform1i(loc.has_subs, int(subs));
    if (subs) {
      c.sub = sub;
      if (loc.sub_rect >= 0) glUniform4f(loc.sub_rect, sub[0], sub[1], sub[2], sub[3]);
      if (loc.sub_uv_scale >= 0) glUniform2f(loc.sub_uv_scale, sub[4], sub[5]);
      if (loc.sub_uv_max >= 0) glUniform2f(loc.sub_uv_max, sub[6], sub[7]);
    }
  }
  const std::array<float, 2> bar_xy = {bar.fraction, bar.thickness};
  if (c.bar != bar_xy) {
    c.bar = bar_xy;
    if (loc.prog_bar >= 0) glUniform2f(loc.prog_bar, bar.fraction, bar.thickness);
  }
  if (bar.fraction > 0 && c.colour != bar.colour) {
    c.colour = bar.colour;
    if (loc.prog_col >= 0) glUniform4f(loc.prog_col, bar.colour[0], bar.colour[1], bar.colour[2], bar.colour[3]);
  }
}

namespace {

// The subtitle texture on unit 3 when there is one to show, else `fallback`; whether it showed.
bool bind_subtitles(const FramePaint& p, bool has_subs, GLuint fallback) {
  const bool subs = has_subs && p.subtitle_tex.has_value();
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, subs ? p.subtitle_tex->tex : fallback);
  glActiveTexture(GL_TEXTURE0);
  return subs;
}

// Luma pictures are 8-bit for a Lite pass, under GLSL ES and for 8-bit frames.
GLenum luma_format(const RendererGl& g, const FrameInfo& f, bool lite) {
  return lite || g.caps.gles || f.layout.depth <= 8 ? GL_R8 : GL_R16;
}

// Keeps luma slot `i` when it has this size and format, else replaces it from the pool; true when
// it was replaced (whatever it held is gone).
bool prepare_luma_slot(RendererGl& g, FramePaint& p, int i, int32_t w, int32_t h, GLenum format) {
  std::optional<GlTexture>& t = p.luma[i];
  if (t && t->width == w && t->height == h && t->format == format) return false;
  if (t) gl_delete_texture_fbo(*t);
  t = renderer_texture_take(p, g.caps, w, h, format);
  p.convert_key[i].reset();
  return true;
}

// Whether the frame uploaded ahead can have its luma computed now: same geometry and layout as
// the current frame, and not computed yet for this program.
bool ahead_usable(const RendererGl& g, const FramePaint& p, uint64_t program) {
  if (!p.ahead || !p.ahead_info || p.spare_planes.empty() || !g.upload.info) return false;
  const FrameInfo& a = *p.ahead_info;
  const FrameInfo& c = *g.upload.info;
  if (a.width != c.width || a.height != c.height || !(a.layout == c.layout)) return false;
  return p.convert_key[1] != FramePaint::ConvertKey{p.ahead->sequence, program};
}

// How the paint draws the picture: one of the direct paths, or the chain into the retained output.
enum class DrawPath : uint8_t { direct, aa, direct_a4k, direct_a4k2, direct_cr, direct_down, cpu_finish, chain };

// The picture at about its own size, or a small output not far below it: the planes go straight
// to the surface in one pass, without an RGB intermediate.
bool direct_path(const RendererGl& g, const FramePaint& p, int32_t out_w, int32_t out_h) {
  if (g.programs.direct.program == 0 || g.upload.planes.empty() || !g.upload.info) return false;
  // Small outputs never run the chain, so only there may an installed one be passed by.
  const bool small = out_w < 641 && out_h < 401;
  if (p.chain != nullptr && !small) return false;
  const int32_t w = g.upload.info->width, h = g.upload.info->height;
  if (std::abs(w - out_w) <= 1 && std::abs(h - out_h) <= 1) return true;
  return out_w < 641 && float(out_w) / float(std::max(w, 1)) >= 0.75f &&
         float(out_h) / float(std::max(h, 1)) >= 0.75f;
}

// A frame at the surface's size (scaled on the processor or not) is read texel for texel, its
// subsampled chroma bilinearly, and without overlays by a program that leaves them out: which of
// those programs, or 0 for the general one.
int plain_read(const FramePaint& p, const FrameInfo& f, bool dither, int32_t out_w, int32_t out_h) {
  const bool sized = p.cpu_source || (f.width == out_w && f.height == out_h);
  if (!sized || dither || (p.has_subs && p.subtitle_tex) || frame_is_hdr(f)) return 0;
  switch (f.layout.kind) {
    case PlaneLayout::rgba: return kPlainTexels;
    case PlaneLayout::two_planes: return kPlainChromaBilinear;
    case PlaneLayout::three_planes:
      return f.layout.log2_chroma_w != 0 || f.layout.log2_chroma_h != 0 ? kPlainChromaBilinear : kPlainTexels;
    default: return 0;
  }
}

void draw_direct(RendererGl& g, FramePaint& p, const BarValues& bar, bool dither, int32_t out_w, int32_t out_h) {
  const FrameInfo& f = *g.upload.info;
  const int plain = plain_read(p, f, dither, out_w, out_h);
  BuiltinPrograms::Direct* v = plain != 0 ? direct_program_for(g, f, plain) : nullptr;
  if (v == nullptr) v = direct_program_for(g, f);
  const BuiltinPrograms::Blit& loc = v != nullptr ? v->loc : g.programs.direct_loc;
  std::optional<int>& sent_dither = v != nullptr ? v->sent_dither : g.programs.direct_dither;
  bind_yuv_planes(v != nullptr ? v->yuv : g.programs.direct, g.upload);
  const bool subs = bind_subtitles(p, p.has_subs, g.upload.planes[0].tex);
  set_overlay_uniforms(loc, v != nullptr ? v->sent : g.programs.direct_sent, p, subs, bar);
  if (sent_dither != int(dither)) {
    sent_dither = int(dither);
    if (loc.dither >= 0) glUniform1i(loc.dither, int(dither));
  }
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// An upscale without a chain: the Catmull-Rom luma of the cr program, straight to the surface.
bool direct_cr_path(const RendererGl& g, const FramePaint& p, int32_t out_w, int32_t out_h) {
  if (!g.programs.cr || g.upload.planes.empty() || !g.upload.info) return false;
  const FrameInfo& f = *g.upload.info;
  const bool small = out_w < 641 && out_h < 401;
  if (f.layout.kind >= PlaneLayout::grey || (p.chain != nullptr && !small) || frame_is_hdr(f)) return false;
  if (g.upload.planes[0].width != f.width || g.upload.planes[0].height != f.height) return false;
  return out_w >= f.width && out_h >= f.height && (out_w > f.width || out_h > f.height);
}

// The cr program over the planes; `luma` (a finished luma picture at the frame's size) stands in
// for plane 0 when given.
void draw_cr(RendererGl& g, FramePaint& p, const GlTexture* luma, const BarValues& bar, bool dither) {
  BuiltinPrograms::Cr& cr = *g.programs.cr;
  const FrameInfo& f = *g.upload.info;
  bind_yuv_planes(cr.yuv, g.upload.planes, f);
  if (luma != nullptr) glBindTexture(GL_TEXTURE_2D, luma->tex);
  const bool subs = bind_subtitles(p, p.has_subs, g.upload.planes[0].tex);
  set_overlay_uniforms(cr.loc, cr.sent, p, subs, bar);
  if (cr.sent_dither != int(dither)) {
    cr.sent_dither = int(dither);
    if (cr.loc.dither >= 0) glUniform1i(cr.loc.dither, int(dither));
  }
  const std::array<int32_t, 2> size = {f.width, f.height};
  const int l_raw = luma != nullptr ? 1 : 0;
  if (cr.sent_src_size != size || cr.sent_l_raw != l_raw) {
    cr.sent_src_size = size;
    cr.sent_l_raw = l_raw;
    if (cr.src_size >= 0) glUniform2f(cr.src_size, float(f.width), float(f.height));
    if (cr.l_raw >= 0) glUniform1i(cr.l_raw, l_raw);
  }
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Mark the luma slot's content as the frame's luma scaled across by the downscale's first half,
// alone or with the chroma beside it.
constexpr uint64_t kDownLumaKey = 0, kDownLumaChromaKey = 1;

// A downscale without a chain: the luma is scaled across into luma slot 0 (kept while the frame
// lasts), with the chroma, when it would shrink, scaled across beside it; then down by `down`,
// straight to the surface.
struct DownPlan {
  BuiltinPrograms::Down* down = nullptr;
  const BuiltinPrograms::ChromaAcross* chroma = nullptr;  // null: chroma read from the planes
};

// The downscale's programs for this frame and output; none where the convert and the scaler must
// run instead.
std::optional<DownPlan> direct_down_plan(RendererGl& g, const FramePaint& p, int32_t out_w, int32_t out_h) {
  if (g.upload.planes.size() < 2 || !g.upload.info) return std::nullopt;
  const FrameInfo& f = *g.upload.info;
  const bool small = out_w < 641 && out_h < 401;
  // It stands in for a GPU's speed, and leaves out the dither: hardware GL runs the chain's scaler.
  if (!g.software_gl.value_or(false)) return std::nullopt;
  if (f.layout.kind >= PlaneLayout::grey || (p.chain != nullptr && !small) || frame_is_hdr(f)) return std::nullopt;
  // Without 16-bit textures a deep frame's luma would lose its low bits between the halves.
  if (f.layout.depth > 8 && g.caps.gles) return std::nullopt;
  const GlTexture& y = g.upload.planes[0];
  const GlTexture& c = g.upload.planes[1];
  if (y.width != f.width || y.height != f.height || out_w >= f.width || out_h >= f.height) return std::nullopt;
  if (scaler_choice(f.width, f.height, out_w, out_h) != ScalerKind::mitchell) return std::nullopt;
  if (sep_luma_program_for(g, sep_params(f.width, out_w).taps) == nullptr) return std::nullopt;
  const int luma_taps = sep_params(f.height, out_h).taps;
  // Bilinear chroma stands for the chroma's own scaler only while it is not shrunk.
  if (c.width <= out_w && c.height <= out_h) {
    BuiltinPrograms::Down* d = down_program_for(g, f, luma_taps);
    return d != nullptr ? std::optional(DownPlan{d, nullptr}) : std::nullopt;
  }
  const BuiltinPrograms::ChromaAcross* across = chroma_across_program_for(g, f, sep_params(c.width, out_w).taps);
  if (across == nullptr) return std::nullopt;
  BuiltinPrograms::Down* d = down_program_for(g, f, luma_taps, sep_params(c.height, out_h).taps);
  return d != nullptr ? std::optional(DownPlan{d, across}) : std::nullopt;
}

GLenum chroma_across_format(const RendererGl& g, const FrameInfo& f) {
  return luma_format(g, f, false) == GL_R16 ? GL_RG16 : GL_RG8;
}

// Scales the frame's luma (and with the plan's chroma program its chroma) across, unless the
// slots hold them already.
void down_across(RendererGl& g, FramePaint& p, const DownPlan& plan, int32_t out_w) {
  const FrameInfo& f = *g.upload.info;
  bool replaced = prepare_luma_slot(g, p, 0, out_w, f.height, luma_format(g, f, false));
  if (plan.chroma != nullptr) {
    const GlTexture& c = g.upload.planes[1];
    const GLenum format = chroma_across_format(g, f);
    std::optional<GlTexture>& t = p.chroma_across;
    if (!t || t->width != out_w || t->height != c.height || t->format != format) {
      if (t) gl_delete_texture_fbo(*t);
      t = renderer_texture_take(p, g.caps, out_w, c.height, format);
      replaced = true;
    }
  }
  const FramePaint::ConvertKey key{p.frame_id, plan.chroma != nullptr ? kDownLumaChromaKey : kDownLumaKey};
  if (!replaced && p.convert_key[0] == key) return;
  sep_pass(*sep_luma_program_for(g, sep_params(f.width, out_w).taps), g.upload.planes[0], *p.luma[0], true,
           g.scratch_fbo, g.vao);
  if (plan.chroma != nullptr) {
    const BuiltinPrograms::ChromaAcross& a = *plan.chroma;
    const GlTexture& c = g.upload.planes[1];
    bind_yuv_planes(a.yuv, g.upload.planes, f);
    if (a.src_size >= 0) glUniform2f(a.src_size, float(c.width), float(c.height));
    if (a.scale >= 0) glUniform1f(a.scale, sep_params(c.width, out_w).scale);
    draw_to_texture(*p.chroma_across, g.scratch_fbo, g.vao);
  }
  p.convert_key[0] = key;
}

void draw_down(RendererGl& g, FramePaint& p, const DownPlan& plan, int32_t out_h, const BarValues& bar,
               bool dither) {
  BuiltinPrograms::Down& d = *plan.down;
  const FrameInfo& f = *g.upload.info;
  const GlTexture& luma = *p.luma[0];
  bind_yuv_planes(d.yuv, g.upload.planes, f);
  glBindTexture(GL_TEXTURE_2D, luma.tex);
  std::array<float, 6> src = {float(luma.width), float(luma.height), sep_params(luma.height, out_h).scale, 0, 0, 0};
  if (plan.chroma != nullptr) {
    const GlTexture& c = *p.chroma_across;
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, c.tex);
    glActiveTexture(GL_TEXTURE0);
    src[3] = float(c.width);
    src[4] = float(c.height);
    src[5] = sep_params(c.height, out_h).scale;
  }
  const bool subs = bind_subtitles(p, p.has_subs, luma.tex);
  set_overlay_uniforms(d.loc, d.sent, p, subs, bar);
  if (d.sent_dither != int(dither)) {
    d.sent_dither = int(dither);
    if (d.loc.dither >= 0) glUniform1i(d.loc.dither, int(dither));
  }
  if (d.sent_src != src) {
    d.sent_src = src;
    if (d.src_size >= 0) glUniform2f(d.src_size, src[0], src[1]);
    if (d.scale >= 0) glUniform1f(d.scale, src[2]);
    if (d.c_size >= 0) glUniform2f(d.c_size, src[3], src[4]);
    if (d.c_scale >= 0) glUniform1f(d.c_scale, src[5]);
  }
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

GLenum present_format(const FrameInfo* f) { return f == nullptr || f->layout.depth <= 8 ? GL_RGBA8 : GL_RGB10_A2; }

// Computes the current frame's luma picture into slot 0 unless it holds it already; true when it ran.
bool compute_current_luma(RendererGl& g, FramePaint& p, const LumaShortcut& plan, uint64_t program, GLenum format) {
  const bool replaced = prepare_luma_slot(g, p, 0, plan.width, plan.height, format);
  if (!replaced && p.convert_key[0] == FramePaint::ConvertKey{p.frame_id, program}) return false;
  run_luma_compute(p.direct_compute.at(program), g.upload.planes, *g.upload.info, *p.luma[0]);
  return true;
}

// Draws what `setup` made current, without overlays, into a pooled w x h texture; none when the
// set-up found no program.
template <class Setup>
std::optional<GlTexture> draw_offscreen(RendererGl& g, FramePaint& p, int32_t w, int32_t h, Setup setup) {
  GlTexture out = renderer_texture_take(p, g.caps, w, h, present_format(g.upload.info ? &*g.upload.info : nullptr));
  glDisable(GL_SCISSOR_TEST);
  if (!setup()) {
    renderer_texture_put(p, out);
    return std::nullopt;
  }
  draw_to_texture(out, g.scratch_fbo, g.vao);
  return out;
}

std::optional<GlTexture> aa_offscreen(RendererGl& g, FramePaint& p, const LumaShortcut& plan, int32_t w, int32_t h) {
  return draw_offscreen(g, p, w, h, [&] {
    return aa_present(g, p, *g.upload.info, w, h, plan.width, plan.height, plan.lite, *p.luma[0], false, false, {},
                      false)
        .done;
  });
}

// The picture a paused frame keeps once its planes are released: what the AA path would show when
// the chain reduces to a luma pass, else the chain's picture; the frame converted when neither
// gave one, or on a small surface or without a chain.
void render_for_release(RendererGl& g, FramePaint& p, int32_t w, int32_t h) {
  const FrameInfo& f = *g.upload.info;
  GlTexture out;
  if (p.chain != nullptr && !chain_bypassed(w, h)) {
    if (const std::optional<LumaShortcut> plan = pass_luma_cs(g, p, f, w, h)) {
      const GLenum format = luma_format(g, f, plan->lite);
      const DirectProgramKey program = pass_direct_aa_cs(g, p, plan->pass, format);
      if (program.ready) {
        compute_current_luma(g, p, *plan, program.key, format);
        p.convert_key[0] = FramePaint::ConvertKey{p.frame_id, program.key};
        if (std::optional<GlTexture> aa = aa_offscreen(g, p, *plan, w, h)) out = *aa;
      }
    } else {
      out = run_shader_chain(g, p, *p.chain, w, h);
    }
  }
  if (out.tex == 0) out = convert_to_texture(g, p);
  if (out.tex == 0) return;
  p.retained = out;
  p.retained_key = FramePaint::Key{p.frame_id, w, h, p.chain_generation};
}

// Release requests of the player: the frame's textures go, and with a full reset the retained
// picture and the overlay too. A paused picture survives a plain release in the retained output.
void serve_release(RendererGl& g, FramePaint& p, int32_t w, int32_t h) {
  // A new frame is about to replace the planes: releasing them now would only cost a stall.
  const bool frame_waits = p.pending != nullptr;
  if (!frame_waits && p.release_pending) {
    if (!p.full_reset_pending && !p.retained && g.upload.info && !g.upload.planes.empty())
      render_for_release(g, p, w, h);
    release_planes(g.upload);
    p.cpu_source.reset();
    p.cpu_scaler.release();
    for (GlTexture& t : p.spare_planes) gl_delete_texture_fbo(t);
    p.spare_planes.clear();
    delete_luma(p);
    p.next.reset();
    p.ahead.reset();
    p.ahead_info.reset();
    delete_pool(p);
    if (p.chain != nullptr) chain_runner_release_frame(*p.chain);
  }
  if (p.full_reset_pending) {
    if (p.retained) gl_delete_texture_fbo(*p.retained);
    p.retained.reset();
    p.retained_key.reset();
    p.retained_finished = false;
    p.last_presented.reset();
    delete_luma(p);
    p.ahead.reset();
    // The runner's last output went with the retained picture: its next run starts afresh.
    if (p.chain != nullptr) {
      p.chain->output_key.reset();
      chain_runner_reevaluate(*p.chain);
    }
    if (p.subtitle_tex) gl_delete_texture_fbo(*p.subtitle_tex);
    p.subtitle_tex.reset();
    p.has_subs = false;
  }
  if (!frame_waits) glFinish();
  p.release_pending = false;
  p.full_reset_pending = false;
}

// Reads the visible part of the surface (rows bottom-up) and hands it to the writer.
void take_screenshot(FramePaint& p, GlRect view, GlRect clip) {
  const std::string path = std::move(*p.screenshot);
  p.screenshot.reset();
  const int32_t x0 = std::max(view.x, clip.x), y0 = std::max(view.y, clip.y);
  const int32_t x1 = std::min(view.x + view.w, clip.x + clip.w), y1 = std::min(view.y + view.h, clip.y + clip.h);
  if (x1 <= x0 || y1 <= y0 || !p.screenshot_sink) return;
  ScreenshotPixels shot{std::vector<uint8_t>(size_t(x1 - x0) * size_t(y1 - y0) * 4), x1 - x0, y1 - y0, path};
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(x0, y0, shot.width, shot.height, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
  p.screenshot_sink(std::move(shot));
}

}  // namespace

GlTexture renderer_texture_take(FramePaint& p, const GlCaps& caps, int32_t w, int32_t h, GLenum format) {
  for (size_t i = 0; i < p.pool.size(); ++i) {
    const GlTexture& t = p.pool[i].tex;
    if (t.width == w && t.height == h && t.format == format) {
      GlTexture out = t;
      p.pool[i] = p.pool.back();
      p.pool.pop_back();
      return out;
    }
  }
  return gl_texture_alloc(caps, w, h, format);
}

void renderer_texture_put(FramePaint& p, const GlTexture& t) { p.pool.push_back({t, p.frame_counter}); }

void renderer_collect_garbage(FramePaint& p) {
  for (size_t i = 0; i < p.pool.size();) {
    if (p.pool[i].stamp + 2 < p.frame_counter) {
      gl_delete_texture_fbo(p.pool[i].tex);
      p.pool[i] = p.pool.back();
      p.pool.pop_back();
    } else {
      ++i;
    }
  }
}

GlTexture scale_pass(RendererGl& g, FramePaint& p, const GlTexture& in, int32_t tw, int32_t th, bool input_is_callers) {
  const ScalerKind kind = scaler_choice(in.width, in.height, tw, th);
  if (kind != ScalerKind::mitchell) {
    p.scaler = scaler_name(kind);
    return in;
  }
  if (g.programs.sep.program == 0) return in;
  p.scaler = scaler_name(kind);
  const bool hdr = g.upload.info && frame_is_hdr(*g.upload.info);
  GlTexture cur = in;
  for (bool horizontal : {true, false}) {
    if (horizontal ? cur.width == tw : cur.height == th) continue;
    const GLenum format = cur.format == GL_RGBA16F && hdr ? GL_RGBA16F : GL_RGB10_A2;
    GlTexture out = renderer_texture_take(p, g.caps, horizontal ? tw : cur.width, horizontal ? cur.height : th, format);
    const int32_t taps = horizontal ? sep_params(cur.width, out.width).taps : sep_params(cur.height, out.height).taps;
    if (const SepProgram* sep = sep_program_for(g, horizontal, taps))
      sep_pass(*sep, cur, out, horizontal, g.scratch_fbo, g.vao);
    if (!(input_is_callers && cur.tex == in.tex)) renderer_texture_put(p, cur);
    cur = out;
  }
  return cur;
}

BarValues progress_bar_values(const std::optional<ProgressBarRequest>& bar, int32_t h) {
  if (!bar || !(bar->fraction > 0)) return {};
  // A tall request would cover the picture: the bar stays a strip along the bottom edge.
  return {bar->fraction, std::min(std::max(bar->height_px / float(std::max(h, 1)), 0.0f), 0.1f), bar->rgba};
}

bool blit_present(RendererGl& g, FramePaint& p, const GlTexture& src, bool has_subs, const BarValues& bar,
                  bool dither, bool finish, bool flip_y) {
  const bool plain = !finish && g.programs.blit_plain != 0;
  const GLuint prog = plain ? g.programs.blit_plain : g.programs.blit;
  if (prog == 0) return false;
  const BuiltinPrograms::Blit& loc = plain ? g.programs.blit_plain_loc : g.programs.blit_loc;
  BlitCache& c = plain ? p.blit_plain_cache : p.blit_cache;
  const bool subs = has_subs && p.subtitle_tex.has_value();
  glUseProgram(prog);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, subs ? p.subtitle_tex->tex : src.tex);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src.tex);
  set_overlay_uniforms(loc, c.overlay, p, subs, bar);
  if (c.dither != int(dither)) {
    c.dither = int(dither);
    if (loc.dither >= 0) glUniform1i(loc.dither, int(dither));
  }
  if (c.finish != int(finish)) {
    c.finish = int(finish);
    if (loc.finish >= 0) glUniform1i(loc.finish, int(finish));
  }
  const std::array<float, 2> size = {float(src.width), float(src.height)};
  if (c.flip_y != int(flip_y) || c.src_size != size) {
    c.flip_y = int(flip_y);
    c.src_size = size;
    if (loc.src_pt >= 0) glUniform2f(loc.src_pt, 1.0f / std::max(size[0], 1.0f), 1.0f / std::max(size[1], 1.0f));
    if (loc.flip_y >= 0) glUniform1i(loc.flip_y, int(flip_y));
  }
  return true;
}

GlTexture blit_copy(RendererGl& g, FramePaint& p, const GlTexture& src) {
  if (g.programs.blit == 0) return src;
  const bool hdr = g.upload.info && frame_is_hdr(*g.upload.info);
  const GLenum format = hdr && src.format == GL_RGBA16F ? GL_RGBA16F : GL_RGB10_A2;
  GlTexture out = renderer_texture_take(p, g.caps, src.width, src.height, format);
  blit_present(g, p, src, false, {}, false, false, false);
  draw_to_texture(out, g.scratch_fbo, g.vao);
  return out;
}

std::optional<std::array<int32_t, 2>> subtitle_texture_size(std::optional<std::array<int32_t, 2>> have, int32_t w,
                                                            int32_t h, int32_t ref_w, int32_t ref_h) {
  // Reused while it holds the image and is at most four times its area.
  if (have && (*have)[0] >= w && (*have)[1] >= h && int64_t((*have)[0]) * (*have)[1] <= 4 * int64_t(w) * h)
    return std::nullopt;
  auto side = [](int32_t n, int32_t ref) { return std::min(std::max(ref, n), std::max(64, (n + 63) / 64 * 64)); };
  return std::array<int32_t, 2>{side(w, ref_w), side(h, ref_h)};
}

void render_frame(RendererGl& g, FramePaint& p, const std::filesystem::path& runtime_root, GlRect view, GlRect clip) {
  if (!g.initialised) {
    SavedGlState saved;
    renderer_gl_init(g, runtime_root);
  }
  if (g.init_error || view.w < 1 || view.h < 1) return;
  SavedGlState saved;
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  if (!g.caps.gles) glDisable(GL_FRAMEBUFFER_SRGB);
  glBindVertexArray(g.vao);

  if (p.release_pending || p.full_reset_pending) serve_release(g, p, view.w, view.h);
  chain_compile_step(g, p);
  read_gpu_timer(g, p);

  bool took = take_frames(g, p, view.w, view.h);
  if (!took && p.cpu_source) took = refit_cpu_frame(g, p, view.w, view.h);
  upload_subtitle(p);

  const Clock::time_point t0 = Clock::now();
  const FramePaint::Key key{p.frame_id, view.w, view.h, p.chain_generation};
  const bool unchanged = !took && !p.output_dirty && p.last_presented == key;
  // The sample covers the conversion and scaling as well as the present.
  const bool timing = !unchanged && start_gpu_timer(g, p);
  const int32_t W = view.w, H = view.h;
  const FrameInfo* f = g.upload.info ? &*g.upload.info : nullptr;

  DrawPath path = DrawPath::chain;
  std::optional<LumaShortcut> luma_plan;
  DirectProgramKey program;
  // A frame scaled on the processor under an idle chain: converted at the output size and presented
  // with the chain's edge finish, as the chain would have it.
  if (p.cpu_source && p.chain != nullptr && !chain_bypassed(W, H)) {
    path = DrawPath::cpu_finish;
  } else if (direct_path(g, p, W, H)) {
    path = DrawPath::direct;
  } else if (f != nullptr && (luma_plan = pass_luma_cs(g, p, *f, W, H))) {
    program = pass_direct_aa_cs(g, p, luma_plan->pass, luma_format(g, *f, luma_plan->lite));
    if (program.ready) path = DrawPath::aa;
  }
  if (path == DrawPath::chain) {
    if (const std::optional<size_t> i = direct_user_pass(g, p, W, H)) {
      if (g.programs.cr && W >= f->width && H >= f->height && (W > f->width || H > f->height)) {
        program = pass_direct_user(g, p, *i, true);
        if (program.ready) path = DrawPath::direct_a4k2;
      }
      if (path == DrawPath::chain) {
        program = pass_direct_user(g, p, *i, false);
        if (program.ready) path = DrawPath::direct_a4k;
      }
    }
  }
  if (path == DrawPath::chain && direct_cr_path(g, p, W, H)) path = DrawPath::direct_cr;
  std::optional<DownPlan> down;
  if (path == DrawPath::chain && (down = direct_down_plan(g, p, W, H))) path = DrawPath::direct_down;
  // Only the paths that compute a luma picture gain from having the next frame early.
  p.wants_next = path == DrawPath::aa || path == DrawPath::direct_a4k2;

  const bool heavy = path == DrawPath::aa || path == DrawPath::direct_a4k;
  const GLenum out_format = present_format(f);
  // An unchanged picture on the heavy paths is drawn once into the retained output and repainted
  // from there.
  bool from_retained = false, into_retained = false;
  if (heavy && unchanged) {
    if (!p.retained) into_retained = path == DrawPath::direct_a4k || (p.luma[0] && p.convert_key[0] ==
                                                                         FramePaint::ConvertKey{p.frame_id, program.key});
    else if (p.retained_key == key && p.retained_finished) from_retained = true;
  }
  if (path != DrawPath::chain && !from_retained && !into_retained) {
    p.output_dirty = false;
    p.retained_finished = false;
    p.retained_key.reset();
    if (heavy) {
      trim_pool(p, W, H, out_format);
      if (p.retained) {
        const GlTexture& t = *p.retained;
        if (t.width == W && t.height == H && t.format == out_format && p.pool.empty()) renderer_texture_put(p, t);
        else gl_delete_texture_fbo(*p.retained);
        p.retained.reset();
      }
    } else {
      // Nothing intermediate on these paths but the converted picture of an idle chain's: the
      // retained picture would only go stale.
      if (p.retained) gl_delete_texture_fbo(*p.retained);
      p.retained.reset();
      if (path == DrawPath::cpu_finish && f != nullptr) trim_pool(p, W, H, intermediate_format(*f));
      else delete_pool(p);
    }
  } else if (path == DrawPath::chain && f != nullptr &&
             (took || p.output_dirty || !p.retained || p.retained_key != key)) {
    p.output_dirty = false;
    render_retained(g, p, W, H);
  }

  // Luma pictures, for this frame and (from the spare planes) for the one ahead.
  bool computed = false;
  if (path == DrawPath::aa && !from_retained) {
    const GLenum fmt = luma_format(g, *f, luma_plan->lite);
    computed = compute_current_luma(g, p, *luma_plan, program.key, fmt);
    if (ahead_usable(g, p, program.key)) {
      prepare_luma_slot(g, p, 1, luma_plan->width, luma_plan->height, fmt);
      run_luma_compute(p.direct_compute.at(program.key), p.spare_planes, *p.ahead_info, *p.luma[1]);
      p.convert_key[1] = FramePaint::ConvertKey{p.ahead->sequence, program.key};
      ++p.computes_ahead;
    }
  } else if (path == DrawPath::direct_a4k2) {
    const GLenum fmt = luma_format(g, *f, false);
    DirectUserProgram& pass = p.direct_user.at(program.key);
    if (prepare_luma_slot(g, p, 0, f->width, f->height, fmt) ||
        p.convert_key[0] != FramePaint::ConvertKey{p.frame_id, program.key}) {
      run_direct_user_pass(pass, g.upload.planes, *f, *p.luma[0], g.scratch_fbo, g.vao);
      computed = true;
    }
    if (ahead_usable(g, p, program.key)) {
      prepare_luma_slot(g, p, 1, f->width, f->height, fmt);
      run_direct_user_pass(pass, p.spare_planes, *p.ahead_info, *p.luma[1], g.scratch_fbo, g.vao);
      p.convert_key[1] = FramePaint::ConvertKey{p.ahead->sequence, program.key};
      ++p.computes_ahead;
    }
  }
  if (path == DrawPath::direct_down) down_across(g, p, *down, W);
  GlTexture converted;
  if (path == DrawPath::cpu_finish) {
    // The chain's next run cannot know what this frame was.
    chain_runner_reevaluate(*p.chain);
    p.chain->cuda_ran = false;
    converted = convert_to_texture(g, p);
  }
  if (computed) {
    p.convert_key[0] = FramePaint::ConvertKey{p.frame_id, program.key};
    ++p.computes;
  }
  if (into_retained) {
    const std::optional<GlTexture> out =
        path == DrawPath::aa ? aa_offscreen(g, p, *luma_plan, W, H) : draw_offscreen(g, p, W, H, [&] {
          return direct_user_present(g, p, program.key, *f, W, H, false, false, {}, false);
        });
    if (out) {
      p.retained = *out;
      p.retained_key = key;
      p.retained_finished = true;
    }
  }

  glBindFramebuffer(GL_FRAMEBUFFER, saved.draw_framebuffer());
  glViewport(view.x, view.y, W, H);
  glEnable(GL_SCISSOR_TEST);
  glScissor(clip.x, clip.y, clip.w, clip.h);
  const BarValues bar = progress_bar_values(p.progress_bar, H);
  const bool wide = f != nullptr && (f->layout.depth > 8 || frame_is_hdr(*f));
  const bool dither = p.dither && wide;
  bool drawn = false;
  if (path == DrawPath::direct) {
    draw_direct(g, p, bar, dither, W, H);
    drawn = true;
    p.scaler = p.cpu_source ? "cpu-mitchell" : "direct";
    p.passes = 0;
  } else if (path == DrawPath::direct_cr || path == DrawPath::direct_a4k2) {
    if (g.programs.cr) {
      const bool a4k2 = path == DrawPath::direct_a4k2;
      draw_cr(g, p, a4k2 ? &*p.luma[0] : nullptr, bar, dither);
      drawn = true;
      p.scaler = a4k2 ? "direct-a4k2" : "direct-cr";
      p.passes = a4k2 ? 2 : 0;
    }
  } else if (path == DrawPath::cpu_finish) {
    if (converted.tex != 0) {
      const bool finish_dither = p.dither && (converted.format != GL_RGBA8 || wide);
      if (blit_present(g, p, converted, p.has_subs, bar, finish_dither, true, true)) {
        glDrawArrays(GL_TRIANGLES, 0, 3);
        drawn = true;
        p.scaler = "cpu-mitchell";
        p.passes = 0;
      }
      renderer_texture_put(p, converted);
    }
  } else if (path == DrawPath::direct_down) {
    draw_down(g, p, *down, H, bar, dither);
    drawn = true;
    p.scaler = "direct-mitchell";
    p.passes = 2;
  } else if (path == DrawPath::aa && !from_retained && !into_retained) {
    const AaPresent r = aa_present(g, p, *f, W, H, luma_plan->width, luma_plan->height, luma_plan->lite, *p.luma[0],
                                   true, p.has_subs, bar, dither);
    if (r.done) {
      glDrawArrays(GL_TRIANGLES, 0, 3);
      drawn = true;
      static constexpr const char* kLabels[2][2] = {{"direct-aa-cs", "direct-aa-sr"},
                                                    {"direct-aa-lite-cs", "direct-aa-lite-sr"}};
      p.scaler = kLabels[luma_plan->lite ? 1 : 0][r.is_sr != 0 ? 1 : 0];
      p.passes = 2;
    }
  } else if (path == DrawPath::direct_a4k && !from_retained && !into_retained) {
    if (direct_user_present(g, p, program.key, *f, W, H, true, p.has_subs, bar, dither)) {
      glDrawArrays(GL_TRIANGLES, 0, 3);
      drawn = true;
      p.scaler = "direct-a4k";
      p.passes = 1;
    }
  }
  // The retained picture's own draw set the statistics (the chain run's, or none for a repaint).
  const bool drawn_direct = drawn;
  if (!drawn && p.retained) {
    const GlTexture& src = *p.retained;
    const bool blit_dither = p.dither && (src.format != GL_RGBA8 || wide);
    if (blit_present(g, p, src, p.has_subs, bar, blit_dither, false, true)) {
      glDrawArrays(GL_TRIANGLES, 0, 3);
      drawn = true;
    }
  }
  if (drawn_direct) {
    p.draw_ms = ms_since(t0);
    if (p.cpu_source) {
      p.source_w = p.cpu_source->width;
      p.source_h = p.cpu_source->height;
    } else if (g.upload.info) {
      p.source_w = g.upload.info->width;
      p.source_h = g.upload.info->height;
    }
    p.output_w = view.w;
    p.output_h = view.h;
  }
  if (timing) end_gpu_timer(p);
  if (drawn) {
    if (g.upload.info) p.last_presented = key;
    if (p.screenshot) take_screenshot(p, view, clip);
  } else {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

void RendererGlStateDeleter::operator()(RendererGlState* s) const { delete s; }

bool renderer_has_picture(const VideoRenderer& r) {
  if (r.pending_frame || r.next_frame) return true;
  if (!r.gl) return false;
  const RendererGlState& s = *r.gl;
  return s.paint.retained.has_value() || (s.gl.upload.info.has_value() && !s.gl.upload.planes.empty());
}

void vp_paint_callback(RendererHandle& h, GlRect view, GlRect clip) {
  std::lock_guard lock(h.mu);
  VideoRenderer& r = h.r;
  if (!r.gl) r.gl.reset(new RendererGlState);
  RendererGl& g = r.gl->gl;
  FramePaint& p = r.gl->paint;
  if (r.pending_frame) p.pending = std::move(r.pending_frame);
  if (r.next_frame) p.next = std::move(r.next_frame);
  if (r.pending_subtitle) {
    p.pending_subtitle = std::move(r.pending_subtitle);
    r.pending_subtitle.reset();
  }
  p.release_pending = p.release_pending || r.release_pending;
  p.full_reset_pending = p.full_reset_pending || r.full_reset_pending;
  r.release_pending = r.full_reset_pending = false;
  // A one-shot request is served by this paint having run.
  r.one_shot_request = false;
  if (r.screenshot_requested) {
    p.screenshot = r.screenshot_path.value_or(std::string());
    r.screenshot_requested = false;
  }
  p.screenshot_sink = r.screenshot_sink;
  p.progress_bar = r.progress_bar;
  p.dither = r.dither;
  p.prewarm = std::move(r.prewarm_queue);
  if (!r.gl->chain) r.gl->chain = std::make_unique<ChainRunner>();
  p.runner = r.gl->chain.get();
  p.playing = r.playing;

  render_frame(g, p, r.cache_root.empty() ? runtime_dir() : r.cache_root, view, clip);

  r.prewarm_queue = std::move(p.prewarm);
  p.prewarm.clear();
  r.active_chain_label = p.active_label;

  r.wants_next_frame = p.wants_next;
  r.compiling = p.compiling;
  r.gl_description = g.description;
  r.shader_errors = g.store.errors;
  r.gpu_ms_smoothed = float(p.timer.gpu_ms);
  RendererFrameStats& st = r.stats;
  st.source_width = p.source_w;
  st.source_height = p.source_h;
  st.output_width = p.output_w;
  st.output_height = p.output_h;
  st.scaler = p.scaler;
  st.chain_passes = p.passes;
  st.draw_ms = p.draw_ms;
  st.gpu_ms = p.timer.gpu_ms;
  st.upload_ms = p.upload_ms;
  st.lookahead[0] = p.next_received;
  st.lookahead[1] = p.ahead_hits;
  st.lookahead[2] = p.computes;
  st.lookahead[3] = p.computes_ahead;
}

}  // namespace velmora_anime::vplayer
