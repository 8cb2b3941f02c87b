/*
 * Paints the player surface inside a GL context shared with a GUI toolkit. A due frame's planes
 * are uploaded, converted to RGB in an offscreen texture, run through the chain if one applies,
 * and scaled for the view; the result is retained in FramePaint and blitted to the toolkit's
 * framebuffer. The steps before the blit run when a frame arrives, the view size changes or no
 * picture is retained, so other paints just repeat the blit. Intermediate textures circulate
 * through the pool by texture_take and texture_put.
 */
#include "vplayer/render_frame.hpp"

#include "vplayer/chain_runner.hpp"

#include <algorithm>

namespace velmora_anime::vplayer {

namespace {

// HDR is tested before depth, so a 10-bit HDR frame gets half floats, while a 10-bit SDR frame
// gets RGB10_A2 and an 8-bit one RGBA8.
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
    // The active unit is read before the loop below changes it, because GL_TEXTURE_BINDING_2D
    // reports the binding of whichever unit is active. The destructor likewise restores it after
    // its own loop.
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
  // Units 0 to 4 are saved; a pass that binds a 2D texture on a higher unit would leave it behind
  // for the toolkit.
  static constexpr int kUnits = 5;
  GLint draw_fbo_ = 0, read_fbo_ = 0, viewport_[4] = {}, scissor_[4] = {}, program_ = 0, vao_ = 0, active_ = 0;
  GLint textures_[kUnits] = {}, unpack_buffer_ = 0, unpack_align_ = 4, unpack_row_ = 0, pack_align_ = 4;
  GLboolean blend_ = GL_FALSE, scissor_test_ = GL_FALSE, srgb_ = GL_FALSE;
  GLfloat clear_[4] = {};
};

void upload_video_frame(RendererGl& g, FramePaint& p, const VideoFrame& vf) {
  // An unusable frame leaves the upload and frame_id untouched, so the picture before it stays the
  // current one.
  if (vf.frame == nullptr || vf.width <= 0 || vf.height <= 0 || !vf.layout.supported()) return;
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
  ++p.uploads;
}

}  // namespace

// Hands out a texture of exactly this size and format, pooled if possible, otherwise new. It
// leaves the pool, so the caller must give it back with texture_put or keep it. A pooled one still
// holds its old picture, so the pass must write every pixel.
GlTexture texture_take(FramePaint& p, const GlCaps& caps, int32_t w, int32_t h, GLenum format) {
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

// The caller must stop using `t` here, and must not put it twice: two later takes could then get
// the same texture.
void texture_put(FramePaint& p, const GlTexture& t) { p.pool.push_back({t, p.frame_counter}); }

// Scales one axis at a time: 1920x1080 to 2560x1440 goes through 2560x1080. An axis that already
// fits is skipped. For any choice but Mitchell, or without the program, `in` comes back unscaled
// and the blit's sampling does the rest. With `input_is_callers` false, an input that gets scaled
// is given to the pool here, so the caller must go on with the result only.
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
    GlTexture out = texture_take(p, g.caps, horizontal ? tw : cur.width, horizontal ? cur.height : th, format);
    sep_pass(g.programs.sep, cur, out, horizontal, g.scratch_fbo, g.vao);
    // `out` was taken before `cur` goes back, so a pass never reads and writes the same texture.
    // The picture between the two passes is returned in either case.
    if (!(input_is_callers && cur.tex == in.tex)) texture_put(p, cur);
    cur = out;
  }
  return cur;
}

void render_frame(RendererGl& g, FramePaint& p, const std::filesystem::path& runtime_root, GlRect view, GlRect clip) {
  if (!g.initialised) {
    // This scope ends before the second save below, which therefore records the toolkit's state
    // and not what initialisation left bound.
    SavedGlState saved;
    renderer_gl_init(g, runtime_root);
  }
  if (g.init_error || view.w < 1 || view.h < 1) return;
  SavedGlState saved;
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  if (!g.caps.gles) glDisable(GL_FRAMEBUFFER_SRGB);
  glBindVertexArray(g.vao);

  bool took = false;
  // Moving out of `pending` empties it, so a frame is uploaded once; `f` keeps the planes alive
  // during the upload.
  if (std::shared_ptr<VideoFrame> f = std::move(p.pending)) {
    upload_video_frame(g, p, *f);
    took = true;
  }
  const FramePaint::Key key{p.frame_id, view.w, view.h};
  if (g.upload.info && (took || !p.retained || p.retained_key != key)) {
    if (std::optional<GlTexture> rgb = [&]() -> std::optional<GlTexture> {
          GlTexture t = texture_take(p, g.caps, g.upload.info->width, g.upload.info->height,
                                     intermediate_format(*g.upload.info));
          if (convert_draw(g.programs.convert, g.upload, t, g.scratch_fbo, g.vao)) return t;
          // On failure the retained picture and its key stay as they were, and the old picture is
          // presented again.
          texture_put(p, t);
          return std::nullopt;
        }()) {
      GlTexture picture = *rgb;
      // Small surfaces show the plain picture: the upscalers cost more than they show there.
      if (p.chain != nullptr && (view.w > 640 || view.h > 400)) {
        picture = run_chain_passes(g, p, *p.chain, *rgb, view.w, view.h);
        if (picture.tex != rgb->tex) texture_put(p, *rgb);
      }
      const GlTexture scaled = scale_pass(g, p, picture, view.w, view.h, false);
      // Until now the old picture was outside the pool, so texture_take could not hand it out as a
      // target while it might still be needed.
      if (p.retained && p.retained->tex != scaled.tex) texture_put(p, *p.retained);
      p.retained = scaled;
      p.retained_key = key;
    }
  }

  glBindFramebuffer(GL_FRAMEBUFFER, saved.draw_framebuffer());
  glViewport(view.x, view.y, view.w, view.h);
  glEnable(GL_SCISSOR_TEST);
  // The viewport does not limit glClear but the scissor does, so this also keeps the black fill
  // below inside `clip`.
  glScissor(clip.x, clip.y, clip.w, clip.h);
  if (p.retained && g.programs.blit != 0) {
    const GlTexture& src = *p.retained;
    const BuiltinPrograms::Blit& b = g.programs.blit_loc;
    const bool wide = g.upload.info && (g.upload.info->layout.depth > 8 || frame_is_hdr(*g.upload.info));
    glUseProgram(g.programs.blit);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, src.tex);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src.tex);
    if (b.has_subs >= 0) glUniform1i(b.has_subs, 0);
    // Dither matters where the picture is finer than 8 bits or came from such a source. An 8-bit
    // SDR frame shown unscaled stays RGBA8 and goes without; once scaled by sep_pass it is
    // RGB10_A2 and is dithered.
    if (b.dither >= 0) glUniform1i(b.dither, p.dither && (src.format != GL_RGBA8 || wide) ? 1 : 0);
    if (b.prog_bar >= 0) glUniform2f(b.prog_bar, 0, 0);
    if (b.finish >= 0) glUniform1i(b.finish, 0);
    if (b.src_pt >= 0) glUniform2f(b.src_pt, 1.0f / float(std::max(src.width, 1)), 1.0f / float(std::max(src.height, 1)));
    // The convert does not flip, so the picture's top row lies at v = 0, which GL puts at the
    // bottom of the window.
    if (b.flip_y >= 0) glUniform1i(b.flip_y, 1);
    glDrawArrays(GL_TRIANGLES, 0, 3);
  } else {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

}  // namespace velmora_anime::vplayer
