// The renderer's GL pieces in a real context (Mesa under X): plane upload read back byte for
// byte, the convert program against ffmpeg's RGB, the Mitchell pass against the same sums on the
// processor, and the program cache with good, short and corrupt files on disk.
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/decode/video_decoder.hpp"
#include "vplayer/render/render_direct.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/render/render_gl.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/render/render_program_cache.hpp"
#include "vplayer/render/render_programs.hpp"
#include "vplayer/shaders/shader_parser.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include "support/files.hpp"
#include "support/gl_window.hpp"

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;

class GlRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("velmora-render", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) return;
    ctx_ = SDL_GL_CreateContext(window_);
    if (ctx_ == nullptr) return;
    SDL_GL_MakeCurrent(window_, ctx_);
    glGenVertexArrays(1, &vao_);
    glGenFramebuffers(1, &scratch_);
  }
  static void TearDownTestSuite() {
    if (ctx_ != nullptr) SDL_GL_DeleteContext(ctx_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    ctx_ = nullptr;
    window_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(ctx_, nullptr) << "no GL context: " << SDL_GetError(); }

  static vp::GlCaps caps(bool storage) {
    vp::GlCaps c;
    c.tex_storage = storage && epoxy_gl_version() >= 42;
    c.buf_storage = storage && epoxy_gl_version() >= 44;
    c.vf_header = std::string(vp::kPreambleGl33);
    return c;
  }

  static inline SDL_Window* window_ = nullptr;
  static inline SDL_GLContext ctx_ = nullptr;
  static inline GLuint vao_ = 0, scratch_ = 0;
};

std::vector<uint8_t> read_texture(const vp::GlTexture& t, GLenum format, GLenum type, int bytes_per_texel) {
  std::vector<uint8_t> out(size_t(t.width) * t.height * bytes_per_texel);
  glBindTexture(GL_TEXTURE_2D, t.tex);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, format, type, out.data());
  return out;
}

// Packs rows of `row_bytes` into lines of `linesize` bytes, the padding filled with 0xEE.
std::vector<uint8_t> padded(const std::vector<uint8_t>& tight, int row_bytes, int rows, int linesize) {
  std::vector<uint8_t> out(size_t(linesize) * rows, 0xEE);
  for (int y = 0; y < rows; ++y) std::copy_n(&tight[size_t(y) * row_bytes], row_bytes, &out[size_t(y) * linesize]);
  return out;
}

TEST_F(GlRender, UploadReadsBackByteExactWithPaddedAndOddLines) {
  std::mt19937 rng(3);
  auto noise = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  };
  struct Case {
    const char* name;
    vp::PlaneLayout layout;
    int w, h;
    int pad;  // extra bytes per line
  } cases[] = {
      {"yuv420p, odd size, tight odd lines", {0, 0, 1, 8, 0, 1, 1}, 37, 21, 0},
      {"yuv420p, padded lines", {0, 0, 1, 8, 0, 1, 1}, 37, 21, 27},
      {"nv12, padded odd lines", {0, 1, 1, 8, 0, 1, 1}, 30, 10, 3},
      {"p010, padded lines", {0, 1, 2, 10, 6, 1, 1}, 18, 6, 12},
      {"yuv444p16, tight lines", {0, 0, 2, 16, 0, 0, 0}, 5, 3, 0},
      {"grey, odd lines", {0, 2, 1, 8, 0, 0, 0}, 9, 4, 2},
      {"rgba, padded lines", {0, 3, 1, 8, 0, 0, 0}, 7, 5, 8},
  };
  for (bool storage : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (storage ? ", mapped buffers" : ", client memory"));
      vp::FrameInfo info;
      info.width = c.w;
      info.height = c.h;
      info.layout = c.layout;
      const int cw = (c.w + (1 << c.layout.log2_chroma_w) - 1) >> c.layout.log2_chroma_w;
      const int chh = (c.h + (1 << c.layout.log2_chroma_h) - 1) >> c.layout.log2_chroma_h;
      struct P {
        int w, h, comps;
      };
      std::vector<P> ps;
      const int b = c.layout.bytes_per_sample;
      if (c.layout.kind == 0) ps = {{c.w, c.h, b}, {cw, chh, b}, {cw, chh, b}};
      if (c.layout.kind == 1) ps = {{c.w, c.h, b}, {cw, chh, 2 * b}};
      if (c.layout.kind == 2) ps = {{c.w, c.h, b}};
      if (c.layout.kind == 3) ps = {{c.w, c.h, 4}};
      std::vector<std::vector<uint8_t>> tight, lines;
      std::vector<vp::PlaneData> slots;
      for (const P& p : ps) {
        tight.push_back(noise(size_t(p.w) * p.h * p.comps));
        lines.push_back(padded(tight.back(), p.w * p.comps, p.h, p.w * p.comps + c.pad));
      }
      for (size_t i = 0; i < ps.size(); ++i) slots.push_back({lines[i].data(), ps[i].w * ps[i].comps + c.pad});

      vp::PlaneUpload up;
      const vp::GlCaps cp = caps(storage);
      // Twice, so the second frame reuses the textures and the ring moves on.
      for (int round = 0; round < 2; ++round) {
        vp::upload_planes(up, cp, info, slots.data(), int(slots.size()));
        ASSERT_EQ(up.planes.size(), ps.size());
        for (size_t i = 0; i < ps.size(); ++i) {
          const vp::GlTexture& t = up.planes[i];
          GLenum fmt = c.layout.kind == 3 ? GL_RGBA : (ps[i].comps == b ? GL_RED : GL_RG);
          GLenum type = b == 2 && c.layout.kind != 3 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
          EXPECT_EQ(read_texture(t, fmt, type, ps[i].comps), tight[i]) << "plane " << i << " round " << round;
        }
        for (auto& p : lines) std::reverse(p.begin(), p.end());  // new content, same geometry
        for (size_t i = 0; i < ps.size(); ++i) {
          tight[i] = std::vector<uint8_t>(tight[i].size());
          for (int y = 0; y < ps[i].h; ++y)
            for (int x = 0; x < ps[i].w * ps[i].comps; ++x)
              tight[i][size_t(y) * ps[i].w * ps[i].comps + x] = lines[i][size_t(y) * slots[i].linesize + x];
        }
      }
      GLint align = 0, row = 0;
      glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
      glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
      EXPECT_EQ(align, 4);
      EXPECT_EQ(row, 0);
      vp::release_planes(up);
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
  }
}

// A texture or pixel-unpack buffer name that the driver does not give ends the process with the
// step in the message, instead of drawing on with name 0. The child runs in a fresh process with
// its own context, where the generator is made to answer 0.
TEST_F(GlRender, AGlNameNotGivenEndsTheProcessNamingTheStep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto no_names = [](GLsizei n, GLuint* names) { std::fill_n(names, n, GLuint(0)); };
  EXPECT_DEATH(
      {
        epoxy_glGenTextures = no_names;
        vp::gl_texture_alloc(caps(true), 4, 4, GL_RGBA8);
      },
      "texture allocation: glGenTextures gave no GL name");
  if (epoxy_gl_version() < 44) GTEST_SKIP() << "no persistent buffers: uploads take no pixel-unpack buffer";
  auto upload_grey = [&] {
    epoxy_glGenBuffers = no_names;
    std::vector<uint8_t> grey(16, 7);
    vp::FrameInfo info;
    info.width = info.height = 4;
    info.layout = {0, 2, 1, 8, 0, 0, 0};
    const vp::PlaneData slot{grey.data(), 4};
    vp::PlaneUpload up;
    vp::upload_planes(up, caps(true), info, &slot, 1);
  };
  EXPECT_DEATH(upload_grey(),
      "frame upload: glGenBuffers for a pixel-unpack buffer gave no GL name");
}

// Each slot of the mapped upload ring is rewritten only once the GPU has passed the copies it fed:
// a slot keeps one fence, replaced at every rewrite and deleted with the buffers.
TEST_F(GlRender, UploadRingFencesEachSlotUntilItIsRewritten) {
  const vp::GlCaps cp = caps(true);
  if (!cp.buf_storage) GTEST_SKIP() << "no persistently mapped buffers";
  vp::FrameInfo info;
  info.width = 33;
  info.height = 17;
  info.layout = {0, 2, 1, 8, 0, 0, 0};
  vp::PlaneUpload up;
  std::vector<uint8_t> grey(size_t(info.width) * info.height);
  std::vector<GLsync> seen;
  // Five frames back to back, two more than there are slots, without reading any back.
  for (int frame = 0; frame < 5; ++frame) {
    std::fill(grey.begin(), grey.end(), uint8_t(40 * frame + 7));
    const vp::PlaneData slot{grey.data(), info.width};
    vp::upload_planes(up, cp, info, &slot, 1);
    const GLsync f = up.fences[size_t(up.ring)];
    ASSERT_NE(f, nullptr) << "frame " << frame;
    seen.push_back(f);
    int live = 0;
    for (GLsync s : up.fences) live += s != nullptr && glIsSync(s) == GL_TRUE;
    EXPECT_EQ(live, std::min(frame + 1, 3)) << "one fence per slot, the rewritten slot's old one gone";
  }
  EXPECT_EQ(read_texture(up.planes[0], GL_RED, GL_UNSIGNED_BYTE, 1), grey) << "the last frame's bytes";
  vp::release_planes(up);
  for (GLsync s : seen) EXPECT_EQ(glIsSync(s), GL_FALSE);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

vp::GlTexture upload_rgba(const vp::GlCaps& c, int w, int h, GLenum format, const std::vector<float>& rgba) {
  vp::GlTexture t = vp::gl_texture_alloc(c, w, h, format);
  glBindTexture(GL_TEXTURE_2D, t.tex);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_FLOAT, rgba.data());
  return t;
}

std::vector<float> read_rgba_float(vp::GlTexture& t, GLuint scratch) {
  std::vector<float> out(size_t(t.width) * t.height * 4);
  glBindFramebuffer(GL_FRAMEBUFFER, vp::texture_bind_target(t, scratch));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, t.width, t.height, GL_RGBA, GL_FLOAT, out.data());
  return out;
}

// The separable pass's sums on the processor, for one output texel along the pass axis.
std::array<double, 4> mitchell_reference(const std::vector<float>& src, int sw, int sh, int out_len, bool horizontal,
                                         int ox, int oy) {
  const int in_len = horizontal ? sw : sh;
  const vp::SepParams sp = vp::sep_params(in_len, out_len);
  const double c = ((horizontal ? ox : oy) + 0.5) / out_len * in_len - 0.5;
  const double b = std::floor(c);
  std::array<double, 4> acc{};
  double wsum = 0;
  for (int i = -sp.taps; i <= sp.taps + 1; ++i) {
    const double pos = b + i;
    const double w = vp::mitchell_weight((pos - c) / sp.scale);
    if (w == 0) continue;
    const int q = std::clamp(int(pos), 0, in_len - 1);
    const int x = horizontal ? q : ox, y = horizontal ? oy : q;
    for (int k = 0; k < 4; ++k) acc[k] += w * src[(size_t(y) * sw + x) * 4 + k];
    wsum += w;
  }
  for (double& a : acc) a /= wsum;
  return acc;
}

TEST_F(GlRender, MitchellPassMatchesTheProcessorSums) {
  const vp::GlCaps c = caps(true);
  vp::ProgramStore store;
  const vp::SepProgram general =
      vp::sep_program_locations(vp::gl_compile_program(store, c, vp::sep_program_text(), false));
  ASSERT_NE(general.program, 0u) << (store.errors.empty() ? "" : store.errors.back());
  const int sw = 16, sh = 8;
  std::mt19937 rng(11);
  std::vector<float> src(size_t(sw) * sh * 4);
  for (float& v : src) v = float(rng() % 256) / 255.0f;
  vp::GlTexture in = upload_rgba(c, sw, sh, GL_RGBA32F, src);
  struct Case {
    bool horizontal;
    int out_w, out_h;
  } cases[] = {{true, 7, sh}, {true, 40, sh}, {false, sw, 3}, {false, sw, 19}};
  for (const Case& k : cases) {
    // The general program and the one built for this direction and tap count.
    const int taps = k.horizontal ? vp::sep_params(sw, k.out_w).taps : vp::sep_params(sh, k.out_h).taps;
    const vp::SepProgram own = vp::sep_program_locations(
        vp::gl_compile_program(store, c, vp::sep_program_text(k.horizontal, taps), false));
    ASSERT_NE(own.program, 0u) << (store.errors.empty() ? "" : store.errors.back());
    for (const vp::SepProgram* sep : {&general, &own}) {
      vp::GlTexture out = vp::gl_texture_alloc(c, k.out_w, k.out_h, GL_RGBA32F);
      vp::sep_pass(*sep, in, out, k.horizontal, scratch_, vao_);
      const std::vector<float> got = read_rgba_float(out, scratch_);
      for (auto [x, y] : {std::pair{0, 0}, {k.out_w - 1, k.out_h - 1}, {k.out_w / 2, k.out_h / 3}, {1, k.out_h - 2}}) {
        const auto want = mitchell_reference(src, sw, sh, k.horizontal ? k.out_w : k.out_h, k.horizontal, x, y);
        for (int ch = 0; ch < 4; ++ch)
          EXPECT_NEAR(got[(size_t(y) * k.out_w + x) * 4 + ch], want[ch], 1e-4)
              << (sep == &own ? "built for " : "general ") << (k.horizontal ? "horizontal " : "vertical ") << k.out_w
              << "x" << k.out_h << " at " << x << "," << y;
      }
      vp::gl_delete_texture_fbo(out);
    }
  }
  vp::gl_delete_texture_fbo(in);
}

