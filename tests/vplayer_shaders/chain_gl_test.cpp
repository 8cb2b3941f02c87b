// The chain runner on Mesa: fragment and compute passes with saved textures, conditions and
// broken passes, the luma start, the CUDA road and mpv on the same shaders.

#include "vplayer/render/chain_runner.hpp"
#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_parser.hpp"
#include "vplayer/shaders/shader_presets.hpp"
#include "vplayer/shaders/shader_trained.hpp"

#include "chain_gl_fixture.hpp"
#include "support/files.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

namespace {
namespace vp = velmora_anime::vplayer;

TEST_F(ChainGl, FragmentAndComputePassesWithSavedTextures) {
  const int w = 648, h = 6;  // wider than 640: a chain runs
  const std::vector<float> in = random_picture(w, h, 1);
  upload_frame(w, h, in);
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, chain_of(
      "//!PARAM gain\n0.5\n"
      "//!DESC half\n//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE small\n//!WIDTH HOOKED.w 2 /\n//!HEIGHT HOOKED.h 2 /\n"
      "vec4 hook() { return HOOKED_tex(HOOKED_pos) * gain; }\n"
      "//!DESC add\n//!HOOK MAIN\n//!BIND HOOKED\n//!BIND small\n//!COMPUTE 8 8 4 4\n"
      "void hook() {\n"  // a work group of 4x4 covers a block of 8x8: 2x2 pixels each
      "  for (int i = 0; i < 4; ++i) {\n"
      "    ivec2 p = ivec2(gl_WorkGroupID.xy * 8u + gl_LocalInvocationID.xy * 2u) + ivec2(i & 1, i >> 1);\n"
      "    if (any(greaterThanEqual(p, imageSize(out_image)))) continue;\n"
      "    imageStore(out_image, p, texelFetch(HOOKED_raw, p, 0) + texelFetch(small_raw, p / 2, 0));\n"
      "  }\n"
      "}\n"
      "//!DESC never\n//!HOOK MAIN\n//!BIND HOOKED\n//!WHEN OUTPUT.w MAIN.w <\nvec4 hook() { return vec4(9.0); }\n"
      "//!DESC unknown name\n//!HOOK MAIN\n//!BIND HOOKED\n//!WHEN nothing.w\nvec4 hook() { return vec4(9.0); }\n"
      "//!DESC broken\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return nope; }\n"));
  vp::FramePaint paint;
  vp::GlTexture out = run_chain(paint, cr, w, h);
  ASSERT_NE(out.tex, 0u);
  EXPECT_EQ(cr.stats.passes_run, 2u);
  EXPECT_EQ(cr.stats.passes_skipped, 3u);
  EXPECT_EQ(cr.stats.barriers, 1u);  // the compute write before the result is read
  ASSERT_FALSE(g_->store.errors.empty());
  EXPECT_EQ(g_->store.errors.back().rfind("t.glsl [broken]: ", 0), 0u) << g_->store.errors.back();
  const std::vector<float> got = read(out);
  float worst = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        float avg = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) avg += in[((size_t(y / 2 * 2 + dy) * w) + x / 2 * 2 + dx) * 4 + c] / 4;
        const float want = in[(size_t(y) * w + x) * 4 + c] + 0.5f * avg;
        worst = std::max(worst, std::abs(got[(size_t(y) * w + x) * 4 + c] - want));
      }
  EXPECT_LT(worst, 4e-3f);
  // A second run reuses the programs and gives the same picture.
  const size_t compiles = g_->store.compiles;
  vp::GlTexture again = run_chain(paint, cr, w, h);
  EXPECT_EQ(g_->store.compiles, compiles);
  EXPECT_EQ(read(again), got);
  for (vp::GlTexture* t : {&out, &again}) vp::gl_delete_texture_fbo(*t);
  release_frame();
}

// A compute pass's additional outputs go into their slots in order; one that has no texture (name
// 0) ends that: neither it nor the outputs after it reach a slot, so the passes that read them are
// passed over, and the textures after it go back to the pool.
TEST_F(ChainGl, AnAdditionalOutputWithoutATextureEndsTheHandOut) {
  const int w = 648, h = 6;
  upload_frame(w, h, random_picture(w, h, 5));
  const std::string text =
      "//!DESC three\n//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE2 a\n//!SAVE3 b\n//!COMPUTE 8 8 8 8\n"
      "void hook() {\n"
      "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
      "  if (any(greaterThanEqual(p, imageSize(out_image)))) return;\n"
      "  imageStore(out_image, p, texelFetch(HOOKED_raw, p, 0));\n"
      "  imageStore(out_image1, p, vec4(1.0));\n"
      "  imageStore(out_image2, p, vec4(2.0));\n"
      "}\n"
      "//!DESC reads a\n//!HOOK MAIN\n//!BIND HOOKED\n//!BIND a\nvec4 hook() { return a_tex(a_pos); }\n"
      "//!DESC reads b\n//!HOOK MAIN\n//!BIND HOOKED\n//!BIND b\nvec4 hook() { return b_tex(b_pos); }\n";
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "the first additional output has no texture" : "every output has its texture");
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain_of(text));
    const GLenum format = vp::user_pass_format(cr.chain->passes[0]);
    vp::FramePaint paint;
    if (missing) {
      // The main output takes the first match, the first additional output the one left.
      vp::renderer_texture_put(paint, vp::gl_texture_alloc(g_->caps, w, h, format));
      vp::renderer_texture_put(paint, vp::GlTexture{0, 0, w, h, format});
    }
    const vp::GlTexture out = run_chain(paint, cr, w, h);
    EXPECT_EQ(cr.stats.passes_run, missing ? 1u : 3u);
    EXPECT_EQ(cr.stats.passes_skipped, missing ? 2u : 0u);
    if (!missing) {
      EXPECT_EQ(read(out)[0], 2.0f) << "the last pass read the second additional output";
    }
    for (const vp::PooledTexture& t : paint.pool) EXPECT_NE(t.tex.tex, 0u) << "a texture without a name went back";
    vp::renderer_texture_put(paint, out);
    for (vp::PooledTexture& t : paint.pool) vp::gl_delete_texture_fbo(t.tex);
  }
  release_frame();
}

