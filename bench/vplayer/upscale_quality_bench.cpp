// What the upscaling modes do to a picture, beside bicubic, in one run: the held-out pictures of
// bench/vplayer/quality_set (made by tools/make_quality_set.py from seeds the training never
// sees) are scaled down 2x by bicubic; then
//   "x2":      the half-size source is brought back to full size by bicubic and by each mode's
//              chain, run on the GL renderer's chain runner (Mode A+A's luma passes on a 4:4:4
//              video frame through the frame pipeline, as the player shows it);
//   "restore": the source is the bicubic way back at full size (a picture mastered at half size),
//              and each mode's chain restores it at the same size.
// Mode Max and Max Lite choose their files by the source's height: each is measured with the list
// of every height class, its own (the pictures are small: 1 to 899 lines), 1080 lines (900 to
// 1440) and 2160 lines (above 1440).
// Figures: PSNR over RGB ("psnr_db"), its gain over bicubic ("gain_db") and SSIM on luma ("ssim"),
// averaged over the set. The goals: Mode A+A and Mode Max at least 1.0 dB above bicubic, Mode Max
// at least A+A's.
//
// VELMORA_BENCH_SMOKE=1: one 48 x 48 corner of one picture.

#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include "support/files.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/render/render_gl.hpp"
#include "vplayer/shaders/shader_parser.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The source tree, when VELMORA_SOURCE_DIR is not set (velmora_path_constant).
extern const char* const velmora_source_dir;

namespace {

namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;

using velmora_bench::smoke;

// RGBA floats, top row first.
struct Picture {
  int w = 0, h = 0;
  std::vector<float> px;
};

// Bicubic (a = -0.5) with the kernel widened by the factor when shrinking, taps cut at the edges
// and renormalised, rounded to 8 bits after each direction: the resampling the training pictures
// were degraded with.
std::vector<float> resample_axis(const std::vector<float>& in, int w, int h, int n_out, bool horizontal) {
  const int n_in = horizontal ? w : h;
  const double scale = double(n_in) / n_out;
  const double support = 2.0 * std::max(1.0, scale);
  auto cubic = [](double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
    return 0.0;
  };
  const int ow = horizontal ? n_out : w, oh = horizontal ? h : n_out;
  std::vector<float> out(size_t(ow) * oh * 4, 1.0f);
  for (int o = 0; o < n_out; ++o) {
    const double centre = (o + 0.5) * scale;
    const int lo = std::max(0, int(std::floor(centre - support))), hi = std::min(n_in, int(std::ceil(centre + support)));
    std::vector<double> wt;
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      wt.push_back(cubic((i + 0.5 - centre) / std::max(1.0, scale)));
      sum += wt.back();
    }
    for (int k = 0; k < (horizontal ? h : w); ++k)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int i = lo; i < hi; ++i) {
          const size_t at = horizontal ? (size_t(k) * w + i) * 4 + c : (size_t(i) * w + k) * 4 + c;
          v += wt[size_t(i - lo)] * in[at];
        }
        const size_t to = horizontal ? (size_t(k) * ow + o) * 4 + c : (size_t(o) * ow + k) * 4 + c;
        out[to] = float(std::clamp(std::round(v / sum * 255.0), 0.0, 255.0) / 255.0);
      }
  }
  return out;
}

Picture bicubic(const Picture& p, int nw, int nh) {
  Picture mid{nw, p.h, resample_axis(p.px, p.w, p.h, nw, true)};
  return {nw, nh, resample_axis(mid.px, nw, p.h, nh, false)};
}

// The present's linear filtering, for chains whose result the renderer leaves at the source size.
Picture bilinear(const Picture& p, int nw, int nh) {
  Picture o{nw, nh, std::vector<float>(size_t(nw) * nh * 4, 1.0f)};
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      const double sx = std::clamp((x + 0.5) * p.w / nw - 0.5, 0.0, p.w - 1.0);
      const double sy = std::clamp((y + 0.5) * p.h / nh - 0.5, 0.0, p.h - 1.0);
      const int x0 = int(sx), y0 = int(sy), x1 = std::min(x0 + 1, p.w - 1), y1 = std::min(y0 + 1, p.h - 1);
      const double fx = sx - x0, fy = sy - y0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int xx, int yy) { return p.px[(size_t(yy) * p.w + xx) * 4 + c]; };
        o.px[(size_t(y) * nw + x) * 4 + c] =
            float((at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy);
      }
    }
  return o;
}