TEST_F(GlRender, ProgramCacheReusesBinariesAndRewritesBadFiles) {
  GLint formats = 0;
  glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  if (formats < 1) GTEST_SKIP() << "this driver offers no program binary format";
  test_support::TempDir dir("velmora-glcache");
  const vp::GlCaps c = caps(true);
  const fs::path folder = dir / "shader_cache" / "id";
  const std::string& text = vp::sep_program_text();
  const uint64_t key = vp::program_cache_key(false, text);
  const fs::path file = vp::program_cache_file(folder, key);
  auto fresh = [&] {
    vp::ProgramStore s;
    s.cache_folder = folder;
    return s;
  };

  vp::ProgramStore first = fresh();
  const GLuint p = vp::gl_compile_program(first, c, text, false);
  ASSERT_NE(p, 0u);
  EXPECT_EQ(vp::gl_compile_program(first, c, text, false), p) << "the map answers the second time";
  EXPECT_EQ(first.compiles, 1u);
  ASSERT_TRUE(fs::exists(file));
  const std::string good = test_support::read_file(file);

  vp::ProgramStore second = fresh();
  EXPECT_NE(vp::gl_compile_program(second, c, text, false), 0u);
  EXPECT_EQ(second.compiles, 0u) << "a later run loads the binary";

  struct Bad {
    const char* name;
    std::string bytes;
  } bad[] = {{"short", "1234567"}, {"corrupt", std::string(64, '\x5a')}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    test_support::write_file(file, b.bytes);
    vp::ProgramStore s = fresh();
    EXPECT_NE(vp::gl_compile_program(s, c, text, false), 0u);
    EXPECT_EQ(s.compiles, 1u);
    EXPECT_EQ(test_support::read_file(file).size(), good.size()) << "rewritten with a usable binary";
    vp::ProgramStore after = fresh();
    EXPECT_NE(vp::gl_compile_program(after, c, text, false), 0u);
    EXPECT_EQ(after.compiles, 0u);
  }

  vp::ProgramStore broken = fresh();
  const std::string wrong = "in vec2 v_uv;\nout vec4 out_color;\nvoid main() { out_color = nope; }\n";
  EXPECT_EQ(vp::gl_compile_program(broken, c, wrong, false), 0u);
  EXPECT_EQ(vp::gl_compile_program(broken, c, wrong, false), 0u);
  EXPECT_EQ(broken.compiles, 1u) << "a failed text is not compiled again";
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_FALSE(fs::exists(vp::program_cache_file(folder, vp::program_cache_key(false, wrong))));
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  const double mse = se / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(GlRender, ConvertMatchesFfmpegRgb) {
  const vp::GlCaps c = caps(true);
  vp::ProgramStore store;
  const vp::ConvertProgram conv =
      vp::yuv_uniform_locations(vp::gl_compile_program(store, c, vp::convert_program_text(), false));
  ASSERT_NE(conv.program, 0u) << (store.errors.empty() ? "" : store.errors.back());
  test_support::TempDir dir("velmora-convert");
  const int w = 96, h = 64, cw = w / 2, chh = h / 2;
  // Smooth picture with saturated colours, so the chroma filters agree and the matrix decides.
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * chh), v(size_t(cw) * chh);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) y[size_t(j) * w + i] = uint8_t(128 + 85 * std::sin(i / 19.0) * std::cos(j / 17.0));
  for (int j = 0; j < chh; ++j)
    for (int i = 0; i < cw; ++i) {
      u[size_t(j) * cw + i] = uint8_t(128 + 70 * std::sin((i + j) / 12.0));
      v[size_t(j) * cw + i] = uint8_t(128 + 70 * std::cos((i - j) / 14.0));
    }
  std::string yuv(y.begin(), y.end());
  yuv.append(u.begin(), u.end());
  yuv.append(v.begin(), v.end());
  test_support::write_file(dir / "in.yuv", yuv);

  struct Case {
    const char* matrix;
    int colorspace;
    bool full;
  } cases[] = {{"bt709", 1, false}, {"bt709", 1, true}, {"bt601", 6, false}, {"bt601", 6, true}};
  for (const Case& k : cases) {
    const std::string name = std::string(k.matrix) + (k.full ? " full" : " limited");
    SCOPED_TRACE(name);
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" +
                            std::to_string(h) + " -i " + (dir / "in.yuv").string() +
                            " -vf scale=in_color_matrix=" + k.matrix + ":in_range=" + (k.full ? "pc" : "tv") +
                            ":out_range=pc:flags=bilinear+accurate_rnd+full_chroma_int -pix_fmt rgb24 -f rawvideo " +
                            (dir / "out.rgb").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string ref = test_support::read_file(dir / "out.rgb");
    ASSERT_EQ(ref.size(), size_t(w) * h * 3);

    vp::FrameInfo info;
    info.width = w;
    info.height = h;
    info.colorspace = k.colorspace;
    info.full_range = k.full;
    info.layout = {0, 0, 1, 8, 0, 1, 1};
    const vp::PlaneData slots[] = {{y.data(), w}, {u.data(), cw}, {v.data(), cw}};
    vp::PlaneUpload up;
    vp::upload_planes(up, c, info, slots, 3);
    vp::GlTexture out = vp::gl_texture_alloc(c, w, h, GL_RGBA8);
    ASSERT_TRUE(vp::convert_draw(conv, up, out, scratch_, vao_));
    std::vector<uint8_t> rgba(size_t(w) * h * 4), rgb, want(ref.begin(), ref.end());
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    for (size_t i = 0; i < rgba.size(); ++i)
      if (i % 4 != 3) rgb.push_back(rgba[i]);
    EXPECT_GE(psnr(rgb, want), 40.0);
    vp::gl_delete_texture_fbo(out);
    vp::release_planes(up);
  }
}


// On sharp content (ffmpeg's testsrc2, colour bars and hard edges) the convert program's chroma is
// linear only where the luma is flat; across luma edges it follows the luma on purpose and leaves
// any linear upsampler. So: at least 40 dB where it is linear, and overall a level that a chroma
// siting half a texel off (ffmpeg told centred chroma: about 31 dB) does not reach.
// The program built for the frame's kind (which reads the luma cross with gathers) draws the same
// picture as the general one.
TEST_F(GlRender, ConvertOnSharpContentMatchesFfmpegWhereChromaIsLinear) {
  const vp::GlCaps c = caps(true);
  vp::ProgramStore store;
  const vp::ConvertProgram general =
      vp::yuv_uniform_locations(vp::gl_compile_program(store, c, vp::convert_program_text(), false));
  ASSERT_NE(general.program, 0u);
  const vp::ConvertProgram own = vp::yuv_uniform_locations(vp::gl_compile_program(
      store, c, vp::with_gather_extension(c.vf_header, vp::convert_program_text(0, 0)), false));
  ASSERT_NE(own.program, 0u) << (store.errors.empty() ? "" : store.errors.back());
  EXPECT_LT(own.kind, 0) << "the kind is built in";
  test_support::TempDir dir("velmora-convert-sharp");
  const int w = 320, h = 180, cw = w / 2, chh = h / 2;
  const std::string in = (dir / "in.yuv").string(), out = (dir / "out.rgb").string();
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=1:duration=1 -frames:v 1 "
                    "-pix_fmt yuv420p -f rawvideo " + in;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Left-sited chroma (H.264's default) on both sides; the scale flags ffmpeg uses by default.
  cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 320x180 -i " + in +
        " -vf scale=in_color_matrix=bt601:in_range=tv:out_range=pc:in_h_chr_pos=0:in_v_chr_pos=128"
        ":flags=bicubic+accurate_rnd+full_chroma_int -pix_fmt rgb24 -f rawvideo " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string yuv = test_support::read_file(in), ref = test_support::read_file(out);
  ASSERT_EQ(yuv.size(), size_t(w) * h * 3 / 2);
  ASSERT_EQ(ref.size(), size_t(w) * h * 3);
  const auto* y = reinterpret_cast<const uint8_t*>(yuv.data());
  vp::FrameInfo info;
  info.width = w;
  info.height = h;
  info.colorspace = 6;
  info.chroma_location = 1;
  info.layout = {0, 0, 1, 8, 0, 1, 1};
  const vp::PlaneData slots[] = {{y, w}, {y + w * h, cw}, {y + w * h + cw * chh, cw}};
  vp::PlaneUpload up;
  vp::upload_planes(up, c, info, slots, 3);
  std::vector<uint8_t> first;
  for (const vp::ConvertProgram* conv : {&general, &own}) {
  SCOPED_TRACE(conv == &own ? "built for the kind" : "general");
  vp::GlTexture tex = vp::gl_texture_alloc(c, w, h, GL_RGBA8);
  ASSERT_TRUE(vp::convert_draw(*conv, up, tex, scratch_, vao_));
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  if (first.empty()) {
    first = rgba;
  } else {
    int worst = 0;
    for (size_t i = 0; i < rgba.size(); ++i) worst = std::max(worst, std::abs(int(rgba[i]) - int(first[i])));
    EXPECT_LE(worst, 1);
  }
  std::vector<uint8_t> got, want, flat_got, flat_want;
  auto luma = [&](int i, int j) { return int(y[size_t(std::clamp(j, 0, h - 1)) * w + std::clamp(i, 0, w - 1)]); };
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      int lo = 255, hi = 0;
      for (auto [a, b] : {std::pair{i, j}, {i + 1, j}, {i - 1, j}, {i, j + 1}, {i, j - 1}}) {
        lo = std::min(lo, luma(a, b));
        hi = std::max(hi, luma(a, b));
      }
      const bool flat = (hi - lo) / 255.0 < 0.06;  // the program's own test is 0.065 on texture reads
      for (int k = 0; k < 3; ++k) {
        got.push_back(rgba[(size_t(j) * w + i) * 4 + k]);
        want.push_back(uint8_t(ref[(size_t(j) * w + i) * 3 + k]));
        if (flat) {
          flat_got.push_back(got.back());
          flat_want.push_back(want.back());
        }
      }
    }
  ASSERT_GT(flat_got.size(), got.size() / 2);
  EXPECT_GE(psnr(flat_got, flat_want), 40.0);
  EXPECT_GE(psnr(got, want), 34.0);
  vp::gl_delete_texture_fbo(tex);
  }
  vp::release_planes(up);
}

TEST_F(GlRender, InitialisationFindsCapabilitiesAndBuildsTheBuiltinPrograms) {
  test_support::TempDir dir("velmora-glinit");
  vp::RendererGl r;
  vp::renderer_gl_init(r, dir.path);
  ASSERT_FALSE(r.init_error) << *r.init_error;
  EXPECT_EQ(r.description.rfind("GL 4.", 0), 0u) << r.description;
  EXPECT_TRUE(r.caps.tex_storage && r.caps.buf_storage && r.caps.compute && r.caps.timer);
  EXPECT_EQ(r.caps.cs_header, "#version 430\n");
  EXPECT_NE(r.programs.convert.program, 0u);
  EXPECT_NE(r.programs.sep.program, 0u);
  EXPECT_NE(r.programs.blit, 0u);
  EXPECT_GE(r.programs.blit_loc.finish, 0) << "the blit carries the edge finish behind its uniform";
  EXPECT_GE(r.programs.blit_loc.src_pt, 0);
  EXPECT_NE(r.programs.blit_plain, 0u);
  EXPECT_LT(r.programs.blit_plain_loc.finish, 0) << "the plain present carries no edge finish";
  EXPECT_NE(r.programs.direct.program, 0u);
  EXPECT_GE(r.programs.blit_loc.flip_y, 0);
  ASSERT_TRUE(r.programs.cr && r.programs.aa && r.programs.aa_lite);
  EXPECT_GE(r.programs.cr->l_raw, 0);
  EXPECT_GE(r.programs.aa->is_sr, 0);
  EXPECT_GE(r.programs.aa_lite->loc.flip_y, 0);
  if (r.store.cache_folder) {
    EXPECT_EQ(r.store.cache_folder->parent_path(), dir / "shader_cache");
    EXPECT_EQ(std::distance(fs::directory_iterator(*r.store.cache_folder), fs::directory_iterator{}), 8);
  }
  const GLuint vao = r.vao;
  vp::renderer_gl_init(r, dir.path);
  EXPECT_EQ(r.vao, vao) << "runs once per renderer";
}