// A pass written for the direct template's luma helpers runs in a chain on the hooked picture:
// luma plus chroma gives the picture back, and the four-luma helper reads the right neighbours.
TEST_F(ChainGl, LumaHelpersReadTheHookedPicture) {
  const int w = 641, h = 5;
  const std::vector<float> in = random_picture(w, h, 3);
  upload_frame(w, h, in);
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, chain_of("//!DESC restore\n//!HOOK MAIN\n//!BIND HOOKED\n"
                                        "vec4 hook() {\n"
                                        "  ivec2 p = ivec2(HOOKED_pos * HOOKED_size);\n"
                                        "  return vec4(vec3(vz_luma(p)) + vz_chroma(HOOKED_pos), vz_luma4(p).w);\n"
                                        "}\n"));
  vp::FramePaint paint;
  const std::vector<float> got = read(run_chain(paint, cr, w, h));
  ASSERT_EQ(cr.stats.passes_run, 1u) << (g_->store.errors.empty() ? "" : g_->store.errors.back());
  auto luma = [&](int x, int y) {
    const float* px = &in[(size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 4];
    return 0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2];
  };
  float worst_rgb = 0, worst_luma = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + x) * 4;
      for (int c = 0; c < 3; ++c) worst_rgb = std::max(worst_rgb, std::abs(got[i + c] - in[i + c]));
      worst_luma = std::max(worst_luma, std::abs(got[i + 3] - luma(x + 1, y + 1)));
    }
  EXPECT_LT(worst_rgb, 2e-3f);
  EXPECT_LT(worst_luma, 2e-3f) << "the four-luma helper's neighbours, clamped at the edges";
  release_frame();
}

// Size uniforms are written once and again only when a size changes: a repeated run writes none,
// a new picture size reaches the pass.
TEST_F(ChainGl, SizeUniformsFollowThePicture) {
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, chain_of("//!HOOK MAIN\n//!BIND HOOKED\n"
                                        "vec4 hook() { return vec4(HOOKED_size, HOOKED_pt.x * 64.0, target_size.y); }\n"));
  vp::FramePaint paint;
  for (auto [w, h, writes] : {std::tuple{648, 6, 3u}, {648, 6, 3u}, {652, 10, 6u}}) {
    upload_frame(w, h, random_picture(w, h, 2));
    const std::vector<float> got = read(run_chain(paint, cr, w, h));
    ASSERT_EQ(cr.stats.passes_run, 1u);
    EXPECT_EQ(cr.programs.begin()->second.uniform_writes, writes) << w;
    EXPECT_EQ(got[0], float(w));
    EXPECT_EQ(got[1], float(h));
    EXPECT_NEAR(got[2], 64.0f / float(w), 1e-3);
    EXPECT_EQ(got[3], float(h));
  }
  release_frame();
}

// The finish after a chain keeps the picture upright and flat areas as they are, and keeps HDR
// precision only for an HDR frame whose chain ended in half floats.
TEST_F(ChainGl, EdgeFinishPass) {
  const int w = 16, h = 16;
  std::vector<float> rgba(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) rgba[(size_t(y) * w + x) * 4 + c] = c == 3 ? 1.0f : y < h / 2 ? 0.2f : 0.8f;
  vp::FramePaint paint;
  vp::FrameInfo hdr;
  hdr.transfer = vp::kTransferPq;
  const struct {
    std::optional<vp::FrameInfo> info;
    GLenum input_format, want;
  } cases[] = {
      {std::nullopt, GL_RGBA16F, GL_RGB10_A2},
      {vp::FrameInfo{}, GL_RGBA16F, GL_RGB10_A2},
      {hdr, GL_RGBA16F, GL_RGBA16F},
      {hdr, GL_RGB10_A2, GL_RGB10_A2},
  };
  for (const auto& c : cases) {
    g_->upload.info = c.info;
    vp::GlTexture input = upload(w, h, rgba);
    input.format = c.input_format;
    const vp::GlTexture out = vp::edge_aa_post_pass(*g_, paint, input, false);
    ASSERT_NE(out.tex, input.tex);
    EXPECT_EQ(out.format, c.want);
    ASSERT_EQ(out.width, w);
    const std::vector<float> got = read(out);
    for (int y : {0, 1, 2, h - 3, h - 2, h - 1})  // rows away from the edge
      for (int x = 0; x < w; ++x)
        EXPECT_NEAR(got[(size_t(y) * w + x) * 4], y < h / 2 ? 0.2f : 0.8f, 2e-3) << x << "," << y;
    vp::renderer_texture_put(paint, out);
    vp::gl_delete_texture_fbo(input);
  }
  g_->upload.info.reset();
}