double psnr(const Picture& a, const Picture& b) {
  double se = 0;
  for (size_t i = 0; i < a.px.size(); ++i)
    if (i % 4 != 3) {
      const double d = std::clamp(a.px[i], 0.0f, 1.0f) - std::clamp(b.px[i], 0.0f, 1.0f);
      se += d * d;
    }
  const double mse = se / (double(a.w) * a.h * 3);
  return 10 * std::log10(1.0 / std::max(mse, 1e-12));
}

// SSIM on BT.709 luma, 11 x 11 Gaussian window (sigma 1.5), the usual constants.
double ssim(const Picture& a, const Picture& b) {
  auto luma = [](const Picture& p) {
    std::vector<double> l(size_t(p.w) * p.h);
    for (size_t i = 0; i < l.size(); ++i)
      l[i] = 0.2126 * std::clamp(p.px[i * 4], 0.0f, 1.0f) + 0.7152 * std::clamp(p.px[i * 4 + 1], 0.0f, 1.0f) +
             0.0722 * std::clamp(p.px[i * 4 + 2], 0.0f, 1.0f);
    return l;
  };
  const std::vector<double> x = luma(a), y = luma(b);
  double g[11], gs = 0;
  for (int i = 0; i < 11; ++i) gs += g[i] = std::exp(-((i - 5) * (i - 5)) / (2 * 1.5 * 1.5));
  constexpr double c1 = 0.01 * 0.01, c2 = 0.03 * 0.03;
  double total = 0;
  int n = 0;
  for (int cy = 5; cy + 5 < a.h; ++cy)
    for (int cx = 5; cx + 5 < a.w; ++cx) {
      double mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
      for (int j = 0; j < 11; ++j)
        for (int i = 0; i < 11; ++i) {
          const double wgt = g[i] * g[j] / (gs * gs);
          const size_t at = size_t(cy + j - 5) * a.w + (cx + i - 5);
          mx += wgt * x[at];
          my += wgt * y[at];
          xx += wgt * x[at] * x[at];
          yy += wgt * y[at] * y[at];
          xy += wgt * x[at] * y[at];
        }
      const double vx = xx - mx * mx, vy = yy - my * my, cov = xy - mx * my;
      total += ((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
      ++n;
    }
  return n ? total / n : 1.0;
}

class Gl {
 public:
  Gl() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(SDL_GetError());
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window_ = SDL_CreateWindow("velmora-quality", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) throw std::runtime_error(SDL_GetError());
    ctx_ = SDL_GL_CreateContext(window_);
    if (ctx_ == nullptr) throw std::runtime_error(SDL_GetError());
    SDL_GL_MakeCurrent(window_, ctx_);
    vp::renderer_gl_init(g_, dir_.path);
    if (g_.init_error) throw std::runtime_error(*g_.init_error);
  }
  ~Gl() {
    if (scratch_ != 0) glDeleteFramebuffers(1, &scratch_);
    SDL_GL_DeleteContext(ctx_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
  }

  // The chain on `in`, brought to the output size by the renderer's chain runner, before the edge
  // finish. The runner leaves outputs of 640 x 400 and less to the plain scaler, so the frame is
  // widened (its last column repeated, as the passes' clamped reads see it anyway) until its output
  // is wider, and the picture is cut out of the output again.
  Picture run(const vp::ShaderChainPtr& chain, const Picture& in, int ow, int oh) {
    const int k = std::max(1, ow / in.w);
    const int fw = std::max(in.w, 641 / k + 1), out_w = fw * k;
    std::vector<uint8_t> frame(size_t(fw) * in.h * 4);
    for (int y = 0; y < in.h; ++y)
      for (int x = 0; x < fw; ++x)
        for (int c = 0; c < 4; ++c)
          frame[(size_t(y) * fw + x) * 4 + c] = static_cast<uint8_t>(
              std::lround(std::clamp(in.px[(size_t(y) * in.w + std::min(x, in.w - 1)) * 4 + c], 0.0f, 1.0f) * 255));
    vp::FrameInfo info;
    info.width = fw;
    info.height = in.h;
    info.layout = {0, 3, 1, 8, 0, 0, 0};
    info.full_range = true;
    const vp::PlaneData slot{frame.data(), fw * 4};
    vp::upload_planes(g_.upload, g_.caps, info, &slot, 1);
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain);
    vp::FramePaint paint;
    const GLuint blit = std::exchange(g_.programs.blit, 0);
    vp::GlTexture out = vp::run_shader_chain(g_, paint, cr, out_w, oh);
    g_.programs.blit = blit;
    if (out.tex == 0) throw std::runtime_error("no picture from " + chain->label);
    if (cr.stats.passes_run == 0 && !chain->passes.empty()) throw std::runtime_error("no pass of " + chain->label + " ran");
    std::vector<float> wide(size_t(out.width) * out.height * 4);
    glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
    glBindTexture(GL_TEXTURE_2D, out.tex);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, wide.data());
    Picture o{std::min(out.width, ow), out.height, {}};
    for (int y = 0; y < o.h; ++y)
      o.px.insert(o.px.end(), wide.begin() + std::ptrdiff_t(size_t(y) * out.width * 4),
                  wide.begin() + std::ptrdiff_t((size_t(y) * out.width + o.w) * 4));
    for (vp::PooledTexture& t : paint.pool)
      if (t.tex.tex != out.tex) vp::gl_delete_texture_fbo(t.tex);
    vp::gl_delete_texture_fbo(out);
    vp::chain_runner_release_gl(cr);
    vp::release_planes(g_.upload);
    g_.upload.info.reset();
    return o.w == ow && o.h == oh ? o : bilinear(o, ow, oh);
  }

  // Mode A+A runs on the frame's planes, as the player shows a video: `in` as a full-range BT.709
  // 4:4:4 frame, painted by the frame pipeline (the luma pass and the aa present) into a surface of
  // the output size, widened as in `run`.
  Picture paint(const vp::ShaderChainPtr& chain, const Picture& in, int ow, int oh) {
    const int k = std::max(1, ow / in.w);
    const int fw = std::max(in.w, 641 / k + 1), out_w = fw * k;
    std::vector<uint8_t> planes[3];
    for (auto& pl : planes) pl.resize(size_t(fw) * in.h);
    for (int y = 0; y < in.h; ++y)
      for (int x = 0; x < fw; ++x) {
        const float* c = &in.px[(size_t(y) * in.w + std::min(x, in.w - 1)) * 4];
        const double r = std::clamp(c[0], 0.0f, 1.0f), g = std::clamp(c[1], 0.0f, 1.0f), b = std::clamp(c[2], 0.0f, 1.0f);
        const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double yuv[3] = {l, (b - l) / 1.8556 + 0.5, (r - l) / 1.5748 + 0.5};
        for (int i = 0; i < 3; ++i)
          planes[i][size_t(y) * fw + x] = static_cast<uint8_t>(std::lround(std::clamp(yuv[i], 0.0, 1.0) * 255));
      }
    AVFrame av{};
    for (int i = 0; i < 3; ++i) {
      av.data[i] = planes[i].data();
      av.linesize[i] = fw;
    }
    auto vf = std::make_shared<vp::VideoFrame>();
    vf->frame = &av;
    vf->width = fw;
    vf->height = in.h;
    vf->sequence = ++sequence_;
    vf->full_range = true;
    vf->colorspace = 1;
    vf->layout = {0, 0, 1, 8, 0, 0, 0};
    vp::GlTexture surface = vp::gl_texture_alloc(g_.caps, out_w, oh, GL_RGBA8);
    if (scratch_ == 0) glGenFramebuffers(1, &scratch_);
    const GLuint fbo = vp::texture_bind_target(surface, scratch_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain);
    vp::FramePaint p;
    p.chain = &cr;
    p.pending = vf;
    const vp::GlRect view{0, 0, out_w, oh};
    vp::render_frame(g_, p, dir_.path, view, view);
    vf->frame = nullptr;  // the planes are borrowed
    const std::string scaler = p.scaler != nullptr ? p.scaler : "";
    if (scaler.rfind("direct-a", 0) != 0)
      throw std::runtime_error(chain->label + " did not take the luma path (" + scaler + ")");
    std::vector<uint8_t> shot(size_t(out_w) * oh * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, out_w, oh, GL_RGBA, GL_UNSIGNED_BYTE, shot.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    Picture o{ow, oh, std::vector<float>(size_t(ow) * oh * 4, 1.0f)};
    for (int y = 0; y < oh; ++y)  // the surface's bottom row first
      for (int x = 0; x < ow; ++x)
        for (int c = 0; c < 3; ++c) o.px[(size_t(y) * ow + x) * 4 + c] = shot[(size_t(oh - 1 - y) * out_w + x) * 4 + c] / 255.0f;
    vp::release_planes(g_.upload);
    g_.upload.info.reset();
    for (vp::PooledTexture& t : p.pool) vp::gl_delete_texture_fbo(t.tex);
    vp::chain_runner_release_gl(cr);
    vp::gl_delete_texture_fbo(surface);
    return o;
  }

 private:
  uint64_t sequence_ = 0;
  GLuint scratch_ = 0;
  SDL_Window* window_ = nullptr;
  SDL_GLContext ctx_ = nullptr;
  test_support::TempDir dir_{"velmora-quality"};
  vp::RendererGl g_;
};

std::vector<Picture> held_out() {
  const char* root = std::getenv("VELMORA_SOURCE_DIR");
  const fs::path dir = fs::path(root != nullptr ? root : velmora_source_dir) / "bench/vplayer/quality_set";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no pictures in " + dir.string());
  if (smoke()) files.resize(1);
  std::vector<Picture> out;
  for (const fs::path& f : files) {
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load(f.string().c_str(), &w, &h, &n, 4);
    if (data == nullptr) throw std::runtime_error("cannot read " + f.string());
    const int cw = smoke() ? 48 : w & ~1, ch = smoke() ? 48 : h & ~1;
    Picture p{cw, ch, std::vector<float>(size_t(cw) * ch * 4)};
    for (int y = 0; y < ch; ++y)
      for (int x = 0; x < cw; ++x)
        for (int c = 0; c < 4; ++c) p.px[(size_t(y) * cw + x) * 4 + c] = c == 3 ? 1.0f : data[(size_t(y) * w + x) * 4 + c] / 255.0f;
    stbi_image_free(data);
    out.push_back(std::move(p));
  }
  return out;
}

// Each method's name: scenario, then bicubic or the mode key and its name; "_1080" and "_2160"
// build the chain as for a source of that height, anything else for the source's own height. The
// smoke run keeps to bicubic and Mode A+A: the Max chains' programs take long to compile on
// llvmpipe.
std::vector<std::string> method_names() {
  if (smoke()) return {"x2/bicubic", "x2/mode1_aa", "restore/bicubic", "restore/mode1_aa"};
  std::vector<std::string> out;
  for (const char* scenario : {"x2/", "restore/"}) {
    for (const char* m : {"bicubic", "mode1_aa", "mode4_aa_lite"}) out.push_back(scenario + std::string(m));
    for (const char* m : {"mode2_max", "mode3_max_lite"})
      for (const char* h : {"_own_height", "_1080", "_2160"}) out.push_back(scenario + std::string(m) + h);
  }
  return out;
}

struct Score {
  double psnr = 0, ssim = 0, bicubic_psnr = 0;
};

// One method's average over the set, worked out on first use, so that --benchmark_filter leaves
// out the chains it does not select (the Max chains take minutes to compile on llvmpipe).
const Score& score_of(const std::string& name) {
  static Gl gl;
  static const std::vector<Picture> set = held_out();
  static std::map<std::string, Score> done;
  if (auto it = done.find(name); it != done.end()) return it->second;
  const bool restore = name.rfind("restore/", 0) == 0;
  const size_t mode_at = name.find("/mode");
  const std::string mode = mode_at == std::string::npos ? "" : name.substr(mode_at + 5, 1);
  const int32_t height = name.ends_with("_1080") ? 1080 : name.ends_with("_2160") ? 2160 : 0;
  Score sc;
  for (const Picture& clean : set) {
    const Picture small = bicubic(clean, clean.w / 2, clean.h / 2);
    const Picture back = bicubic(small, clean.w, clean.h);
    Picture got = back;
    if (!mode.empty()) {
      const Picture& src = restore ? back : small;
      const vp::ShaderChainPtr chain = vp::anime4k_build_chain(mode, height != 0 ? height : src.h, {});
      // Mode A+A's passes are luma passes: they run on a video frame's planes.
      got = mode == "1" || mode == "4" ? gl.paint(chain, src, clean.w, clean.h) : gl.run(chain, src, clean.w, clean.h);
    }
    sc.psnr += psnr(got, clean) / double(set.size());
    sc.ssim += ssim(got, clean) / double(set.size());
    sc.bicubic_psnr += psnr(back, clean) / double(set.size());
  }
  return done.emplace(name, sc).first->second;
}

void BM_quality(benchmark::State& state, const std::string& name) {
  for (auto _ : state) benchmark::DoNotOptimize(score_of(name));
  const Score& s = score_of(name);
  state.counters["psnr_db"] = s.psnr;
  state.counters["gain_db"] = s.psnr - s.bicubic_psnr;
  state.counters["ssim"] = s.ssim;
}

void register_all() {
  for (const std::string& n : method_names())
    benchmark::RegisterBenchmark(n.c_str(), BM_quality, n)->Iterations(1)->Unit(benchmark::kMillisecond);
}
[[maybe_unused]] const bool registered = (register_all(), true);

}  // namespace