// A frame record over caller-owned planes; the caller clears `frame` before the record goes.
struct BorrowedFrame {
  AVFrame av{};
  std::shared_ptr<vp::VideoFrame> vf = std::make_shared<vp::VideoFrame>();
  ~BorrowedFrame() { vf->frame = nullptr; }
};

struct Surface {
  vp::GlTexture tex;
  GLuint fbo = 0;
};

// A packed RGBA frame whose every pixel differs from its neighbours.
std::vector<uint8_t> gradient_rgba(int fw, int fh) {
  std::vector<uint8_t> rgba(size_t(fw) * fh * 4);
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      uint8_t* px = &rgba[(size_t(y) * fw + x) * 4];
      px[0] = uint8_t(x * 4);
      px[1] = uint8_t(y * 5);
      px[2] = uint8_t((x ^ y) * 3);
      px[3] = 255;
    }
  return rgba;
}

std::vector<uint8_t> solid_rgba(int w, int h, std::array<uint8_t, 3> c) {
  std::vector<uint8_t> v(size_t(w) * h * 4);
  for (size_t i = 0; i < v.size(); i += 4) {
    v[i] = c[0];
    v[i + 1] = c[1];
    v[i + 2] = c[2];
    v[i + 3] = 255;
  }
  return v;
}

void lend_rgba(BorrowedFrame& bf, std::vector<uint8_t>& rgba, int fw, int fh, uint64_t sequence) {
  bf.av.data[0] = rgba.data();
  bf.av.linesize[0] = fw * 4;
  bf.vf->frame = &bf.av;
  bf.vf->width = fw;
  bf.vf->height = fh;
  bf.vf->sequence = sequence;
  bf.vf->full_range = true;
  bf.vf->layout = {0, 3, 1, 8, 0, 0, 0};
}

// An 8-bit full-range 4:2:0 frame over caller-owned planes; both chroma planes share `chroma`.
void lend_yuv420(BorrowedFrame& bf, std::vector<uint8_t>& luma, std::vector<uint8_t>& chroma, int fw, int fh,
                 uint64_t sequence) {
  bf.av.data[0] = luma.data();
  bf.av.linesize[0] = fw;
  bf.av.data[1] = bf.av.data[2] = chroma.data();
  bf.av.linesize[1] = bf.av.linesize[2] = fw / 2;
  bf.vf->frame = &bf.av;
  bf.vf->width = fw;
  bf.vf->height = fh;
  bf.vf->sequence = sequence;
  bf.vf->full_range = true;
  bf.vf->colorspace = 1;
  bf.vf->layout = {0, 0, 1, 8, 0, 1, 1};
}

// GL state the paint must leave as it found it.
std::vector<GLint> gl_state_snapshot() {
  std::vector<GLint> v;
  for (GLenum e : {GL_DRAW_FRAMEBUFFER_BINDING, GL_VIEWPORT, GL_SCISSOR_BOX, GL_CURRENT_PROGRAM, GL_VERTEX_ARRAY_BINDING,
                   GL_ACTIVE_TEXTURE, GL_TEXTURE_BINDING_2D, GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH,
                   GL_PIXEL_UNPACK_BUFFER_BINDING, GL_PACK_ALIGNMENT}) {
    GLint x[4] = {-1, -1, -1, -1};
    glGetIntegerv(e, x);
    v.insert(v.end(), x, x + 4);
  }
  v.push_back(glIsEnabled(GL_BLEND));
  v.push_back(glIsEnabled(GL_SCISSOR_TEST));
  return v;
}

// The surface's pixels, rows bottom-up.
std::vector<uint8_t> read_surface(GLuint fbo, int w, int h) {
  std::vector<uint8_t> shot(size_t(w) * h * 4);
  GLint align = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &align);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, shot.data());
  glPixelStorei(GL_PACK_ALIGNMENT, align);
  return shot;
}

TEST_F(GlRender, PaintShowsTheFrameInItsRectangleAndKeepsTheToolkitState) {
  test_support::TempDir dir("velmora-paint");
  vp::RendererGl g;
  vp::FramePaint paint;
  const int sw = 160, sh = 120, fw = 64, fh = 48;
  vp::GlCaps plain;
  Surface surface{vp::gl_texture_alloc(plain, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);

  std::vector<uint8_t> rgba = gradient_rgba(fw, fh);
  BorrowedFrame bf;
  lend_rgba(bf, rgba, fw, fh, 7);

  // The toolkit's state as the paint callback finds it.
  GLuint other_vao = 0, tex = 0;
  glGenVertexArrays(1, &other_vao);
  glGenTextures(1, &tex);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glDisable(GL_SCISSOR_TEST);
  glClear(GL_COLOR_BUFFER_BIT);
  glViewport(1, 2, 33, 44);
  glScissor(3, 4, 55, 66);
  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_BLEND);
  glBindVertexArray(other_vao);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, tex);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  auto snapshot = gl_state_snapshot;
  const std::vector<GLint> before = snapshot();

  // Same size: one direct pass, so the visible pixels are the frame's own. Clipped on the right.
  const vp::GlRect view{20, 30, fw, fh}, clip{20, 30, fw - 10, fh};
  paint.pending = bf.vf;
  vp::render_frame(g, paint, dir.path, view, clip);
  ASSERT_FALSE(g.init_error) << *g.init_error;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  EXPECT_STREQ(paint.scaler, "direct") << "at its own size the planes go straight to the surface";
  EXPECT_FALSE(paint.pending);

  const std::vector<uint8_t> shot = read_surface(surface.fbo, sw, sh);
  velmora_anime::testing::Pixels png{sw, sh, {}};
  for (int y = sh - 1; y >= 0; --y) png.rgba.insert(png.rgba.end(), &shot[size_t(y) * sw * 4], &shot[size_t(y + 1) * sw * 4]);
  velmora_anime::testing::save_png(png, "vplayer_render_paint");
  int wrong = 0;
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      // Bottom-up surface rows: the picture's top row lies at the top of the rectangle.
      const uint8_t* got = &shot[(size_t(view.y + fh - 1 - y) * sw + view.x + x) * 4];
      const uint8_t* want = &rgba[(size_t(y) * fw + x) * 4];
      const bool visible = x < clip.w;
      const uint8_t marker[3] = {51, 102, 153};
      for (int c = 0; c < 3; ++c) wrong += got[c] != (visible ? want[c] : marker[c]);
    }
  EXPECT_EQ(wrong, 0);
  const uint8_t* outside = &shot[(size_t(view.y - 1) * sw + view.x) * 4];
  EXPECT_EQ(outside[0], 51) << "nothing drawn outside the rectangle";

  // A repaint without a new frame at a size past the bilinear limit runs the Mitchell scaler.
  vp::render_frame(g, paint, dir.path, {0, 0, 700, 520}, {0, 0, sw, sh});
  EXPECT_STREQ(paint.scaler, "mitchell");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDeleteVertexArrays(1, &other_vao);
  glDeleteTextures(1, &tex);
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Through the player's paint callback: the first paint's probe turns zero-copy off on this driver;
// the subtitle overlay and the progress bar over the picture, a screenshot of exactly the visible
// pixels, a release that keeps the paused picture and a full reset that blackens the surface; the
// toolkit's state survives every call.
TEST_F(GlRender, PaintCallbackDrawsOverlaysServesScreenshotsAndReleases) {
  test_support::TempDir dir("velmora-paint-cb");
  const int sw = 120, sh = 90, fw = 64, fh = 48;
  vp::GlCaps plain;
  Surface surface{vp::gl_texture_alloc(plain, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glDisable(GL_SCISSOR_TEST);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_BLEND);
  const std::vector<GLint> before = gl_state_snapshot();

  std::vector<uint8_t> rgba = gradient_rgba(fw, fh);
  BorrowedFrame bf;
  lend_rgba(bf, rgba, fw, fh, 1);
  vp::RendererHandle h;
  std::vector<vp::ScreenshotPixels> shots;
  h.r.cache_root = dir.path;
  h.r.screenshot_sink = [&](vp::ScreenshotPixels px) { shots.push_back(std::move(px)); };
  h.r.pending_frame = bf.vf;
  // A 16 x 8 opaque white block at the picture's top left, laid out for the frame's size.
  h.r.pending_subtitle = vp::SubtitleImage{std::vector<uint8_t>(16 * 8 * 4, 255), 0, 0, 16, 8, fw, fh, false};
  h.r.progress_bar = vp::ProgressBarRequest{0.5f, 4, {1, 0, 0, 1}};
  h.r.screenshot_requested = true;
  h.r.screenshot_path = "shot.png";
  h.r.one_shot_request = true;
  const vp::GlRect view{20, 30, fw, fh}, clip{20, 30, fw - 10, fh};
  vp::zero_copy_allowed.store(true);
  vp::vp_paint_callback(h, view, clip);
  EXPECT_FALSE(vp::zero_copy_on()) << "Mesa shares no decoder surface: the first paint turns zero-copy off";
  EXPECT_FALSE(h.r.one_shot_request) << "the paint it asked for has run";
  EXPECT_EQ(gl_state_snapshot(), before);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // The direct path keeps no retained picture: its planes are the picture the next paint shows.
  EXPECT_FALSE(h.r.gl->paint.retained);
  EXPECT_TRUE(vp::renderer_has_picture(h.r));

  std::vector<uint8_t> surf = read_surface(surface.fbo, sw, sh);
  velmora_anime::testing::Pixels png{sw, sh, {}};
  for (int y = sh - 1; y >= 0; --y) png.rgba.insert(png.rgba.end(), &surf[size_t(y) * sw * 4], &surf[size_t(y + 1) * sw * 4]);
  velmora_anime::testing::save_png(png, "vplayer_render_overlays");
  // Picture pixel (x, y), top row first, as the surface shows it.
  auto at = [&](int x, int y) { return &surf[(size_t(view.y + fh - 1 - y) * sw + view.x + x) * 4]; };
  auto is = [](const uint8_t* px, int r, int g, int b) { return px[0] == r && px[1] == g && px[2] == b; };
  EXPECT_TRUE(is(at(3, 2), 255, 255, 255)) << "subtitle over the top left";
  EXPECT_TRUE(is(at(20, 20), rgba[(20 * fw + 20) * 4], rgba[(20 * fw + 20) * 4 + 1], rgba[(20 * fw + 20) * 4 + 2]))
      << "the picture between the overlays";
  EXPECT_TRUE(is(at(10, fh - 1), 255, 0, 0)) << "bar along the bottom edge, left half";
  EXPECT_FALSE(is(at(fw - 12, fh - 1), 255, 0, 0)) << "bar stops at half the width";

  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].path, "shot.png");
  ASSERT_EQ(shots[0].width, clip.w);
  ASSERT_EQ(shots[0].height, fh);
  int differ = 0;
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < clip.w; ++x)
      differ += std::memcmp(&shots[0].rgba[(size_t(y) * clip.w + x) * 4], &surf[(size_t(view.y + y) * sw + view.x + x) * 4],
                            4) != 0;
  EXPECT_EQ(differ, 0) << "the screenshot is the visible part of the surface";

  // A screenshot whose clip misses the rectangle is dropped.
  h.r.screenshot_requested = true;
  vp::vp_paint_callback(h, view, {0, 0, 10, 10});
  EXPECT_EQ(shots.size(), 1u);

  // Released while paused: the planes go, the picture stays.
  vp::renderer_release(h.r, false);
  vp::vp_paint_callback(h, view, view);
  EXPECT_TRUE(h.r.gl->gl.upload.planes.empty());
  EXPECT_TRUE(vp::renderer_has_picture(h.r)) << "the retained picture stands in for the planes";
  surf = read_surface(surface.fbo, sw, sh);
  EXPECT_TRUE(is(at(20, 20), rgba[(20 * fw + 20) * 4], rgba[(20 * fw + 20) * 4 + 1], rgba[(20 * fw + 20) * 4 + 2]));
  // A full reset leaves nothing to show: black inside the clip, the toolkit's colour outside.
  vp::renderer_release(h.r, true);
  vp::vp_paint_callback(h, view, view);
  EXPECT_FALSE(vp::renderer_has_picture(h.r));
  surf = read_surface(surface.fbo, sw, sh);
  EXPECT_TRUE(is(at(20, 20), 0, 0, 0));
  EXPECT_TRUE(is(&surf[(size_t(view.y - 1) * sw + view.x) * 4], 51, 102, 153));
  EXPECT_EQ(gl_state_snapshot(), before);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  glDisable(GL_BLEND);
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Paints until the chain the player asked for has its programs (links may finish in later frames).
void paint_until_compiled(vp::RendererHandle& h, vp::GlRect view) {
  int frames = 0;
  do {
    vp::vp_paint_callback(h, view, view);
  } while (h.r.compiling && ++frames < 500);
  ASSERT_FALSE(h.r.compiling) << "still compiling after " << frames << " paints";
}