// The finish runs behind the blit's `finish` uniform: it sharpens a soft edge, and a later copy
// through the same program (without its plain build) leaves the picture as it is.
TEST_F(ChainGl, EdgeFinishIsTheBlitsUniform) {
  const int w = 16, h = 16;
  std::vector<float> rgba(size_t(w) * h * 4);
  const float ramp[] = {0.2f, 0.4f, 0.6f, 0.8f};  // rows 6..9, flat above and below
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c)
        rgba[(size_t(y) * w + x) * 4 + c] = c == 3 ? 1.0f : ramp[std::clamp(y - 6, 0, 3)];
  vp::FramePaint paint;
  vp::GlTexture input = upload(w, h, rgba);
  const GLuint plain = g_->programs.blit_plain;
  g_->programs.blit_plain = 0;
  const vp::GlTexture finished = vp::edge_aa_post_pass(*g_, paint, input, false);
  const vp::GlTexture copied = vp::blit_copy(*g_, paint, input);
  g_->programs.blit_plain = plain;
  const std::vector<float> got = read(finished), same = read(copied);
  float moved = 0, copy_moved = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    moved = std::max(moved, std::abs(got[i] - rgba[i]));
    copy_moved = std::max(copy_moved, std::abs(same[i] - rgba[i]));
  }
  EXPECT_GT(moved, 0.02f) << "the edge pass left the soft edge as it was";
  EXPECT_LT(copy_moved, 2e-3f) << "the finish stayed on for the copy";
  vp::renderer_texture_put(paint, finished);
  vp::renderer_texture_put(paint, copied);
  vp::gl_delete_texture_fbo(input);
}

// A repeated frame is found unchanged once a copy exists; one changed texel, a new size, a chain
// with `frame` or another output size make the chain run.
TEST_F(ChainGl, UnchangedFrameCheck) {
  const int w = 20, h = 18;  // two work groups each way, the second partly outside
  std::vector<float> a = random_picture(w, h, 3), b = a;
  b[(size_t(17) * w + 19) * 4 + 2] += 1.0f / 256;
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, chain_of("//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n"));
  vp::FramePaint paint;
  vp::GlTexture ta = upload(w, h, a), tb = upload(w, h, b), small = upload(w - 1, h, random_picture(w - 1, h, 3));
  upload_frame(w, h, a);
  vp::renderer_texture_put(paint, vp::run_shader_chain(*g_, paint, cr, 800, 600));
  ASSERT_TRUE(vp::chain_output_reusable(cr, true, 800, 600));
  EXPECT_FALSE(vp::chain_output_reusable(cr, false, 800, 600));
  EXPECT_FALSE(vp::chain_output_reusable(cr, true, 800, 602));
  const struct {
    const vp::GlTexture* frame;
    bool want;
  } steps[] = {{&ta, false}, {&ta, true}, {&ta, true}, {&tb, false}, {&tb, true}, {&ta, false}, {&small, false}, {&small, true}};
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(vp::chain_frame_unchanged(*g_, cr, *steps[i].frame, true), steps[i].want) << "step " << i;
  // Not reusable: the copy is refreshed and the chain runs, and the next repeat is found again.
  EXPECT_FALSE(vp::chain_frame_unchanged(*g_, cr, small, false));
  EXPECT_TRUE(vp::chain_frame_unchanged(*g_, cr, small, true));
  // A new chain makes the next check copy afresh.
  vp::chain_runner_install(cr, chain_of("//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * float(frame); }\n"));
  EXPECT_FALSE(vp::chain_frame_unchanged(*g_, cr, small, true));
  EXPECT_FALSE(vp::chain_output_reusable(cr, true, 800, 600));  // no run of this chain yet
  vp::renderer_texture_put(paint, vp::run_shader_chain(*g_, paint, cr, 800, 600));
  EXPECT_FALSE(vp::chain_output_reusable(cr, true, 800, 600));  // it reads `frame`
  for (vp::GlTexture* t : {&ta, &tb, &small}) vp::gl_delete_texture_fbo(*t);
  for (vp::PooledTexture& t : paint.pool) vp::gl_delete_texture_fbo(t.tex);
  release_frame();
}

// Live GL objects among the first names: what a runner leaves behind shows up here.
size_t live_gl_names() {
  size_t n = 0;
  for (GLuint i = 1; i < 4096; ++i) n += size_t(glIsTexture(i)) + size_t(glIsBuffer(i)) + size_t(glIsFramebuffer(i));
  return n;
}

// Chains with weights replaced by chains with other weights or none, and then switched off: the
// runner never keeps a buffer of weights that are gone, never mistakes new weights for old ones
// at a reused address, and holds nothing once it is off.
TEST_F(ChainGl, ReplacedChainsLeaveNoGlObjects) {
  const int w = 648, h = 6;
  const size_t before = live_gl_names();
  vp::GlTexture input = upload(w, h, random_picture(w, h, 4));
  upload_frame(w, h, random_picture(w, h, 4));
  vp::FramePaint paint;
  vp::ChainRunner cr;
  auto with_weights = [](uint8_t fill) {
    auto c = chain_of("//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n");
    c->weights = std::make_shared<const std::vector<uint8_t>>(4096, fill);
    return c;
  };
  auto run = [&] {
    vp::renderer_texture_put(paint, run_chain(paint, cr, w, h));
    vp::chain_frame_unchanged(*g_, cr, input, false);
  };
  vp::chain_runner_install(cr, with_weights(1));
  run();
  const size_t running = live_gl_names();
  for (uint8_t fill : {2, 3, 4}) {
    // The old chain and its weights go first, so the new bytes may well land where they were.
    vp::chain_runner_install(cr, nullptr);
    vp::chain_runner_install(cr, with_weights(fill));
    run();
    EXPECT_EQ(live_gl_names(), running) << int(fill);
    std::vector<uint8_t> held(4096);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, cr.weights_buffer);
    glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 4096, held.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    EXPECT_EQ(held, std::vector<uint8_t>(4096, fill));
  }
  vp::chain_runner_install(cr, chain_of("//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n"));
  run();
  EXPECT_EQ(live_gl_names(), running - 1) << "the weights buffer outlived its weights";
  vp::chain_runner_install(cr, nullptr);
  vp::chain_runner_release_gl(cr);
  for (vp::PooledTexture& t : paint.pool) vp::gl_delete_texture_fbo(t.tex);
  vp::gl_delete_texture_fbo(input);
  release_frame();
  EXPECT_EQ(live_gl_names(), before);
}

