// The renderer in an OpenGL ES 3.0 context made through EGL: the ES header, no desktop-only
// features, and the built-in programs compiled and converting a frame.
#include "vplayer/render/render_gl.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/render/render_programs.hpp"

#include "support/files.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;

// Opens a hidden 32x32 window with an OpenGL ES 3.0 context, sets up the renderer on it with a
// temporary folder, and checks the capabilities and programs it reports. It then uploads a small
// grey frame as three planes, draws it through the convert program into a texture and reads the
// pixels back. The context has to be current before the renderer starts, and the texture and
// planes are released while it still exists.
TEST(GlesRender, InitialisesAndConvertsUnderEgl) {
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // SDL applies these attributes when it creates the window and the context, so they have to be
  // set before both.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_Window* win = SDL_CreateWindow("velmora-gles", 0, 0, 32, 32, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  ASSERT_NE(win, nullptr) << SDL_GetError();
  SDL_GLContext ctx = SDL_GL_CreateContext(win);
  ASSERT_NE(ctx, nullptr) << SDL_GetError();
  SDL_GL_MakeCurrent(win, ctx);

  test_support::TempDir dir("velmora-gles");
  vp::RendererGl r;
  vp::renderer_gl_init(r, dir.path);
  EXPECT_FALSE(r.init_error) << r.init_error.value_or("");
  EXPECT_NE(r.description.find(" ES ·"), std::string::npos) << r.description;
  EXPECT_EQ(r.caps.vf_header, vp::kPreambleGles);
  // The four flags share one check, so it fails if even one of them is set, without telling which.
  EXPECT_FALSE(r.caps.fp16 || r.caps.tex_storage || r.caps.buf_storage || r.caps.compute);
  EXPECT_TRUE(r.caps.cs_header.empty());
  EXPECT_TRUE(r.programs.cr && r.programs.aa && r.programs.aa_lite) << "the gathering programs have a GLSL ES form";

  // Full-range mid grey in 4:2:0 with padded lines comes out as mid grey.
  const int w = 6, h = 4;
  // Six luma samples sit in 8-byte lines, 8 * 4 = 32 bytes; chroma is 3x2 samples in 4-byte lines,
  // 8 bytes a plane.
  std::vector<uint8_t> y(8 * h, 128), u(4 * 2, 128), v(4 * 2, 128);
  const vp::PlaneData slots[] = {{y.data(), 8}, {u.data(), 4}, {v.data(), 4}};
  vp::FrameInfo info;
  info.width = w;
  info.height = h;
  info.colorspace = 1;
  info.full_range = true;
  info.layout = {0, 0, 1, 8, 0, 1, 1};
  vp::upload_planes(r.upload, r.caps, info, slots, 3);
  vp::GlTexture out = vp::gl_texture_alloc(r.caps, w, h, GL_RGBA8);
  ASSERT_TRUE(vp::convert_draw(r.programs.convert, r.upload, out, r.scratch_fbo, r.vao));
  std::vector<uint8_t> px(size_t(w) * h * 4);
  // Reads from the framebuffer bound at this point, so the test relies on convert_draw leaving the
  // one that holds its output bound.
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  // Every fourth byte is alpha and must be opaque; the colours may be one step off through
  // rounding.
  for (size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(px[i], i % 4 == 3 ? 255 : 128, 1) << "byte " << i;
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  vp::gl_delete_texture_fbo(out);
  vp::release_planes(r.upload);
  SDL_GL_DeleteContext(ctx);
  SDL_DestroyWindow(win);
}

}  // namespace