// The player's chain reaches the paint: installed when it changes, run on large surfaces in place of
// the direct path, passed by on small ones, and gone at once when the player drops it.
TEST_F(GlRender, PaintCallbackInstallsAndRunsThePlayersChain) {
  test_support::TempDir dir("velmora-paint-chain");
  const int sw = 700, sh = 520, fw = 64, fh = 48;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  std::vector<uint8_t> rgba = solid_rgba(fw, fh, {200, 100, 20}), large = solid_rgba(sw, sh, {200, 100, 20});
  BorrowedFrame bf, bf_large;
  lend_rgba(bf, rgba, fw, fh, 1);
  lend_rgba(bf_large, large, sw, sh, 2);
  auto chain = std::make_shared<vp::ShaderChain>();
  vp::ParsedShader parsed = vp::usershader_split_blocks(
      "//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
      "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n",
      "invert.glsl");
  chain->passes = std::move(parsed.passes);
  chain->prelude = std::move(parsed.prelude);
  chain->source_names = {"invert.glsl"};
  vp::RendererHandle h;
  h.r.cache_root = dir.path;
  h.r.dither = false;
  h.r.pending_frame = bf.vf;
  vp::renderer_set_chain(h.r, chain);

  auto centre = [&](vp::GlRect view) {
    const std::vector<uint8_t> surf = read_surface(surface.fbo, sw, sh);
    const uint8_t* px = &surf[(size_t(view.y + view.h / 2) * sw + view.x + view.w / 2) * 4];
    return std::array<int, 3>{px[0], px[1], px[2]};
  };
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 2) return false;
    return true;
  };
  const std::array<int, 3> plain{200, 100, 20}, inverted{55, 155, 235};
  struct Step {
    vp::GlRect view;
    bool drop_chain;
    std::array<int, 3> want;
    uint32_t passes;
    const char* what;
  };
  const Step steps[] = {
      {{0, 0, sw, sh}, false, inverted, 1, "a large surface runs the chain"},
      {{10, 10, fw, fh}, false, plain, 0, "a small surface at the frame's size takes the direct path"},
      {{0, 0, sw, sh}, false, inverted, 1, "the large surface again shows the chain's picture"},
      {{0, 0, sw, sh}, true, plain, 0, "a dropped chain is redrawn without it, with no new frame"},
  };
  for (const Step& st : steps) {
    if (st.drop_chain) vp::renderer_set_chain(h.r, nullptr);
    paint_until_compiled(h, st.view);
    EXPECT_TRUE(near(centre(st.view), st.want)) << st.what;
    EXPECT_EQ(h.r.stats.chain_passes, st.passes) << st.what;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << st.what;
  }
  // A frame already at the large surface's size still goes through the chain.
  vp::renderer_set_chain(h.r, chain);
  h.r.pending_frame = bf_large.vf;
  paint_until_compiled(h, {0, 0, sw, sh});
  EXPECT_TRUE(near(centre({0, 0, sw, sh}), inverted));
  EXPECT_NE(h.r.stats.scaler, "direct");

  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A chain's picture goes through the edge finish into the retained output and is presented from