// The surface paint with a chain whose first two passes do not compile: the picture is still
// shown, through the pass that does, and each error names the file and its own pass, also when the
// chain's compile job met the failures before the chain ran.
TEST_F(ChainGl, PaintKeepsShowingThePictureWithoutABrokenPass) {
  const int fw = 64, fh = 48, sw = 700, sh = 520;
  std::vector<uint8_t> rgba(size_t(fw) * fh * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 100;
    rgba[i + 2] = 20;
    rgba[i + 3] = 255;
  }
  AVFrame av{};
  av.data[0] = rgba.data();
  av.linesize[0] = fw * 4;
  auto vf = std::make_shared<vp::VideoFrame>();
  vf->frame = &av;
  vf->width = fw;
  vf->height = fh;
  vf->sequence = 1;
  vf->full_range = true;
  vf->layout = {0, 3, 1, 8, 0, 0, 0};

  vp::GlTexture surface = vp::gl_texture_alloc(g_->caps, sw, sh, GL_RGBA8);
  const GLuint fbo = vp::texture_bind_target(surface, g_->scratch_fbo);
  vp::ChainRunner cr;
  vp::FramePaint paint;
  paint.runner = &cr;
  vp::renderer_request_chain(paint, *g_,
                             chain_of("//!DESC broken\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return nope; }\n"
                                      "//!DESC broken too\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return nada; }\n"
                                      "//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                                      "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n"));
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  for (int i = 0; i < 100 && paint.chain == nullptr; ++i) {
    paint.pending = vf;
    vp::render_frame(*g_, paint, dir_->path, {0, 0, sw, sh}, {0, 0, sw, sh});
  }
  // The paint that activated the chain ran it.
  ASSERT_EQ(paint.chain, &cr) << "the chain never became active";
  vf->frame = nullptr;
  EXPECT_EQ(cr.stats.passes_run, 1u);
  EXPECT_EQ(cr.stats.passes_skipped, 2u);
  ASSERT_EQ(g_->store.errors.size(), 2u);
  EXPECT_EQ(g_->store.errors[0].rfind("t.glsl [broken]: ", 0), 0u) << g_->store.errors[0];
  EXPECT_EQ(g_->store.errors[1].rfind("t.glsl [broken too]: ", 0), 0u) << g_->store.errors[1];
  uint8_t px[4] = {};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glReadPixels(sw / 2, sh / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  EXPECT_NEAR(px[0], 55, 2);
  EXPECT_NEAR(px[1], 155, 2);
  EXPECT_NEAR(px[2], 235, 2);

  // A surface of at most 640x400 shows the plain picture.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  vp::render_frame(*g_, paint, dir_->path, {0, 0, 640, 400}, {0, 0, 640, 400});
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glReadPixels(320, 200, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  EXPECT_NEAR(px[0], 200, 2);
  EXPECT_NEAR(px[1], 100, 2);
  EXPECT_NEAR(px[2], 20, 2);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  vp::gl_delete_texture_fbo(surface);
}

// A full-range 4:2:0 frame with smooth content, planes owned by the record.
struct YuvFrame {
  std::vector<uint8_t> y, u, v;
  AVFrame av{};
  std::shared_ptr<vp::VideoFrame> vf = std::make_shared<vp::VideoFrame>();
  YuvFrame(int w, int h, uint64_t sequence, int shift) : y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) y[size_t(j) * w + i] = uint8_t(16 + (i * 3 + j * 2 + shift) % 220);
    for (int j = 0; j < h / 2; ++j)
      for (int i = 0; i < w / 2; ++i) {
        u[size_t(j) * (w / 2) + i] = uint8_t(90 + (i * 2 + shift) % 80);
        v[size_t(j) * (w / 2) + i] = uint8_t(160 - (j * 3) % 70);
      }
    av.data[0] = y.data();
    av.data[1] = u.data();
    av.data[2] = v.data();
    av.linesize[0] = w;
    av.linesize[1] = av.linesize[2] = w / 2;
    vf->frame = &av;
    vf->width = w;
    vf->height = h;
    vf->sequence = sequence;
    vf->full_range = true;
    vf->layout = {0, 0, 1, 8, 0, 1, 1};
  }
  ~YuvFrame() { vf->frame = nullptr; }
};

// The paint hands repeated frames back without running the chain, runs it again for a changed
// one, and finishes every chain picture with the edge pass.
TEST_F(ChainGl, PaintSkipsTheChainForARepeatedFrame) {
  const int fw = 64, fh = 48, sw = 700, sh = 520;
  vp::GlTexture surface = vp::gl_texture_alloc(g_->caps, sw, sh, GL_RGBA8);
  const GLuint fbo = vp::texture_bind_target(surface, g_->scratch_fbo);
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, chain_of("//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                                        "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n"));
  vp::FramePaint paint;
  paint.chain = &cr;
  const struct {
    uint64_t sequence;
    int shift;
    bool unchanged;
  } steps[] = {{1, 0, false}, {2, 0, true}, {3, 0, true}, {4, 5, false}, {5, 5, true}};
  GLuint shown = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.sequence);
    YuvFrame f(fw, fh, st.sequence, st.shift);
    paint.pending = f.vf;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    vp::render_frame(*g_, paint, dir_->path, {0, 0, sw, sh}, {0, 0, sw, sh});
    ASSERT_TRUE(paint.retained.has_value());
    EXPECT_EQ(cr.stats.unchanged, st.unchanged);
    EXPECT_EQ(cr.stats.passes_run, st.unchanged ? 0u : 1u);
    EXPECT_EQ(cr.stats.passes_skipped, st.unchanged ? 1u : 0u);
    EXPECT_EQ(paint.retained->format, GLenum(GL_RGB10_A2)) << "the edge finish of an SDR frame";
    if (st.unchanged) {
      EXPECT_EQ(paint.retained->tex, shown);
    }
    shown = paint.retained->tex;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  vp::gl_delete_texture_fbo(surface);
}

// A chain whose first pass reads only MAIN's texels starts on the luma plane and gives the
// picture the converted start gives; a first pass that does not compile falls back to the
// converted frame for the rest of the chain.
TEST_F(ChainGl, LumaDirectStart) {
  const int w = 64, h = 48;
  YuvFrame f(w, h, 1, 0);
  vp::FramePaint paint;
  const std::string copy =
      "//!DESC copy\n//!HOOK MAIN\n//!BIND HOOKED\n%s//!COMPUTE 8 8 8 8\n"
      "void hook() {\n"
      "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
      "  if (all(lessThan(p, imageSize(out_image)))) imageStore(out_image, p, texelFetch(MAIN_raw, p, 0)%s);\n"
      "}\n";
  auto pass = [&](const char* extra_bind, const char* tail) {
    std::string t = copy;
    t.replace(t.find("%s"), 2, extra_bind);
    t.replace(t.find("%s"), 2, tail);
    return t;
  };
  const std::string invert = "//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                             "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n";
  vp::GlTexture surface = upload_through_paint(paint, f.vf);
  ASSERT_TRUE(g_->upload.info.has_value());
  const std::string never = "//!DESC never\n//!HOOK MAIN\n//!BIND HOOKED\n//!WHEN OUTPUT.w 0 *\n"
                            "vec4 hook() { return vec4(0.0); }\n";
  const struct {
    const char* name;
    std::string text;
    bool luma_direct;
    uint32_t run, skipped;
    size_t luma_pass;    // the pass that reads the plane
    bool plane_program;  // its luma-direct program built
  } cases[] = {
      {"plain copy on the converted frame", pass("//!BIND NATIVE\n", ""), false, 1, 0, 0, false},
      {"copy on the luma plane", pass("", ""), true, 1, 0, 0, true},
      {"invert after a converted copy", pass("//!BIND NATIVE\n", "") + invert, false, 2, 0, 0, false},
      {"invert after a copy on the luma plane", pass("", "") + invert, true, 2, 0, 0, true},
      {"invert after a broken luma pass", pass("", " + nope") + invert, true, 1, 1, 0, false},
      {"a pass its condition leaves out, then the copy on the luma plane", never + pass("", ""), true, 1, 1, 1, true},
  };
  std::vector<std::vector<float>> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain_of(c.text));
    // Above 640x400, where the chain runs.
    const vp::GlTexture out = vp::run_shader_chain(*g_, paint, cr, w * 11, h * 11);
    ASSERT_NE(out.tex, 0u);
    EXPECT_EQ(cr.stats.luma_direct, c.luma_direct);
    EXPECT_EQ(cr.stats.passes_run, c.run);
    EXPECT_EQ(cr.stats.passes_skipped, c.skipped);
    EXPECT_EQ(cr.programs.count(vp::chain_program_key(cr.generation, c.luma_pass, "MAIN", true)),
              c.plane_program ? 1u : 0u);
    got.push_back(read(out));
    vp::renderer_texture_put(paint, out);
    for (const vp::GlTexture& plane : g_->upload.planes) EXPECT_NE(plane.tex, 0u) << "a plane went to the pool";
  }
  auto worst = [](const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0;
    for (size_t i = 0; i < a.size(); ++i)
      if (i % 4 != 3) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
  };
  EXPECT_LT(worst(got[0], got[1]), 2.5f / 255) << "luma-direct start against the converted one";
  EXPECT_LT(worst(got[2], got[3]), 2.5f / 255);
  EXPECT_LT(worst(got[2], got[4]), 2.5f / 255) << "the fallback after a broken luma pass";
  EXPECT_EQ(got[5], got[1]) << "the copy after a left-out pass";
  EXPECT_GT(worst(got[0], got[2]), 0.5f) << "the invert must show";
  forget_frame(paint, surface);
}

