// The chain runner's tests on Mesa share one GL context and these helpers.
#pragma once

#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include "support/files.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;

class ChainGl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("velmora-chain", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) return;
    ctx_ = SDL_GL_CreateContext(window_);
    if (ctx_ == nullptr) return;
    SDL_GL_MakeCurrent(window_, ctx_);
    dir_ = new test_support::TempDir("velmora-chain-gl");
    g_ = new vp::RendererGl;
    vp::renderer_gl_init(*g_, dir_->path);
  }
  static void TearDownTestSuite() {
    delete g_;
    delete dir_;
    if (ctx_ != nullptr) SDL_GL_DeleteContext(ctx_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
  }
  void SetUp() override {
    ASSERT_NE(ctx_, nullptr) << "no GL context: " << SDL_GetError();
    ASSERT_FALSE(g_->init_error) << *g_->init_error;
    ASSERT_TRUE(g_->caps.compute) << "no compute shaders on this GL";
  }

  // An RGBA16F texture from floats, top row first.
  static vp::GlTexture upload(int w, int h, const std::vector<float>& rgba) {
    vp::GlTexture t = vp::gl_texture_alloc(g_->caps, w, h, GL_RGBA16F);
    glBindTexture(GL_TEXTURE_2D, t.tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, rgba.data());
    return t;
  }
  static std::vector<float> read(const vp::GlTexture& t) {
    std::vector<float> out(size_t(t.width) * t.height * 4);
    glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
    glBindTexture(GL_TEXTURE_2D, t.tex);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out.data());
    return out;
  }
  static std::shared_ptr<vp::ShaderChain> chain_of(const std::string& text) {
    auto c = std::make_shared<vp::ShaderChain>();
    vp::ParsedShader s = vp::usershader_split_blocks(text, "t.glsl");
    c->passes = std::move(s.passes);
    c->prelude = std::move(s.prelude);
    c->source_names = {"t.glsl"};
    return c;
  }

  // `rgba` (w x h, top row first, values on the 8-bit grid) as the uploaded frame: a packed RGBA
  // frame as the decoder hands it over. It stays until release_frame.
  static void upload_frame(int w, int h, const std::vector<float>& rgba) {
    std::vector<uint8_t> bytes(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) bytes[i] = uint8_t(std::lround(std::clamp(rgba[i], 0.0f, 1.0f) * 255));
    vp::FrameInfo info;
    info.width = w;
    info.height = h;
    info.layout = {0, 3, 1, 8, 0, 0, 0};
    info.full_range = true;
    const vp::PlaneData slot{bytes.data(), w * 4};
    vp::upload_planes(g_->upload, g_->caps, info, &slot, 1);
  }
  static void release_frame() {
    vp::release_planes(g_->upload);
    g_->upload.info.reset();
  }
  // The runner's entry on the uploaded frame at out_w x out_h (above 640x400, where chains run):
  // the picture its passes made, the edge finish after them set aside for the call (it has its
  // own test).
  static vp::GlTexture run_chain(vp::FramePaint& paint, vp::ChainRunner& cr, int out_w, int out_h) {
    const GLuint blit = std::exchange(g_->programs.blit, 0);
    const vp::GlTexture out = vp::run_shader_chain(*g_, paint, cr, out_w, out_h);
    g_->programs.blit = blit;
    return out;
  }

  // Uploads the frame through a tiny paint, so the runner can work on its planes; the surface is
  // the caller's until forget_frame.
  static vp::GlTexture upload_through_paint(vp::FramePaint& paint, std::shared_ptr<vp::VideoFrame> frame) {
    g_->upload.info.reset();
    paint.pending = std::move(frame);
    vp::GlTexture surface = vp::gl_texture_alloc(g_->caps, 8, 8, GL_RGBA8);
    glBindFramebuffer(GL_FRAMEBUFFER, vp::texture_bind_target(surface, g_->scratch_fbo));
    vp::render_frame(*g_, paint, dir_->path, {0, 0, 8, 8}, {0, 0, 8, 8});
    return surface;
  }
  static void forget_frame(vp::FramePaint& paint, vp::GlTexture& surface) {
    for (vp::PooledTexture& t : paint.pool) vp::gl_delete_texture_fbo(t.tex);
    paint.pool.clear();
    vp::release_planes(g_->upload);
    g_->upload.info.reset();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    vp::gl_delete_texture_fbo(surface);
  }

  static inline SDL_Window* window_ = nullptr;
  static inline SDL_GLContext ctx_ = nullptr;
  static inline test_support::TempDir* dir_ = nullptr;
  static inline vp::RendererGl* g_ = nullptr;
};

std::vector<float> random_picture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0, 1);
  std::vector<float> v(size_t(w) * h * 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 4 == 3 ? 1.0f : std::round(d(rng) * 255) / 255;
  return v;
}


}  // namespace