// there by the same program: frame after frame and repaint after repaint it stays upright, with
// the subtitles and the progress bar over it.
TEST_F(GlRender, ChainPicturesStayUprightWithTheirOverlays) {
  test_support::TempDir dir("velmora-chain-upright");
  const int sw = 700, sh = 520, fw = 64, fh = 48;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  // Two frames, red over blue and green over blue: the chain runs again for the second.
  std::vector<uint8_t> first = solid_rgba(fw, fh, {30, 30, 200}), second = first;
  for (size_t i = 0; i < size_t(fw) * (fh / 2) * 4; i += 4) {
    first[i] = 200;
    second[i + 1] = 200;
    first[i + 2] = second[i + 2] = 30;
  }
  BorrowedFrame bf1, bf2;
  lend_rgba(bf1, first, fw, fh, 1);
  lend_rgba(bf2, second, fw, fh, 2);
  auto chain = std::make_shared<vp::ShaderChain>();
  vp::ParsedShader parsed = vp::usershader_split_blocks(
      "//!DESC keep\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n", "keep.glsl");
  chain->passes = std::move(parsed.passes);
  chain->prelude = std::move(parsed.prelude);
  chain->source_names = {"keep.glsl"};
  vp::RendererHandle h;
  h.r.cache_root = dir.path;
  h.r.dither = false;
  vp::renderer_set_chain(h.r, chain);
  // A white block over the picture's top left corner, and a white bar along its bottom.
  h.r.progress_bar = vp::ProgressBarRequest{0.5f, 8, {1, 1, 1, 1}};

  const vp::GlRect view{0, 0, sw, sh};
  // Picture point (x, y), top row first, as the surface shows it.
  auto at = [&](const std::vector<uint8_t>& surf, int x, int y) {
    const uint8_t* px = &surf[(size_t(sh - 1 - y) * sw + x) * 4];
    return std::array<int, 3>{px[0], px[1], px[2]};
  };
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 6) return false;
    return true;
  };
  struct Step {
    std::shared_ptr<vp::VideoFrame> frame;  // none: a repaint
    std::array<int, 3> top;
    const char* what;
  };
  const Step steps[] = {
      {bf1.vf, {200, 30, 30}, "the first frame"},
      {bf2.vf, {30, 200, 30}, "the next frame, through the chain again"},
      {nullptr, {30, 200, 30}, "a repaint from the retained output"},
      {nullptr, {30, 200, 30}, "another repaint"},
  };
  for (const Step& st : steps) {
    if (st.frame) h.r.pending_frame = st.frame;
    h.r.pending_subtitle = vp::SubtitleImage{std::vector<uint8_t>(16 * 8 * 4, 255), 0, 0, 16, 8, fw, fh, false};
    paint_until_compiled(h, view);
    ASSERT_EQ(h.r.stats.chain_passes, 1u) << st.what;
    const std::vector<uint8_t> surf = read_surface(surface.fbo, sw, sh);
    EXPECT_TRUE(near(at(surf, sw / 2, sh / 4), st.top)) << st.what << ": the top half on top";
    EXPECT_TRUE(near(at(surf, sw / 2, sh * 3 / 4 - 20), {30, 30, 200})) << st.what << ": the bottom half below";
    EXPECT_TRUE(near(at(surf, 20, 20), {255, 255, 255})) << st.what << ": the subtitle at the top left";
    EXPECT_TRUE(near(at(surf, 20, sh - 2), {255, 255, 255})) << st.what << ": the bar along the bottom";
    EXPECT_FALSE(near(at(surf, sw - 20, sh - 2), {255, 255, 255})) << st.what << ": the bar stops halfway";
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The frame after the due one goes into the spare planes while the due one is shown, and is shown
// from there when it falls due: its bytes are not read a second time. A due frame that differs from
// the one ahead (another picture or another seek serial) is uploaded as usual.
TEST_F(GlRender, FrameUploadedAheadIsShownWhenItFallsDue) {
  test_support::TempDir dir("velmora-ahead");
  const int fw = 32, fh = 24;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, fw, fh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  std::vector<uint8_t> red = solid_rgba(fw, fh, {255, 0, 0}), green = solid_rgba(fw, fh, {0, 255, 0}),
                       blue = solid_rgba(fw, fh, {0, 0, 255}), grey = solid_rgba(fw, fh, {90, 90, 90});
  BorrowedFrame a, b, c, c_seek, d;
  lend_rgba(a, red, fw, fh, 1);
  lend_rgba(b, green, fw, fh, 2);
  lend_rgba(c, blue, fw, fh, 3);
  lend_rgba(c_seek, blue, fw, fh, 3);
  c_seek.vf->serial = 1;
  lend_rgba(d, grey, fw, fh, 4);
  vp::RendererGl g;
  vp::FramePaint paint;
  paint.dither = false;
  const vp::GlRect view{0, 0, fw, fh};
  auto paint_once = [&](BorrowedFrame* due, BorrowedFrame* next, bool wants) {
    paint.wants_next = wants;
    if (due != nullptr) paint.pending = due->vf;
    if (next != nullptr) paint.next = next->vf;
    vp::render_frame(g, paint, dir.path, view, view);
    EXPECT_FALSE(paint.next) << "the next frame record is always dropped";
    const std::vector<uint8_t> px = read_surface(surface.fbo, fw, fh);
    return std::array<int, 3>{px[0], px[1], px[2]};
  };

  // Not wanted: counted and dropped.
  EXPECT_EQ(paint_once(&a, &b, false), (std::array<int, 3>{255, 0, 0}));
  ASSERT_FALSE(g.init_error);
  EXPECT_TRUE(paint.spare_planes.empty());
  EXPECT_FALSE(paint.ahead);
  // Wanted: b is uploaded ahead while a stays on screen.
  EXPECT_EQ(paint_once(nullptr, &b, true), (std::array<int, 3>{255, 0, 0}));
  EXPECT_FALSE(paint.spare_planes.empty());
  ASSERT_TRUE(paint.ahead);
  EXPECT_EQ(paint.ahead->sequence, 2u);
  EXPECT_EQ(paint.next_received, 2u);
  // Its bytes change in memory afterwards: the screen shows what was uploaded ahead.
  green = solid_rgba(fw, fh, {255, 255, 255});
  EXPECT_EQ(paint_once(&b, nullptr, false), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(paint.ahead_hits, 1u);
  EXPECT_EQ(paint.frame_id, 2u);
  EXPECT_FALSE(paint.ahead) << "used once";
  // The frame ahead is c, but after a seek the due frame is c of another serial: uploaded anew.
  paint_once(nullptr, &c, true);
  ASSERT_TRUE(paint.ahead);
  EXPECT_EQ(paint_once(&c_seek, nullptr, false), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(paint.ahead_hits, 1u);
  paint_once(nullptr, &c, true);
  EXPECT_EQ(paint_once(&d, nullptr, false), (std::array<int, 3>{90, 90, 90}));
  EXPECT_EQ(paint.ahead_hits, 1u);
  EXPECT_EQ(paint.uploads, 4u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // A release forgets the frame ahead and its planes.
  paint_once(nullptr, &c, true);
  paint.release_pending = true;
  paint_once(nullptr, nullptr, false);
  EXPECT_TRUE(paint.spare_planes.empty());
  EXPECT_FALSE(paint.ahead);

  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Upscaling without a chain past the small-output limits takes the cr program: Catmull-Rom luma
// held within its four centre texels, checked against the same sums on the processor. Neutral
// full-range chroma makes every channel equal to that luma.
TEST_F(GlRender, DirectCrUpscalesLumaLikeTheProcessorReference) {
  test_support::TempDir dir("velmora-cr");
  const int fw = 96, fh = 64, ow = 700, oh = 450;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, ow, oh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  std::mt19937 rng(11);
  std::vector<uint8_t> luma(size_t(fw) * fh), chroma(size_t(fw / 2) * (fh / 2), 128);
  for (auto& b : luma) b = uint8_t(16 + rng() % 220);
  BorrowedFrame bf;
  lend_yuv420(bf, luma, chroma, fw, fh, 1);
  vp::RendererGl g;
  vp::FramePaint paint;
  paint.pending = bf.vf;
  vp::render_frame(g, paint, dir.path, {0, 0, ow, oh}, {0, 0, ow, oh});
  ASSERT_FALSE(g.init_error);
  EXPECT_STREQ(paint.scaler, "direct-cr");
  EXPECT_FALSE(paint.retained) << "no intermediate picture on this path";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  auto texel = [&](int x, int y) {
    return luma[size_t(std::clamp(y, 0, fh - 1)) * fw + std::clamp(x, 0, fw - 1)] / 255.0;
  };
  auto weights = [](double t) {
    return std::array<double, 4>{-0.5 * t * t * t + t * t - 0.5 * t, 1.5 * t * t * t - 2.5 * t * t + 1,
                                 -1.5 * t * t * t + 2 * t * t + 0.5 * t, 0.5 * t * t * t - 0.5 * t * t};
  };
  const std::vector<uint8_t> shot = read_surface(surface.fbo, ow, oh);
  int checked = 0, worst = 0;
  for (int k = 0; k < 400; ++k) {
    const int x = int(rng() % ow), row = int(rng() % oh);  // row: top first
    const double px = (x + 0.5) / ow * fw - 0.5, py = (row + 0.5) / oh * fh - 0.5;
    const int fx = int(std::floor(px)), fy = int(std::floor(py));
    const auto wx = weights(px - fx), wy = weights(py - fy);
    double v = 0;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) v += wy[j] * wx[i] * texel(fx - 1 + i, fy - 1 + j);
    const double lo = std::min({texel(fx, fy), texel(fx + 1, fy), texel(fx, fy + 1), texel(fx + 1, fy + 1)});
    const double hi = std::max({texel(fx, fy), texel(fx + 1, fy), texel(fx, fy + 1), texel(fx + 1, fy + 1)});
    const int want = int(std::lround(std::clamp(v, lo, hi) * 255));
    const uint8_t* got = &shot[(size_t(oh - 1 - row) * ow + x) * 4];
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[c] - want));
    ++checked;
  }
  EXPECT_EQ(checked, 400);
  EXPECT_LE(worst, 1) << "the surface differs from the reference";

  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A downscale without a chain goes from the planes in two passes (luma across, then down with the
// chroma and the colour maths); the surface matches the separable Mitchell sums of the luma and the
// frame's colour matrix on the processor, in the first paint and in a repaint of the same frame.
// Chroma that would shrink is scaled by the same sums on its own grid (its siting included) rather
// than read bilinearly, which would alias; chroma that does not is flat here. Where GL runs in
// software the frame is scaled by libswscale instead, to the same reference: its samples are
// rounded to eight bits at the output size, hence the wider bound.
TEST_F(GlRender, DirectDownscaleMatchesTheProcessorReference) {
  test_support::TempDir dir("velmora-down");
  struct Case {
    int ow, oh;
    bool chroma_shrinks;
  };
  const int fw = 192, fh = 128, cw = fw / 2, ch = fh / 2;
  for (const bool cpu : {false, true}) {
    if (cpu) {
      ASSERT_TRUE(vp::ffmpeg_load());
    }
    for (const Case k : {Case{120, 80, false}, Case{80, 50, true}, Case{120, 40, true}}) {
      SCOPED_TRACE(testing::Message() << (cpu ? "processor, " : "GL, ") << k.ow << "x" << k.oh);
      const int ow = k.ow, oh = k.oh;
      Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, ow, oh, GL_RGBA8)};
      surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
      glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
      std::mt19937 rng(5);
      std::vector<uint8_t> luma(size_t(fw) * fh), u(size_t(cw) * ch, 90), v(u.size(), 170);
      for (auto& b : luma) b = uint8_t(16 + rng() % 220);
      if (k.chroma_shrinks)
        for (auto* plane : {&u, &v})
          for (auto& b : *plane) b = uint8_t(16 + rng() % 225);
      BorrowedFrame bf;
      lend_yuv420(bf, luma, u, fw, fh, 1);
      bf.av.data[2] = v.data();
      bf.av.format = AV_PIX_FMT_YUV420P;
      bf.vf->chroma_location = 3;  // top-left: sited off the centre both ways
      vp::RendererGl g;
      g.cpu_downscale = cpu;
      vp::FramePaint paint;
      paint.pending = bf.vf;
      vp::render_frame(g, paint, dir.path, {0, 0, ow, oh}, {0, 0, ow, oh});
      ASSERT_FALSE(g.init_error);
      EXPECT_STREQ(paint.scaler, cpu ? "cpu-mitchell" : "direct-mitchell");
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
      const std::vector<uint8_t> first = read_surface(surface.fbo, ow, oh);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      vp::render_frame(g, paint, dir.path, {0, 0, ow, oh}, {0, 0, ow, oh});
      EXPECT_EQ(read_surface(surface.fbo, ow, oh), first) << "a repaint of the same frame";

      // Mitchell along one axis at output position o of n, from a line of `len` samples sited `off`
      // (in units of the picture) from the output's grid.
      auto along = [](int o, int n, int len, double off, auto sample) {
        const vp::SepParams sp = vp::sep_params(len, n);
        const double c = ((o + 0.5) / n + off) * len - 0.5, b = std::floor(c);
        double acc = 0, wsum = 0;
        for (int i = -sp.taps; i <= sp.taps + 1; ++i) {
          const double w = vp::mitchell_weight((b + i - c) / sp.scale);
          acc += w * sample(std::clamp(int(b) + i, 0, len - 1));
          wsum += w;
        }
        return acc / wsum;
      };
      vp::FrameInfo info;
      info.width = fw;
      info.height = fh;
      info.colorspace = 1;
      info.full_range = true;
      info.chroma_location = 3;
      info.layout = bf.vf->layout;
      const vp::YuvMatrix m = vp::yuv_matrix(info, cw, ch);
      // The GL road keeps the chroma's first pass in eight bits, as the picture between its passes is.
      auto chroma = [&](const std::vector<uint8_t>& plane, int x, int row) {
        return along(row, oh, ch, m.chroma_off[1], [&](int sy) {
          const double across =
              along(x, ow, cw, m.chroma_off[0], [&](int sx) { return plane[size_t(sy) * cw + sx] / 255.0; });
          return cpu ? across : std::round(std::clamp(across, 0.0, 1.0) * 255) / 255;
        });
      };
      int worst = 0;
      for (int row = 0; row < oh; ++row)  // top first
        for (int x = 0; x < ow; ++x) {
          const double y = along(row, oh, fh, 0, [&](int sy) {
            return along(x, ow, fw, 0, [&](int sx) { return luma[size_t(sy) * fw + sx] / 255.0; });
          });
          const double yuv[3] = {y, k.chroma_shrinks ? chroma(u, x, row) : 90 / 255.0,
                                 k.chroma_shrinks ? chroma(v, x, row) : 170 / 255.0};
          const uint8_t* got = &first[(size_t(oh - 1 - row) * ow + x) * 4];
          for (int c = 0; c < 3; ++c) {
            double want = m.off[size_t(c)];
            for (int j = 0; j < 3; ++j) want += m.mat[size_t(j * 3 + c)] * yuv[j];
            worst = std::max(worst, std::abs(got[c] - int(std::lround(std::clamp(want, 0.0, 1.0) * 255))));
          }
        }
      EXPECT_LE(worst, cpu ? 2 : 1) << "the surface differs from the reference";

      vp::gl_delete_texture_fbo(surface.tex);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
  }
}

// A frame scaled on the processor keeps what describes the source: the colour standard an untagged
// HD frame has (the scaled size alone would say BT.601) and the statistics' source size. Another
// surface size scales the same frame again; a surface it no longer shrinks for gets the original.
TEST_F(GlRender, ProcessorDownscaleFollowsTheSurfaceAndKeepsTheSource) {
  ASSERT_TRUE(vp::ffmpeg_load());
  test_support::TempDir dir("velmora-cpu-down");
  const int fw = 1280, fh = 720;
  std::vector<uint8_t> luma(size_t(fw) * fh, 120), u(size_t(fw / 2) * (fh / 2), 90), v(u.size(), 170);
  BorrowedFrame bf;
  lend_yuv420(bf, luma, u, fw, fh, 1);
  bf.av.data[2] = v.data();
  bf.av.format = AV_PIX_FMT_YUV420P;
  bf.vf->colorspace = 2;  // untagged
  bf.vf->full_range = false;
  vp::RendererGl g;
  g.cpu_downscale = true;
  vp::FramePaint paint;
  paint.pending = bf.vf;
  vp::FrameInfo hd;
  hd.width = fw;
  hd.height = fh;
  hd.colorspace = 2;
  hd.layout = bf.vf->layout;
  std::array<int, 3> want{};
  {
    const vp::YuvMatrix m = vp::yuv_matrix(hd, fw / 2, fh / 2);
    const double yuv[3] = {120 / 255.0, 90 / 255.0, 170 / 255.0};
    for (int c = 0; c < 3; ++c) {
      double x = m.off[size_t(c)];
      for (int j = 0; j < 3; ++j) x += m.mat[size_t(j * 3 + c)] * yuv[j];
      want[size_t(c)] = int(std::lround(std::clamp(x, 0.0, 1.0) * 255));
    }
  }
  struct Step {
    int ow, oh;
    const char* scaler;
  } steps[] = {{600, 338, "cpu-mitchell"}, {400, 225, "cpu-mitchell"}, {1280, 720, "direct"}};
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << st.ow << "x" << st.oh);
    Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, st.ow, st.oh, GL_RGBA8)};
    surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
    glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
    vp::render_frame(g, paint, dir.path, {0, 0, st.ow, st.oh}, {0, 0, st.ow, st.oh});
    ASSERT_FALSE(g.init_error);
    EXPECT_STREQ(paint.scaler, st.scaler);
    EXPECT_EQ(paint.source_w, fw);
    EXPECT_EQ(paint.source_h, fh);
    EXPECT_EQ(paint.output_w, st.ow);
    const std::vector<uint8_t> shot = read_surface(surface.fbo, st.ow, st.oh);
    const uint8_t* px = &shot[(size_t(st.oh / 2) * st.ow + st.ow / 2) * 4];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], want[size_t(c)], 1) << "channel " << c;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    vp::gl_delete_texture_fbo(surface.tex);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  EXPECT_FALSE(paint.cpu_source) << "the original went up as it is";
}

// A frame at the surface's size without subtitles is drawn by a program built for it (luma texel
// for texel, no overlay tests): the same picture as the general one that a subtitle image calls
// for, here fully transparent, for each chroma siting, range and matrix.
TEST_F(GlRender, FrameAtTheSurfaceSizeLooksTheSameWithAndWithoutSubtitles) {
  test_support::TempDir dir("velmora-sized");
  const int fw = 160, fh = 90;
  std::mt19937 rng(11);
  std::vector<uint8_t> luma(size_t(fw) * fh), u(size_t(fw / 2) * (fh / 2)), v(u.size());
  for (auto& b : luma) b = uint8_t(16 + rng() % 220);
  for (auto* plane : {&u, &v})
    for (auto& b : *plane) b = uint8_t(40 + rng() % 176);
  struct Case {
    int chroma_location;
    bool full_range;
    int colorspace;
  };
  for (const Case k : {Case{0, false, 2}, Case{1, true, 1}, Case{2, false, 1}, Case{3, false, 6}, Case{3, true, 9}}) {
    SCOPED_TRACE(testing::Message() << "siting " << k.chroma_location << (k.full_range ? ", full" : ", limited")
                                    << ", matrix " << k.colorspace);
    BorrowedFrame bf;
    lend_yuv420(bf, luma, u, fw, fh, 1);
    bf.av.data[2] = v.data();
    bf.av.format = AV_PIX_FMT_YUV420P;
    bf.vf->chroma_location = k.chroma_location;
    bf.vf->full_range = k.full_range;
    bf.vf->colorspace = k.colorspace;
    std::vector<uint8_t> shown[2];
    for (const bool subs : {false, true}) {
      Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, fw, fh, GL_RGBA8)};
      surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
      glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
      vp::RendererGl g;
      vp::FramePaint paint;
      paint.pending = bf.vf;
      if (subs) paint.pending_subtitle = vp::SubtitleImage{std::vector<uint8_t>(16 * 8 * 4, 0), 0, 0, 16, 8, fw, fh, false};
      vp::render_frame(g, paint, dir.path, {0, 0, fw, fh}, {0, 0, fw, fh});
      ASSERT_FALSE(g.init_error);
      EXPECT_STREQ(paint.scaler, "direct");
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
      shown[subs] = read_surface(surface.fbo, fw, fh);
      vp::release_planes(g.upload);
      vp::gl_delete_texture_fbo(surface.tex);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    int worst = 0;
    for (size_t i = 0; i < shown[0].size(); ++i)
      if (i % 4 != 3) worst = std::max(worst, std::abs(shown[0][i] - shown[1][i]));
    EXPECT_LE(worst, 1) << "the pictures differ";
  }
}