// The converted frame goes back to the pool once the pass that replaced it has run, unless a
// later pass binds NATIVE: a chain of passes at the frame's size then needs one texture fewer.
TEST_F(ChainGl, TheConvertedFrameIsKeptOnlyForALaterNativeBind) {
  const int w = 64, h = 48;
  const std::string scale = "//!HOOK MAIN\n//!BIND HOOKED\n//!FORMAT rgba8\n"
                            "vec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.9; }\n";
  const std::string native = "//!HOOK MAIN\n//!BIND HOOKED\n//!BIND NATIVE\n//!FORMAT rgba8\n"
                             "vec4 hook() { return mix(HOOKED_tex(HOOKED_pos), NATIVE_tex(NATIVE_pos), 0.5); }\n";
  YuvFrame f(w, h, 1, 0);
  vp::FramePaint paint;
  vp::GlTexture surface = upload_through_paint(paint, f.vf);
  ASSERT_TRUE(g_->upload.info.has_value());
  auto textures_used = [&](const std::string& text) {
    vp::FramePaint q;
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain_of(text));
    vp::GlTexture out = vp::run_shader_chain(*g_, q, cr, w * 11, h * 11);
    EXPECT_NE(out.tex, 0u);
    EXPECT_EQ(cr.stats.passes_run, 3u);
    const size_t n = q.pool.size() + 1;
    vp::renderer_texture_put(q, out);
    for (vp::PooledTexture& t : q.pool) vp::gl_delete_texture_fbo(t.tex);
    return n;
  };
  const size_t plain = textures_used(scale + scale + scale), kept = textures_used(scale + scale + native);
  EXPECT_EQ(plain + 1, kept) << "the converted frame is held only for the pass that binds it";
  forget_frame(paint, surface);
}