std::shared_ptr<vp::ShaderChain> one_pass_chain(const char* text) {
  auto chain = std::make_shared<vp::ShaderChain>();
  vp::ParsedShader parsed = vp::usershader_split_blocks(text, "pass.glsl");
  chain->passes = std::move(parsed.passes);
  chain->prelude = std::move(parsed.prelude);
  chain->source_names = {"pass.glsl"};
  chain->label = "one pass";
  return chain;
}

// A chain that reduces to one pass reading the planes takes a direct path: a luma compute pass
// is presented by the aa program (its luma computed a frame ahead from the spare planes), and a
// fragment pass on luma either restores luma for the Catmull-Rom upscale (larger output) or draws
// the surface itself. Each pass inverts luma, so mid-grey 200 shows as 55 everywhere.
TEST_F(GlRender, SinglePassChainsTakeTheDirectPaths) {
  test_support::TempDir dir("velmora-direct-user");
  const int sw = 700, sh = 450;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  auto luma_cs = one_pass_chain(
      "//!DESC invert (AA-Lite)\n//!HOOK MAIN\n//!BIND HOOKED\n//!COMPUTE 16 16\n"
      "void vz_luma_cs() {\n"
      "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
      "  if (any(greaterThanEqual(p, ivec2(OUT_size)))) return;\n"
      "  imageStore(out_luma, p, vec4(1.0 - vz_luma_y(p)));\n"
      "}\n");
  auto fragment = one_pass_chain(
      "//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n//!WIDTH OUTPUT.w\n//!HEIGHT OUTPUT.h\n"
      "vec4 hook() {\n"
      "  float l = vz_luma(ivec2(HOOKED_pos * HOOKED_size));\n"
      "  return vec4(vec3(1.0 - l) + vz_chroma(HOOKED_pos), 1.0);\n"
      "}\n");
  std::vector<uint8_t> y_small(96 * 64, 200), c_small(48 * 32, 128), y_big(800 * 600, 200), c_big(400 * 300, 128);
  BorrowedFrame small1, small2, big;
  lend_yuv420(small1, y_small, c_small, 96, 64, 1);
  lend_yuv420(small2, y_small, c_small, 96, 64, 2);
  lend_yuv420(big, y_big, c_big, 800, 600, 3);
  auto centre_is_inverted = [&] {
    const std::vector<uint8_t> px = read_surface(surface.fbo, sw, sh);
    const uint8_t* c = &px[(size_t(sh / 2) * sw + sw / 2) * 4];
    return std::abs(c[0] - 55) <= 1 && std::abs(c[1] - 55) <= 1 && std::abs(c[2] - 55) <= 1;
  };
  const vp::GlRect view{0, 0, sw, sh};

  vp::RendererGl g;
  vp::FramePaint paint;
  vp::RendererGlState state;  // only its runner: the paint callback installs chains through it
  auto install = [&](std::shared_ptr<vp::ShaderChain> c) {
    state.chain = std::make_unique<vp::ChainRunner>();
    vp::chain_runner_install(*state.chain, c);
    paint.chain = state.chain.get();
    ++paint.chain_generation;
    paint.direct_user.clear();
    paint.direct_compute.clear();
  };
  install(luma_cs);
  paint.pending = small1.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  ASSERT_FALSE(g.init_error);
  ASSERT_TRUE(g.caps.compute);
  EXPECT_STREQ(paint.scaler, "direct-aa-lite-sr") << "luma smaller than the output";
  EXPECT_EQ(paint.passes, 2u);
  EXPECT_TRUE(paint.wants_next);
  EXPECT_EQ(paint.computes, 1u);
  EXPECT_TRUE(centre_is_inverted());
  // The next frame's luma is computed while this one is shown; when it falls due, only the present
  // runs.
  paint.next = small2.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_EQ(paint.computes_ahead, 1u);
  paint.pending = small2.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_EQ(paint.ahead_hits, 1u);
  EXPECT_EQ(paint.computes, 1u) << "the luma came with the frame ahead";
  EXPECT_TRUE(centre_is_inverted());
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // Released while paused: the picture kept for the repaints is still the aa one.
  paint.release_pending = true;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_TRUE(g.upload.planes.empty());
  ASSERT_TRUE(paint.retained);
  EXPECT_TRUE(centre_is_inverted());
  paint.pending = small2.vf;

  install(fragment);
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_STREQ(paint.scaler, "direct-a4k2") << "restored luma, then the Catmull-Rom upscale";
  EXPECT_EQ(paint.passes, 2u);
  EXPECT_TRUE(centre_is_inverted());
  paint.pending = big.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_STREQ(paint.scaler, "direct-a4k") << "an output below the frame: the pass draws the surface";
  EXPECT_EQ(paint.passes, 1u);
  EXPECT_FALSE(paint.wants_next);
  EXPECT_TRUE(centre_is_inverted());
  // A repaint of the unchanged picture draws it once into the retained output and shows that.
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_TRUE(paint.retained && paint.retained_finished);
  EXPECT_TRUE(centre_is_inverted());
  EXPECT_TRUE(g.store.errors.empty()) << g.store.errors.front();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Mode A+A and its Lite form as the player builds them: on an SDR YUV frame the band's pass runs on
// the luma path and the aa presenters show it (the Lite same-size pass takes the direct paths of a
// fragment pass on luma), grey staying grey; a packed RGB frame, which the luma path refuses, shows
// the plain picture, the pass failing on the chain road once with its reason in the shader errors.
TEST_F(GlRender, ModeAaRunsOnTheLumaPathAndRefusedFramesShowThePlainPicture) {
  test_support::TempDir dir("velmora-mode-aa");
  const int fw = 800, fh = 600;
  std::vector<uint8_t> luma(size_t(fw) * fh, 200), chroma(size_t(fw / 2) * (fh / 2), 128);
  std::vector<uint8_t> rgba = solid_rgba(fw, fh, {200, 120, 40});
  BorrowedFrame yuv, rgb;
  lend_yuv420(yuv, luma, chroma, fw, fh, 1);
  lend_rgba(rgb, rgba, fw, fh, 2);
  struct Case {
    const char* mode;
    int sw, sh;
    BorrowedFrame* frame;
    const char* scaler;  // or null: the plain picture
  } cases[] = {
      {"1", 800, 600, &yuv, "direct-aa-cs"},
      {"1", 1200, 900, &yuv, "direct-aa-sr"},
      {"4", 1200, 900, &yuv, "direct-aa-lite-sr"},
      {"4", 800, 600, &yuv, "direct-a4k"},
      {"4", 840, 630, &yuv, "direct-a4k2"},
      {"1", 800, 600, &rgb, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.sw << "x" << c.sh
                                    << (c.scaler ? ", YUV" : ", RGB"));
    Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, c.sw, c.sh, GL_RGBA8)};
    surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
    glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
    vp::RendererGl g;
    vp::FramePaint paint;
    vp::ChainRunner runner;
    vp::chain_runner_install(runner, vp::anime4k_build_chain(c.mode, fh, {}));
    paint.chain = &runner;
    const vp::GlRect view{0, 0, c.sw, c.sh};
    for (uint64_t n = 0; n < 2; ++n) {  // a second frame: the failed pass is not tried again
      c.frame->vf->sequence += 10;
      paint.pending = c.frame->vf;
      vp::render_frame(g, paint, dir.path, view, view);
    }
    ASSERT_FALSE(g.init_error);
    const std::vector<uint8_t> shot = read_surface(surface.fbo, c.sw, c.sh);
    const uint8_t* px = &shot[(size_t(c.sh / 2) * c.sw + c.sw / 2) * 4];
    const auto refused = std::count_if(g.store.errors.begin(), g.store.errors.end(), [](const std::string& e) {
      return e.find("luma path only") != std::string::npos;
    });
    if (c.scaler) {
      EXPECT_STREQ(paint.scaler, c.scaler);
      EXPECT_EQ(refused, 0);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], 200, 6) << "channel " << k;
    } else {
      EXPECT_EQ(std::string(paint.scaler).rfind("direct-aa", 0), std::string::npos) << paint.scaler;
      EXPECT_EQ(refused, 1) << (g.store.errors.empty() ? "no shader errors" : g.store.errors.front());
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], rgba[size_t(k)], 1) << "channel " << k;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    vp::release_planes(g.upload);
    for (vp::PooledTexture& t : paint.pool) vp::gl_delete_texture_fbo(t.tex);
    vp::gl_delete_texture_fbo(surface.tex);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
}

// Mode A+A Lite at the frame's size: its fitted filter reads the luma helpers, so the frame's planes
// feed it directly, and on a grey picture it gives the fitted RGB filter's picture there, as luma.
TEST_F(GlRender, ModeAaLiteSameSizeFiltersTheFramesLumaDirectly) {
  static constexpr float kFilter[] = {
#include "vplayer/shaders/aa_lite_weights.inc"
  };
  test_support::TempDir dir("velmora-mode-aa-lite");
  const int fw = 800, fh = 600;
  std::vector<uint8_t> luma(size_t(fw) * fh), chroma(size_t(fw / 2) * (fh / 2), 128);
  std::mt19937 rng(5);
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x)
      luma[size_t(y) * fw + x] = uint8_t(std::clamp(((x / 7 + y / 11) % 2 ? 190 : 60) + int(rng() % 41) - 20, 0, 255));
  BorrowedFrame bf;
  lend_yuv420(bf, luma, chroma, fw, fh, 1);
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, fw, fh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  vp::RendererGl g;
  vp::FramePaint paint;
  vp::ChainRunner runner;
  vp::chain_runner_install(runner, vp::anime4k_build_chain("4", fh, {}));
  paint.chain = &runner;
  paint.pending = bf.vf;
  vp::render_frame(g, paint, dir.path, {0, 0, fw, fh}, {0, 0, fw, fh});
  ASSERT_FALSE(g.init_error);
  EXPECT_EQ(std::string(paint.scaler).rfind("direct-a4k", 0), 0u) << paint.scaler;
  EXPECT_TRUE(g.store.errors.empty()) << g.store.errors.front();
  const std::vector<uint8_t> shot = read_surface(surface.fbo, fw, fh);
  auto y_at = [&](int x, int y) {
    return luma[size_t(std::clamp(y, 0, fh - 1)) * fw + std::clamp(x, 0, fw - 1)] / 255.0;
  };
  const double w709[3] = {0.2126, 0.7152, 0.0722};
  int worst = 0, moved = 0;
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) {
      // The RGB filter on (y, y, y), then its luma.
      double rgb[3];
      for (int c = 0; c < 3; ++c) {
        rgb[c] = y_at(x, y) + kFilter[225 + c];
        for (int t = 0; t < 25; ++t)
          for (int in = 0; in < 3; ++in) rgb[c] += kFilter[t * 9 + in * 3 + c] * y_at(x + t % 5 - 2, y + t / 5 - 2);
      }
      const double l = std::clamp(w709[0] * rgb[0] + w709[1] * rgb[1] + w709[2] * rgb[2], 0.0, 1.0);
      const uint8_t* px = &shot[(size_t(fh - 1 - y) * fw + x) * 4];  // the surface's bottom row first
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(px[c] - int(std::lround(l * 255))));
      moved = std::max(moved, std::abs(int(std::lround(l * 255)) - luma[size_t(y) * fw + x]));
    }
  EXPECT_LE(worst, 1);
  EXPECT_GT(moved, 8) << "the filter leaves the picture as it was";
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  vp::release_planes(g.upload);
  for (vp::PooledTexture& t : paint.pool) vp::gl_delete_texture_fbo(t.tex);
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A chain whose passes the ratio bands leave out at a downscale: with GL in software the frame is
// scaled on the processor and presented with the chain's edge finish, which gives the chain's own
// picture (without the finish the stripes' edges differ by up to 14 levels); a chain with a pass
// that runs keeps its road. Colours stay inside the gamut: scaling before and after the colour
// maths differ where a channel clips.
TEST_F(GlRender, IdleChainDownscalesOnTheProcessorLikeTheChain) {
  ASSERT_TRUE(vp::ffmpeg_load());
  test_support::TempDir dir("velmora-idle-chain");
  const int fw = 1280, fh = 720, ow = 960, oh = 540;
  std::vector<uint8_t> luma(size_t(fw) * fh), u(size_t(fw / 2) * (fh / 2)), v(u.size());
  for (int y = 0; y < fh; ++y)
    for (int x = 0; x < fw; ++x) luma[size_t(y) * fw + x] = uint8_t((x + 2 * y) / 40 % 2 != 0 ? 180 : 60);
  for (int y = 0; y < fh / 2; ++y)
    for (int x = 0; x < fw / 2; ++x) {
      u[size_t(y) * (fw / 2) + x] = uint8_t(108 + x * 40 / (fw / 2));
      v[size_t(y) * (fw / 2) + x] = uint8_t(108 + y * 40 / (fh / 2));
    }
  BorrowedFrame bf;
  lend_yuv420(bf, luma, u, fw, fh, 1);
  bf.av.data[2] = v.data();
  bf.av.format = AV_PIX_FMT_YUV420P;
  auto idle = one_pass_chain(
      "//!DESC doubler\n//!HOOK MAIN\n//!BIND HOOKED\n//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n"
      "//!WIDTH 2 HOOKED.w *\n//!HEIGHT 2 HOOKED.h *\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n");
  auto running = one_pass_chain(
      "//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n");
  struct Shown {
    std::vector<uint8_t> pixels;
    std::string scaler;
    bool on_processor = false;
  };
  auto show = [&](const std::shared_ptr<vp::ShaderChain>& chain, bool cpu) {
    Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, ow, oh, GL_RGBA8)};
    surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
    glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
    vp::RendererGl g;
    g.cpu_downscale = cpu;
    vp::FramePaint paint;
    vp::ChainRunner runner;
    vp::chain_runner_install(runner, chain);
    paint.chain = &runner;
    paint.pending = bf.vf;
    vp::render_frame(g, paint, dir.path, {0, 0, ow, oh}, {0, 0, ow, oh});
    EXPECT_FALSE(g.init_error);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    Shown out{read_surface(surface.fbo, ow, oh), paint.scaler, paint.cpu_source != nullptr};
    vp::release_planes(g.upload);
    vp::gl_delete_texture_fbo(surface.tex);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return out;
  };
  const Shown chain_road = show(idle, false), processor = show(idle, true);
  EXPECT_FALSE(chain_road.on_processor);
  EXPECT_TRUE(processor.on_processor);
  EXPECT_EQ(processor.scaler, "cpu-mitchell");
  int worst = 0;
  for (size_t i = 0; i < processor.pixels.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(processor.pixels[i] - chain_road.pixels[i]));
  EXPECT_LE(worst, 3) << "the processor's picture differs from the chain's";
  EXPECT_FALSE(show(running, true).on_processor) << "a pass that runs keeps the chain's road";
}

// The colour at the surface's centre.
std::array<int, 3> centre_of(GLuint fbo, int w, int h) {
  const std::vector<uint8_t> px = read_surface(fbo, w, h);
  const uint8_t* c = &px[(size_t(h / 2) * w + w / 2) * 4];
  return {c[0], c[1], c[2]};
}

// The player's resets, releases and chain changes act when they are called, under the lock and
// without GL: what the next paint would draw no longer describes the old frame, the chain run
// compares and registers afresh, and `compiling` is right before any paint. The paint then only
// frees the GL objects.
TEST_F(GlRender, ResetsReleasesAndChainChangesActWhenCalled) {
  test_support::TempDir dir("velmora-seam-now");
  const int sw = 700, sh = 520, fw = 64, fh = 48;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  std::vector<uint8_t> rgba = solid_rgba(fw, fh, {200, 100, 20}), again = rgba;
  BorrowedFrame bf, bf2, bf3;
  lend_rgba(bf, rgba, fw, fh, 1);
  lend_rgba(bf2, again, fw, fh, 2);
  lend_rgba(bf3, again, fw, fh, 3);
  auto chain = one_pass_chain("//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                              "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n");
  auto other = one_pass_chain("//!DESC dim\n//!HOOK MAIN\n//!BIND HOOKED\n"
                              "vec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.5; }\n");
  vp::RendererHandle h;
  h.r.cache_root = dir.path;
  h.r.pending_frame = bf.vf;
  const vp::GlRect view{0, 0, sw, sh};
  vp::renderer_set_chain(h.r, chain);
  EXPECT_TRUE(h.r.compiling) << "compiling from the call on, not from the next paint";
  paint_until_compiled(h, view);
  vp::vp_paint_callback(h, view, view);  // the chain's first run once its programs are ready
  vp::FramePaint& p = h.r.gl->paint;
  vp::ChainRunner& cr = *h.r.gl->chain;
  const auto& info = h.r.gl->gl.upload.info;
  ASSERT_TRUE(info && p.retained_key && p.last_presented && cr.output_key);

  // A plain release keeps what the paused picture's re-render needs; the chain run starts afresh.
  cr.cuda_reregister = false;
  cr.dedup.copy_valid = true;
  h.r.pending_frame = bf2.vf;
  vp::renderer_release(h.r, false);
  EXPECT_FALSE(h.r.pending_frame);
  EXPECT_TRUE(cr.cuda_reregister);
  EXPECT_FALSE(cr.dedup.copy_valid);
  EXPECT_TRUE(info);
  EXPECT_TRUE(cr.output_key);
  // A full one forgets the frame and its overlay at once.
  p.has_subs = true;
  h.r.pending_subtitle = vp::SubtitleImage{};
  vp::renderer_release(h.r, true);
  EXPECT_FALSE(info);
  EXPECT_FALSE(cr.output_key);
  EXPECT_FALSE(p.has_subs);
  EXPECT_FALSE(h.r.pending_subtitle);
  vp::vp_paint_callback(h, view, view);
  EXPECT_FALSE(vp::renderer_has_picture(h.r));

  // A reset for the next medium: every key of the old pictures goes with the call.
  h.r.pending_frame = bf3.vf;
  vp::vp_paint_callback(h, view, view);
  ASSERT_TRUE(info && p.retained_key && p.last_presented && cr.output_key);
  cr.cuda_reregister = false;
  cr.dedup.copy_valid = true;
  p.convert_key[0] = p.convert_key[1] = vp::FramePaint::ConvertKey{3, 1};
  p.ahead = vp::FramePaint::FrameIdentity{4, 0, 0};
  vp::renderer_reset_for_open(h.r);
  EXPECT_FALSE(info);
  EXPECT_FALSE(p.retained_key);
  EXPECT_FALSE(p.retained_finished);
  EXPECT_FALSE(p.last_presented);
  EXPECT_FALSE(cr.output_key);
  EXPECT_FALSE(p.convert_key[0] || p.convert_key[1]);
  EXPECT_FALSE(p.ahead);
  EXPECT_TRUE(cr.cuda_reregister);
  EXPECT_FALSE(cr.dedup.copy_valid);

  // Another chain: its job is in place and `compiling` set before the paint; the paint goes on.
  vp::renderer_set_chain(h.r, other);
  EXPECT_TRUE(h.r.compiling);
  ASSERT_TRUE(p.compile);
  EXPECT_EQ(p.compile->chain, other);
  paint_until_compiled(h, view);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Through the paint callback: a chain set while a queued one warms puts the warming one back at
// the queue's front for later, and the chain's label shows once the chain is active, not before.
TEST_F(GlRender, AChainSetWhileAnotherWarmsKeepsTheWarmUpAndShowsItsLabelWhenActive) {
  test_support::TempDir dir("velmora-warm-switch");
  const int sw = 700, sh = 520;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  // Eight programs: a warm-up of at most two links at a time spans paints.
  std::string dims;
  for (int i = 0; i < 8; ++i)
    dims += fmt::format("//!DESC dim {}\n//!HOOK MAIN\n//!BIND HOOKED\n"
                        "vec4 hook() {{ return HOOKED_tex(HOOKED_pos) * 0.{}; }}\n", i, 90 - i);
  auto queued = one_pass_chain(dims.c_str());
  auto chain = one_pass_chain("//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                              "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n");
  chain->label = "invert";
  vp::RendererHandle h;
  h.r.cache_root = dir.path;
  const vp::GlRect view{0, 0, sw, sh};
  vp::vp_paint_callback(h, view, view);
  // No chain asked for yet: nothing was compiled or installed.
  EXPECT_EQ(h.r.gl->paint.chain_generation, 1u);
  EXPECT_FALSE(h.r.gl->paint.compile);
  vp::renderer_queue_prewarm(h.r, queued);
  vp::vp_paint_callback(h, view, view);
  const std::optional<vp::ChainCompileState>& job = h.r.gl->paint.compile;
  if (!job || !job->warming) GTEST_SKIP() << "no warm-up here (it needs the driver's compile threads)";
  vp::renderer_set_chain(h.r, chain);
  ASSERT_FALSE(h.r.prewarm_queue.empty()) << "the warming chain is back in the queue with the call";
  EXPECT_EQ(h.r.prewarm_queue.front(), queued);
  EXPECT_EQ(h.r.active_chain_label, "") << "labelled before it runs";
  vp::vp_paint_callback(h, view, view);
  ASSERT_FALSE(h.r.prewarm_queue.empty()) << "the warming chain was lost";
  EXPECT_EQ(h.r.prewarm_queue.front(), queued);
  if (h.r.compiling) {
    EXPECT_EQ(h.r.active_chain_label, "") << "labelled before it runs";
  }
  paint_until_compiled(h, view);
  EXPECT_EQ(h.r.active_chain_label, "invert");
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The one-pass downscale and the processor's stand in for a GPU's speed: on hardware GL a
// downscale without a chain goes through the chain path's scaler, with its retained picture. A
// picture released while paused is kept as the frame converted, at the frame's size.
TEST_F(GlRender, ExtraDownscalePathsOnlyOnSoftwareGlAndAReleaseKeepsTheConvertedFrame) {
  test_support::TempDir dir("velmora-hw-paths");
  ASSERT_TRUE(vp::ffmpeg_load());  // the processor's scaler, which hardware GL must not use
  const int fw = 192, fh = 128;
  std::vector<uint8_t> luma(size_t(fw) * fh, 200), chroma(size_t(fw / 2) * (fh / 2), 128);
  BorrowedFrame bf;
  lend_yuv420(bf, luma, chroma, fw, fh, 1);
  struct Case {
    bool software;
    int ow, oh;
    const char* scaler;
    bool retained;
  } cases[] = {{true, 120, 80, "direct-mitchell", false}, {false, 120, 80, "mitchell", true},
               {true, 700, 450, "direct-cr", false}, {false, 700, 450, "direct-cr", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.software ? "software " : "hardware ") << k.ow << "x" << k.oh);
    Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, k.ow, k.oh, GL_RGBA8)};
    surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
    glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
    vp::RendererGl g;
    g.software_gl = k.software;
    g.cpu_downscale = !k.software;  // asked for, but hardware GL never goes there
    vp::FramePaint paint;
    paint.pending = bf.vf;
    const vp::GlRect view{0, 0, k.ow, k.oh};
    vp::render_frame(g, paint, dir.path, view, view);
    ASSERT_FALSE(g.init_error);
    EXPECT_STREQ(paint.scaler, k.scaler);
    EXPECT_EQ(paint.cpu_source, nullptr);
    EXPECT_EQ(paint.retained.has_value(), k.retained);
    EXPECT_EQ(centre_of(surface.fbo, k.ow, k.oh), (std::array<int, 3>{200, 200, 200}));
    if (!k.software) {
      // A GPU draws with the general programs only, not their builds per frame kind or pass.
      EXPECT_TRUE(g.programs.convert_for.empty());
      EXPECT_TRUE(g.programs.direct_for.empty());
      EXPECT_TRUE(g.programs.sep_for.empty());
      EXPECT_EQ(g.programs.blit_plain, 0u);
    }
    paint.release_pending = true;
    vp::render_frame(g, paint, dir.path, view, view);
    EXPECT_TRUE(g.upload.planes.empty());
    ASSERT_TRUE(paint.retained);
    if (!k.retained) {
      EXPECT_EQ(paint.retained->width, fw) << "re-rendered for the release: converted, not scaled";
      EXPECT_EQ(paint.retained->height, fh);
    }
    EXPECT_EQ(centre_of(surface.fbo, k.ow, k.oh), (std::array<int, 3>{200, 200, 200}));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    vp::gl_delete_texture_fbo(surface.tex);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
}

// The chain path's picture and its statistics: the run sets them (its own time, passes, sizes)
// and a repaint of the retained picture leaves them; a run that gives nothing shows black, its
// old picture back in the pool. A luma pass whose presenters (aa, aa-lite) did not build is drawn
// by the chain instead of the AA path, which would have nothing to show.
TEST_F(GlRender, ChainPathShowsWhatTheRunGaveWithItsStatistics) {
  test_support::TempDir dir("velmora-chain-path");
  const int sw = 700, sh = 450, fw = 96, fh = 64;
  Surface surface{vp::gl_texture_alloc(vp::GlCaps{}, sw, sh, GL_RGBA8)};
  surface.fbo = vp::texture_bind_target(surface.tex, scratch_);
  glBindFramebuffer(GL_FRAMEBUFFER, surface.fbo);
  std::vector<uint8_t> luma(size_t(fw) * fh, 200), chroma(size_t(fw / 2) * (fh / 2), 128);
  BorrowedFrame f1, f2, f3;
  lend_yuv420(f1, luma, chroma, fw, fh, 1);
  lend_yuv420(f2, luma, chroma, fw, fh, 2);
  lend_yuv420(f3, luma, chroma, fw, fh, 3);
  const vp::GlRect view{0, 0, sw, sh};
  vp::RendererGl g;
  vp::FramePaint paint;
  vp::ChainRunner runner;
  vp::chain_runner_install(runner, one_pass_chain("//!DESC invert\n//!HOOK MAIN\n//!BIND HOOKED\n"
                                                  "vec4 hook() { return vec4(1.0 - HOOKED_tex(HOOKED_pos).rgb, 1.0); }\n"));
  paint.chain = &runner;
  paint.pending = f1.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  ASSERT_FALSE(g.init_error);
  EXPECT_EQ(centre_of(surface.fbo, sw, sh), (std::array<int, 3>{55, 55, 55}));
  EXPECT_EQ(paint.passes, 1u);
  EXPECT_EQ(paint.source_w, fw);
  EXPECT_EQ(paint.output_w, sw);
  EXPECT_GT(paint.draw_ms, 0.0);
  ASSERT_TRUE(paint.retained);
  const GLuint shown = paint.retained->tex;
  paint.draw_ms = -1;
  paint.output_w = 0;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_EQ(paint.draw_ms, -1) << "a repaint of the retained picture timed as a draw";
  EXPECT_EQ(paint.output_w, 0);
  EXPECT_EQ(centre_of(surface.fbo, sw, sh), (std::array<int, 3>{55, 55, 55}));

  // The next frame's conversion draws nothing.
  std::vector<std::pair<vp::ConvertProgram*, GLuint>> hidden{{&g.programs.convert, g.programs.convert.program}};
  for (auto& [key, prog] : g.programs.convert_for) hidden.emplace_back(&prog, prog.program);
  for (auto& [prog, name] : hidden) prog->program = 0;
  paint.pending = f2.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_EQ(centre_of(surface.fbo, sw, sh), (std::array<int, 3>{0, 0, 0})) << "the old picture stayed";
  EXPECT_FALSE(paint.retained);
  EXPECT_TRUE(std::any_of(paint.pool.begin(), paint.pool.end(), [&](const vp::PooledTexture& t) {
    return t.tex.tex == shown;
  })) << "the old picture did not go back to the pool";
  for (auto& [prog, name] : hidden) prog->program = name;

  // Neither AA presenter: the chain draws the luma pass's frame.
  vp::chain_runner_install(
      runner, one_pass_chain("//!DESC invert (AA-Lite)\n//!HOOK MAIN\n//!BIND HOOKED\n//!COMPUTE 16 16\n"
                             "void vz_luma_cs() {\n"
                             "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
                             "  if (any(greaterThanEqual(p, ivec2(OUT_size)))) return;\n"
                             "  imageStore(out_luma, p, vec4(1.0 - vz_luma_y(p)));\n"
                             "}\n"));
  ++paint.chain_generation;
  ASSERT_TRUE(g.caps.compute);
  std::optional<vp::BuiltinPrograms::Aa> aa = std::move(g.programs.aa), lite = std::move(g.programs.aa_lite);
  g.programs.aa.reset();
  g.programs.aa_lite.reset();
  paint.pending = f3.vf;
  vp::render_frame(g, paint, dir.path, view, view);
  EXPECT_NE(std::string(paint.scaler).rfind("direct-aa", 0), 0u) << paint.scaler;
  EXPECT_NE(centre_of(surface.fbo, sw, sh), (std::array<int, 3>{0, 0, 0}));
  g.programs.aa = std::move(aa);
  g.programs.aa_lite = std::move(lite);
  vp::release_planes(g.upload);
  vp::gl_delete_texture_fbo(surface.tex);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// A requested chain runs only once all its programs are compiled, a few per frame; its program list
// holds each text once, with the direct variant of a pass that reads luma. Queued chains are
// compiled into the disk cache while nothing is compiling, never activated, and a chain requested
// meanwhile sends the warming chain back to the front of the queue.
TEST_F(GlRender, ChainsCompileOverFramesBeforeTheyRunAndQueuedChainsWarmTheDiskCache) {
  test_support::TempDir dir("velmora-compile");
  vp::RendererGl g;
  vp::renderer_gl_init(g, dir.path);
  ASSERT_FALSE(g.init_error);
  auto chain = one_pass_chain(
      "//!DESC a\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.5; }\n"
      "//!DESC b\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.25; }\n"
      "//!DESC c\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.5; }\n"
      "//!DESC restore\n//!HOOK MAIN\n//!BIND HOOKED\n"
      "vec4 hook() { return vec4(vec3(vz_luma(ivec2(HOOKED_pos * HOOKED_size))), 1.0); }\n");
  ASSERT_EQ(chain->passes.size(), 4u);
  const auto sources = vp::chain_program_sources(*chain, g.caps, std::nullopt);
  EXPECT_EQ(sources.size(), 4u) << "a and c share a text; restore adds its direct variant";
  EXPECT_NE(sources[2].text.find("VZ_DIRECT"), std::string::npos) << "the direct variant comes first";

  const bool parallel = epoxy_has_gl_extension("GL_KHR_parallel_shader_compile");
  for (bool use_parallel : {false, true}) {
    if (use_parallel && !parallel) continue;
    SCOPED_TRACE(use_parallel ? "driver threads" : "serial");
    g.caps.parallel = use_parallel;
    g.store.programs.clear();
    vp::FramePaint p;
    vp::ChainRunner runner;
    p.runner = &runner;
    const uint64_t generation = p.chain_generation;
    vp::renderer_request_chain(p, g, chain);
    EXPECT_TRUE(p.compiling);
    int frames = 0;
    while (p.compile && frames < 2000) {
      EXPECT_EQ(p.chain, nullptr) << "the chain runs only when its programs are ready";
      vp::chain_compile_step(g, p);
      ++frames;
    }
    ASSERT_FALSE(p.compile) << "still compiling after " << frames << " frames";
    EXPECT_EQ(p.chain, &runner);
    EXPECT_EQ(runner.chain, chain);
    EXPECT_FALSE(p.compiling);
    EXPECT_EQ(p.chain_generation, generation + 1);
    for (size_t i = 0; i < sources.size(); ++i) {
      const auto it = g.store.programs.find(vp::program_cache_key(sources[i].compute, sources[i].text));
      ASSERT_NE(it, g.store.programs.end()) << "source " << i << " was compiled";
      // The chain runner's own text of the restore pass (the last) is its business.
      if (i + 1 < sources.size()) {
        EXPECT_NE(it->second, 0u) << "source " << i;
      }
    }
  }

  // The warm-up needs the driver's threads and a disk cache.
  if (!parallel || !g.store.cache_folder) GTEST_SKIP() << "no parallel shader compile here";
  g.caps.parallel = true;
  vp::FramePaint p;
  vp::ChainRunner runner;
  p.runner = &runner;
  auto queued = one_pass_chain(
      "//!DESC w1\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.125; }\n"
      "//!DESC w2\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.0625; }\n"
      "//!DESC w3\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.03125; }\n");
  p.prewarm = {queued};
  vp::chain_compile_step(g, p);
  ASSERT_TRUE(p.compile && p.compile->warming);
  EXPECT_TRUE(p.prewarm.empty());
  EXPECT_LE(p.compile->pending.size(), 2u) << "at most two warm-up links in flight";
  vp::renderer_request_chain(p, g, nullptr);
  ASSERT_EQ(p.prewarm.size(), 1u);
  EXPECT_EQ(p.prewarm[0], queued) << "back at the front of the queue";
  for (int frames = 0; (p.compile || !p.prewarm.empty()) && frames < 2000; ++frames) vp::chain_compile_step(g, p);
  EXPECT_FALSE(p.compile);
  EXPECT_EQ(p.chain, nullptr) << "warming never activates";
  for (const auto& src : vp::chain_program_sources(*queued, g.caps, std::nullopt))
    EXPECT_TRUE(fs::exists(*g.store.cache_folder / fmt::format("{:016x}.bin", vp::program_cache_key(src.compute, src.text))));

  // A driver seen linking inside the call: no warm-up while frames keep coming, one once they stop.
  g.store.links_block = true;
  vp::FramePaint q;
  q.runner = &runner;
  q.prewarm = {one_pass_chain("//!DESC w4\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n")};
  q.last_upload = std::chrono::steady_clock::now();
  vp::chain_compile_step(g, q);
  EXPECT_FALSE(q.compile);
  EXPECT_EQ(q.prewarm.size(), 1u);
  // Slow frames seconds apart are still playback: the tick's word holds the warm-up back.
  q.last_upload -= std::chrono::seconds(2);
  q.playing = true;
  vp::chain_compile_step(g, q);
  EXPECT_FALSE(q.compile);
  EXPECT_EQ(q.prewarm.size(), 1u);
  q.playing = false;
  vp::chain_compile_step(g, q);
  EXPECT_TRUE(q.compile || q.prewarm.empty()) << "the warm-up began";

  // A warm-up under way starts no further link once playback resumes. Four texts seen nowhere
  // else: one step starts at most two links, so the job cannot end in it.
  vp::FramePaint w;
  w.runner = &runner;
  w.prewarm = {one_pass_chain(
      "//!DESC w5\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.71; }\n"
      "//!DESC w6\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.72; }\n"
      "//!DESC w7\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.73; }\n"
      "//!DESC w8\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos) * 0.74; }\n")};
  w.last_upload -= std::chrono::seconds(2);
  vp::chain_compile_step(g, w);
  ASSERT_TRUE(w.compile && w.compile->warming);
  const size_t started = w.compile->next;
  ASSERT_LT(started, w.compile->sources.size());
  w.playing = true;
  const uint64_t links = g.store.compiles;
  for (int frames = 0; frames < 5; ++frames) vp::chain_compile_step(g, w);
  ASSERT_TRUE(w.compile);
  EXPECT_EQ(w.compile->next, started);
  EXPECT_EQ(g.store.compiles, links);
  w.playing = false;
  for (int frames = 0; w.compile && frames < 2000; ++frames) vp::chain_compile_step(g, w);
  EXPECT_FALSE(w.compile) << "the warm-up finished once playback stopped";
}

// A driver that links in its own threads still reads each text inside the call: a big chain's
// links start a few a frame, at least one, and the chain on screen draws on until all are done.
TEST_F(GlRender, ABigChainStartsItsLinksOverFramesWhileTheOldChainDraws) {
  if (!epoxy_has_gl_extension("GL_KHR_parallel_shader_compile")) GTEST_SKIP() << "no parallel shader compile here";
  test_support::TempDir dir("velmora-compile-budget");
  vp::RendererGl g;
  vp::renderer_gl_init(g, dir.path);
  ASSERT_FALSE(g.init_error);
  ASSERT_TRUE(g.caps.parallel);
  // Texts no earlier run has seen, so that no cache of the driver makes their links cheap.
  const auto nonce = std::chrono::steady_clock::now().time_since_epoch().count() % 1000003;
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += fmt::format("//!DESC p{0}\n//!HOOK MAIN\n//!BIND HOOKED\n"
                        "vec4 hook() {{ return HOOKED_tex(HOOKED_pos) * {1}.0 / {2}.0; }}\n",
                        i, nonce, i + 1000004);
  auto big = one_pass_chain(text.c_str());
  auto old = one_pass_chain("//!DESC old\n//!HOOK MAIN\n//!BIND HOOKED\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n");
  vp::FramePaint p;
  vp::ChainRunner runner;
  p.runner = &runner;
  vp::chain_runner_install(runner, old);
  p.chain = &runner;
  vp::renderer_request_chain(p, g, big);
  int frames = 0;
  while (p.compile && frames < 2000) {
    g.store.links_block = false;  // every start short enough to pass for the driver's own threads
    const size_t before = p.compile->next;
    vp::chain_compile_step(g, p);
    ++frames;
    if (!p.compile) break;
    ASSERT_EQ(p.compile->sources.size(), 60u);
    EXPECT_GT(p.compile->next, before) << "no link started in frame " << frames;
    EXPECT_LT(p.compile->next, 60u) << "every link started in frame " << frames;
    EXPECT_EQ(p.chain, &runner);
    EXPECT_EQ(runner.chain, old) << "the old chain draws while the new one compiles";
    EXPECT_TRUE(p.compiling);
  }
  EXPECT_FALSE(p.compile);
  EXPECT_GT(frames, 1);
  EXPECT_EQ(runner.chain, big);
  EXPECT_FALSE(p.compiling);
}

}  // namespace