// Scaled for stage 2, the converted frame is given up unless a stage-2 pass binds NATIVE, so a
// NATIVE size there is the hooked picture's. The run ages the pool and drops what is stale after
// it, so it may still take a texture that idled three runs; its slots table stays with the runner.
TEST_F(ChainGl, StageTwoNativeAndTheRunsBookkeeping) {
  const int w = 64, h = 48, ow = w * 11, oh = h * 11;
  YuvFrame f(w, h, 1, 0);
  vp::FramePaint paint;
  vp::GlTexture surface = upload_through_paint(paint, f.vf);
  ASSERT_TRUE(g_->upload.info.has_value());
  // The first pass leaves the hooked picture the converted frame until the scaling.
  const std::string saved = "//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE kept\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n";
  const std::string sized = "//!HOOK SCALED\n//!BIND HOOKED\n//!BIND kept\n%s//!WIDTH NATIVE.w\n//!HEIGHT NATIVE.h\n"
                            "vec4 hook() { return HOOKED_tex(HOOKED_pos) * kept_tex(kept_pos); }\n";
  const struct {
    const char* name;
    const char* bind;
    int width;
  } cases[] = {{"NATIVE is the scaled picture", "", ow}, {"a bound NATIVE keeps the frame", "//!BIND NATIVE\n", w}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = sized;
    text.replace(text.find("%s"), 2, c.bind);
    vp::FramePaint q;
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain_of(saved + text));
    // A texture of the converted frame's size and format, idle since the first of three runs.
    vp::GlTexture idle = vp::gl_texture_alloc(g_->caps, w, h, GL_RGBA8);
    glObjectLabel(GL_TEXTURE, idle.tex, -1, "idle");
    vp::renderer_texture_put(q, idle);
    q.frame_counter = 2;
    const vp::GlTexture out = vp::run_shader_chain(*g_, q, cr, ow, oh);
    ASSERT_NE(out.tex, 0u);
    EXPECT_EQ(cr.stats.passes_run, 2u);
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(cr.slots.size(), cr.plan.slot_names.size()) << "the slots table did not go back to the runner";
    EXPECT_FALSE(cr.slots.empty());
    char label[8] = {};
    glGetObjectLabel(GL_TEXTURE, idle.tex, sizeof label, nullptr, label);
    EXPECT_STREQ(label, "idle") << "the idle texture went before the run could take it";
    vp::renderer_texture_put(q, out);
    for (vp::PooledTexture& t : q.pool) vp::gl_delete_texture_fbo(t.tex);
  }
  forget_frame(paint, surface);
}

// Image writes a failed call left in the pending list were never read: a chain of fragment passes
// still runs without a single barrier.
TEST_F(ChainGl, StalePendingWritesCostNoBarrier) {
  YuvFrame f(64, 48, 1, 0);
  vp::FramePaint paint;
  vp::GlTexture surface = upload_through_paint(paint, f.vf);
  ASSERT_TRUE(g_->upload.info.has_value());
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, chain_of("//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                                        "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n"));
  cr.pending_writes = {surface.tex};
  const vp::GlTexture out = vp::run_shader_chain(*g_, paint, cr, 800, 600);
  ASSERT_NE(out.tex, 0u);
  EXPECT_EQ(cr.stats.passes_run, 1u);
  EXPECT_EQ(cr.stats.barriers, 0u);
  vp::renderer_texture_put(paint, out);
  forget_frame(paint, surface);
}

// A CUDA driver that says yes to everything and runs no kernel; a launch fails on request.
struct AgreeableCuda {
  static inline int launches = 0, loads = 0;
  static inline bool fail_launch = false;
  static inline uintptr_t handles = 0;
  template <typename T>
  static T handle() {
    return reinterpret_cast<T>(++handles);
  }
  static vp::CudaDriver table() {
    vp::CudaDriver d;
    d.cuInit = [](unsigned) { return 0; };
    d.cuDeviceGet = [](vp::CuDevice* dev, int) { return *dev = 0, 0; };
    d.cuDeviceGetAttribute = [](int* v, int attr, vp::CuDevice) { return *v = attr == 75 ? 8 : 65536, 0; };
    d.cuGLGetDevices_v2 = [](unsigned* n, vp::CuDevice* devs, unsigned, unsigned) { return *n = 1, devs[0] = 0, 0; };
    d.cuDevicePrimaryCtxRetain = [](vp::CuContext* c, vp::CuDevice) { return *c = handle<vp::CuContext>(), 0; };
    d.cuDevicePrimaryCtxRelease_v2 = [](vp::CuDevice) { return 0; };
    d.cuCtxPushCurrent_v2 = [](vp::CuContext) { return 0; };
    d.cuCtxPopCurrent_v2 = [](vp::CuContext*) { return 0; };
    d.cuModuleLoadDataEx = [](vp::CuModule* m, const void*, unsigned, int*, void**) { return *m = handle<vp::CuModule>(), 0; };
    d.cuModuleUnload = [](vp::CuModule) { return 0; };
    d.cuModuleGetFunction = [](vp::CuFunction* f, vp::CuModule, const char*) { return *f = handle<vp::CuFunction>(), 0; };
    d.cuMemAlloc_v2 = [](vp::CuDevicePtr* p, size_t) { return *p = ++handles, 0; };
    d.cuMemFree_v2 = [](vp::CuDevicePtr) { return 0; };
    d.cuMemsetD8_v2 = [](vp::CuDevicePtr, unsigned char, size_t) { return 0; };
    d.cuMemcpyHtoD_v2 = [](vp::CuDevicePtr, const void*, size_t) { return 0; };
    d.cuStreamCreate = [](vp::CuStream* s, unsigned) { return *s = handle<vp::CuStream>(), 0; };
    d.cuStreamDestroy_v2 = [](vp::CuStream) { return 0; };
    d.cuStreamSynchronize = [](vp::CuStream) { return 0; };
    d.cuEventCreate = [](vp::CuEvent* e, unsigned) { return *e = handle<vp::CuEvent>(), 0; };
    d.cuEventDestroy_v2 = [](vp::CuEvent) { return 0; };
    d.cuEventRecord = [](vp::CuEvent, vp::CuStream) { return 0; };
    d.cuEventQuery = [](vp::CuEvent) { return 0; };
    d.cuEventElapsedTime = [](float* ms, vp::CuEvent, vp::CuEvent) { return *ms = 1, 0; };
    d.cuLaunchKernel = [](vp::CuFunction, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                          vp::CuStream, void**, void**) { return ++launches, fail_launch ? 719 : 0; };
    d.cuGraphicsGLRegisterImage = [](vp::CuGraphicsResource* r, unsigned, unsigned, unsigned) {
      return *r = handle<vp::CuGraphicsResource>(), 0;
    };
    d.cuGraphicsUnregisterResource = [](vp::CuGraphicsResource) { return 0; };
    d.cuGraphicsMapResources = [](unsigned, vp::CuGraphicsResource*, vp::CuStream) { return 0; };
    d.cuGraphicsUnmapResources = [](unsigned, vp::CuGraphicsResource*, vp::CuStream) { return 0; };
    d.cuGraphicsSubResourceGetMappedArray = [](vp::CuArray* a, vp::CuGraphicsResource, unsigned, unsigned) {
      return *a = handle<vp::CuArray>(), 0;
    };
    d.cuSurfObjectCreate = [](vp::CuSurfObject* s, const vp::CuResourceDesc*) { return *s = ++handles, 0; };
    d.cuSurfObjectDestroy = [](vp::CuSurfObject) { return 0; };
    return d;
  }
};

// The Max presets take the CUDA road when the mode comes up: the chain's GL passes do not run and
// the picture is never the texture the kernels write; a kernel failure sends the same call and every later one to
// the GL passes, without another CUDA attempt. Other chains never load the driver.
TEST_F(ChainGl, CudaRoadAndItsFallback) {
  const int w = 64, h = 48;
  YuvFrame f(w, h, 1, 0);
  vp::FramePaint paint;
  vp::GlTexture surface = upload_through_paint(paint, f.vf);
  ASSERT_TRUE(g_->upload.info.has_value());

  auto runner = [](std::vector<std::string> names) {
    auto c = chain_of("//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                      "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n");
    c->source_names = std::move(names);
    auto cr = std::make_unique<vp::ChainRunner>();
    vp::chain_runner_install(*cr, c);
    cr->cuda_env.load = [] { return ++AgreeableCuda::loads, std::optional(AgreeableCuda::table()); };
    return cr;
  };
  AgreeableCuda::loads = AgreeableCuda::launches = 0;
  AgreeableCuda::fail_launch = false;
  {
    auto cr = runner({"t.glsl"});
    paint.retained.reset();
    vp::renderer_texture_put(paint, vp::run_shader_chain(*g_, paint, *cr, 800, 600));
    EXPECT_FALSE(cr->stats.cuda);
    EXPECT_EQ(AgreeableCuda::loads, 0);
  }
  const struct {
    std::vector<std::string> names;
    uint32_t passes;
    int launches;
  } presets[] = {
      {{"Velmora_Max_Lite.glsl"}, 5, 12},
      {{"Velmora_Max_Lite.glsl", "Velmora_UL_Restore_FP16_CS.glsl", "Anime4K_Clamp_Highlights.glsl"}, 14, 24},
  };
  for (const auto& preset : presets) {
    SCOPED_TRACE(preset.passes);
    auto cr = runner(preset.names);
    AgreeableCuda::launches = 0;
    AgreeableCuda::fail_launch = false;
    // A pooled texture of a size the road never asks for is freed after two runs, as on the GL road.
    const vp::GlTexture stale = vp::gl_texture_alloc(g_->caps, 7, 5, GL_RGBA8);
    vp::renderer_texture_put(paint, stale);
    for (int frame = 0; frame < 3; ++frame) {
      const vp::GlTexture out = vp::run_shader_chain(*g_, paint, *cr, 800, 600);
      ASSERT_NE(out.tex, 0u);
      EXPECT_TRUE(cr->stats.cuda);
      EXPECT_EQ(cr->stats.passes_run, preset.passes);
      EXPECT_NE(out.tex, cr->cuda_dst.tex);
      EXPECT_TRUE(cr->programs.empty()) << "the GL passes ran as well";
      vp::renderer_texture_put(paint, out);
    }
    EXPECT_EQ(AgreeableCuda::launches, 3 * preset.launches);
    EXPECT_TRUE(std::none_of(paint.pool.begin(), paint.pool.end(),
                             [&](const vp::PooledTexture& t) { return t.tex.tex == stale.tex; }))
        << "the CUDA road kept a stale pooled texture";
    AgreeableCuda::fail_launch = true;
    for (int frame = 0; frame < 2; ++frame) {
      const vp::GlTexture out = vp::run_shader_chain(*g_, paint, *cr, 800, 600);
      ASSERT_NE(out.tex, 0u);
      EXPECT_FALSE(cr->stats.cuda);
      EXPECT_EQ(cr->stats.passes_run, 1u);
      vp::renderer_texture_put(paint, out);
    }
    EXPECT_EQ(AgreeableCuda::launches, 3 * preset.launches + 1) << "one failed launch, then none";
    EXPECT_TRUE(cr->cuda.disabled);
    EXPECT_EQ(cr->cuda_src.tex, 0u);
  }
  EXPECT_EQ(AgreeableCuda::loads, 2);
  forget_frame(paint, surface);
}

// mpv 0.35 runs the same hook shaders (--glsl-shaders) on the same tiny picture; its screenshot
// of the video is the reference for our runner's output.
TEST_F(ChainGl, MatchesMpvOnTheSameShaders) {
  ASSERT_EQ(std::system("command -v mpv > /dev/null && command -v ffmpeg > /dev/null"), 0) << "mpv or ffmpeg missing";
  const int w = 648, h = 12;  // wider than 640: a chain runs
  std::mt19937 rng(11);
  std::string ppm = "P6 648 12 255\n";
  std::vector<float> in(size_t(w) * h * 4, 1.0f);
  for (size_t i = 0; i < size_t(w) * h * 3; ++i) {
    const auto v = static_cast<uint8_t>(rng() & 0xff);
    ppm += static_cast<char>(v);
    in[i / 3 * 4 + i % 3] = v / 255.0f;
  }
  test_support::TempDir dir("velmora-mpv");
  test_support::write_file(dir / "in.ppm", ppm);
  test_support::write_file(dir / "a.glsl",
                           "//!DESC half\n//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE small\n//!WIDTH HOOKED.w 2 /\n"
                           "//!HEIGHT HOOKED.h 2 /\n"
                           "vec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.5; }\n\n"
                           "//!DESC mix\n//!HOOK MAIN\n//!BIND HOOKED\n//!BIND small\n//!COMPUTE 8 8 4 4\n"
                           "void hook() {\n"
                           "  for (int i = 0; i < 4; ++i) {\n"
                           "    ivec2 p = ivec2(gl_WorkGroupID.xy * 8u + gl_LocalInvocationID.xy * 2u) + ivec2(i & 1, i >> 1);\n"
                           "    if (any(greaterThanEqual(p, imageSize(out_image)))) continue;\n"
                           "    imageStore(out_image, p, texelFetch(HOOKED_raw, p, 0) * 0.5 + texelFetch(small_raw, p / 2, 0));\n"
                           "  }\n"
                           "}\n");
  test_support::write_file(dir / "b.glsl", *vp::embedded_shader_file("Anime4K_Clamp_Highlights.glsl"));
  test_support::write_file(dir / "shot.lua",
                           "mp.register_event('playback-restart', function()\n"
                           "  mp.commandv('screenshot-to-file', mp.get_opt('shot-out'), 'video')\n"
                           "  mp.command('quit')\n"
                           "end)\n");
  const std::string d = dir.path.string();
  const std::string mpv = "cd " + d + " && LIBGL_ALWAYS_SOFTWARE=1 timeout 120 mpv --no-config --msg-level=all=warn "
                          "--vo=gpu --gpu-api=opengl --gpu-context=x11egl --gpu-sw=yes --dither-depth=no "
                          "--image-display-duration=inf --glsl-shaders=a.glsl:b.glsl --script=shot.lua "
                          "--script-opts=shot-out=" + d + "/shot.png in.ppm > mpv.log 2>&1 && "
                          "ffmpeg -loglevel error -y -i shot.png -f rawvideo -pix_fmt rgb24 shot.rgb";
  // mpv once exited with status 2 and no word while the whole test set ran in parallel; that cause
  // is not found yet, so it gets a second run, and a second failure shows both runs' warnings.
  std::string first_log;
  int status = std::system(mpv.c_str());
  if (status != 0) {
    first_log = test_support::read_file(dir / "mpv.log");
    status = std::system(mpv.c_str());
  }
  ASSERT_EQ(status, 0) << first_log << "\n--- second run ---\n" << test_support::read_file(dir / "mpv.log");
  const std::string shot = test_support::read_file(dir / "shot.rgb");
  ASSERT_EQ(shot.size(), size_t(w) * h * 3);

  upload_frame(w, h, in);
  vp::ChainRunner cr;
  vp::chain_runner_install(cr, std::make_shared<vp::ShaderChain>(
                                   vp::usershader_load_chain({dir / "a.glsl", dir / "b.glsl"}, "mpv")));
  vp::FramePaint paint;
  const std::vector<float> got = read(run_chain(paint, cr, w, h));
  EXPECT_EQ(cr.stats.passes_run, 5u);
  int worst = 0;
  for (size_t i = 0; i < size_t(w) * h * 3; ++i) {
    const int ours = static_cast<int>(std::lround(std::clamp(got[i / 3 * 4 + i % 3], 0.0f, 1.0f) * 255));
    worst = std::max(worst, std::abs(ours - static_cast<uint8_t>(shot[i])));
  }
  EXPECT_LE(worst, 2) << "largest difference from mpv, in 8-bit levels";
  release_frame();
}

}  // namespace
