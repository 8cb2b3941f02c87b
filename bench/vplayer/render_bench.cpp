// The renderer's cost per played frame in mode Off on Mesa llvmpipe: a new 8-bit 4:2:0 frame
// uploaded and drawn into a 1280 x 720 surface, then glFinish, as processor time of the whole
// process (llvmpipe's threads included) per frame. A 1080p frame takes the two-pass downscale from
// the planes (luma across, then down with chroma and colour to the surface); a 720p frame the
// one-pass direct present. Beside them in the same run: the general programs (kind, transfer,
// direction and taps as uniforms) and, for 1080p, the road through a converted RGB picture at the
// frame's size (convert, two Mitchell passes, present), with each stage of both roads alone. And a
// 1080p frame into 940 x 528 (the App's Player page), where the chroma shrinks as well. And the
// road software rasterisers take for downscales: the frame scaled by libswscale on the processor
// (its time counted too), then drawn at 1:1.
//
// Beside them, the default upscaling mode (Mode A+A) as the player installs it, for 1080p and 720p
// frames into 1280 x 720 and 940 x 528: at these sizes its passes select the 1x network at the
// frame's size, so the figure over mode Off's is what that pass costs a frame.
//
// VELMORA_BENCH_SMOKE=1: a few frames of each.

#include <benchmark/benchmark.h>

#include "vplayer/core/ffmpeg_api.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include "bench_main.hpp"
#include "support/files.hpp"

#include <SDL.h>
extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

namespace {
namespace vp = velmora_anime::vplayer;

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

struct Context {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  Context() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    window = SDL_CreateWindow("velmora-render-bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window != nullptr) gl = SDL_GL_CreateContext(window);
    if (gl != nullptr) SDL_GL_MakeCurrent(window, gl);
  }
  ~Context() {
    if (gl != nullptr) SDL_GL_DeleteContext(gl);
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

// Two 4:2:0 frames of bars, a ramp and fine detail (edges for the luma-guided chroma), moved by
// one pixel between them.
struct Frames {
  int w, h;
  std::vector<uint8_t> planes[2][3];
  AVFrame av[2]{};
  Frames(int w_, int h_) : w(w_), h(h_) {
    for (int f = 0; f < 2; ++f) {
      auto& [y, u, v] = planes[f];
      y.resize(size_t(w) * h);
      u.resize(size_t(w / 2) * (h / 2));
      v.resize(u.size());
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
          const int x = i + f;
          const bool detail = j > h / 2 && ((x / 3 + j / 5) % 4 == 0);
          y[size_t(j) * w + i] = uint8_t(detail ? 235 : 16 + (x * 219 / w) * ((x / (w / 8)) % 2 ? 1 : 0) / 1 % 220);
        }
      for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i) {
          u[size_t(j) * (w / 2) + i] = uint8_t(128 + 100 * std::sin((i + f) / 40.0));
          v[size_t(j) * (w / 2) + i] = uint8_t(128 + 100 * std::cos(j / 30.0));
        }
      for (int p = 0; p < 3; ++p) {
        av[f].data[p] = planes[f][p].data();
        av[f].linesize[p] = p == 0 ? w : w / 2;
      }
    }
  }
  std::shared_ptr<vp::VideoFrame> frame(uint64_t n) {
    auto vf = std::make_shared<vp::VideoFrame>();
    vf->frame = &av[n % 2];
    vf->width = w;
    vf->height = h;
    vf->sequence = n;
    vf->pts = double(n) / 24.0;
    vf->colorspace = 1;
    vf->layout = {0, 0, 1, 8, 0, 1, 1};
    return vf;
  }
};

enum class Programs { built_for, general, via_rgb, processor };

// Frame n of `frames` through render_frame into the W x H surface `fbo`, finished.
void draw_frame(Frames& frames, uint64_t n, vp::RendererGl& g, vp::FramePaint& p, const std::filesystem::path& dir, GLuint fbo,
                int W, int H) {
  std::shared_ptr<vp::VideoFrame> f = frames.frame(n);
  p.pending = f;
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  vp::render_frame(g, p, dir, {0, 0, W, H}, {0, 0, W, H});
  glFinish();
  f->frame = nullptr;  // the planes are ours, not the decoder's
}

// Runs `draw` once per iteration and counts the process's CPU per frame (llvmpipe's threads included).
template <typename Draw>
void measure_frames(benchmark::State& state, Draw&& draw) {
  double cpu = 0;
  int64_t count = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_ms();
    draw();
    cpu += process_cpu_ms() - c0;
    ++count;
  }
  state.counters["cpu_ms_per_frame"] = cpu / double(std::max<int64_t>(count, 1));
}

// Whether the W x H surface behind `fbo` shows more than one colour: frames drawn, not a target
// left as it was.
bool shows_picture(GLuint fbo, int W, int H) {
  std::vector<uint32_t> px(size_t(W) * H);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  return std::any_of(px.begin(), px.end(), [&](uint32_t p) { return p != px[0]; });
}

// The surface: a texture bound as the draw framebuffer, as the toolkit's would be.
struct Surface {
  GLuint tex = 0, fbo = 0;
  Surface(int w, int h) {
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface() {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
  }
};

void BM_Render(benchmark::State& state, int height, Programs programs, int W, int H) {
  const bool general = programs == Programs::general;
  Context ctx;
  if (ctx.gl == nullptr) {
    state.SkipWithError("no GL context");
    return;
  }
  const bool processor = programs == Programs::processor;
  if (processor && !vp::ffmpeg_load()) {
    state.SkipWithError("no FFmpeg");
    return;
  }
  test_support::TempDir dir("vplayer-render-bench");
  Frames frames(height * 16 / 9, height);
  {
    vp::RendererGl g;
    g.cpu_downscale = processor;
    vp::FramePaint p;
    Surface surface(W, H);
    const GLuint fbo = surface.fbo;
    vp::renderer_gl_init(g, dir.path);
    if (general) {
      // Failed builds in every slot: the general programs stand in.
      for (int k = 0; k < 12; ++k) {
        g.programs.convert_for[k] = {};
        g.programs.direct_for[k] = {};
      }
      for (int k = 0; k < 20; ++k) g.programs.sep_for[k] = {};
    }
    // Failed builds of the downscale's programs send the frame through the RGB picture.
    if (programs != Programs::built_for)
      for (int k = 0; k < 20; ++k) {
        g.programs.down_for[k] = {};
        g.programs.chroma_across_for[k] = {};
      }
    uint64_t n = 0;
    auto draw = [&] { draw_frame(frames, ++n, g, p, dir.path, fbo, W, H); };
    for (int i = 0; i < 3; ++i) draw();  // programs built, textures pooled, code generated
    measure_frames(state, draw);
    if (!shows_picture(fbo, W, H)) {
      state.SkipWithError("the frames painted nothing");
    } else if (height == 1080 && W == 1280 && (programs == Programs::built_for || programs == Programs::via_rgb)) {
      // Where a 1080p frame's time goes: each stage alone, processor time per run.
      auto stage = [&](const char* name, auto run) {
        const double c0 = process_cpu_ms();
        for (int i = 0; i < 5; ++i) {
          run();
          glFinish();
        }
        state.counters[name] = (process_cpu_ms() - c0) / 5;
      };
      vp::GlTexture rgb;
      stage("convert_ms", [&] {
        if (rgb.tex != 0) vp::renderer_texture_put(p, rgb);
        rgb = vp::convert_to_texture(g, p);
      });
      vp::GlTexture across = vp::renderer_texture_take(p, g.caps, W, rgb.height, GL_RGB10_A2);
      vp::GlTexture down = vp::renderer_texture_take(p, g.caps, W, H, GL_RGB10_A2);
      const int taps_x = vp::sep_params(rgb.width, W).taps, taps_y = vp::sep_params(rgb.height, H).taps;
      stage("mitchell_x_ms", [&] {
        vp::sep_pass(*vp::sep_program_for(g, true, taps_x), rgb, across, true, g.scratch_fbo, g.vao);
      });
      stage("mitchell_y_ms", [&] {
        vp::sep_pass(*vp::sep_program_for(g, false, taps_y), across, down, false, g.scratch_fbo, g.vao);
      });
      stage("present_ms", [&] {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, W, H);
        if (vp::blit_present(g, p, down, false, {}, true, false, true)) glDrawArrays(GL_TRIANGLES, 0, 3);
      });
      vp::GlTexture luma_across = vp::renderer_texture_take(p, g.caps, W, frames.h, GL_R8);
      stage("down_across_ms", [&] {
        vp::sep_pass(*vp::sep_luma_program_for(g, taps_x), g.upload.planes[0], luma_across, true, g.scratch_fbo,
                     g.vao);
      });
      vp::BuiltinPrograms::Down* d = vp::down_program_for(g, *g.upload.info, taps_y);
      stage("down_present_ms", [&] {
        if (d == nullptr) return;
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, W, H);
        vp::bind_yuv_planes(d->yuv, g.upload);
        // The paint's bindings (the luma on the subtitles' unit too): another texture format
        // there would have llvmpipe build another variant of the program inside the timing.
        glActiveTexture(GL_TEXTURE3);
        glBindTexture(GL_TEXTURE_2D, luma_across.tex);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, luma_across.tex);
        if (d->src_size >= 0) glUniform2f(d->src_size, float(W), float(frames.h));
        if (d->scale >= 0) glUniform1f(d->scale, vp::sep_params(frames.h, H).scale);
        glDrawArrays(GL_TRIANGLES, 0, 3);
      });
      for (vp::GlTexture* t : {&rgb, &across, &down, &luma_across}) vp::renderer_texture_put(p, *t);
    }
    state.SetLabel(p.scaler);
    vp::release_planes(g.upload);
  }
}

// The mode's chain, compiled as the paint compiles it (a few programs a frame), then frames
// through it with the paint's own choice of path.
void BM_RenderMode(benchmark::State& state, const char* mode, int height, int W, int H) {
  Context ctx;
  if (ctx.gl == nullptr) {
    state.SkipWithError("no GL context");
    return;
  }
  test_support::TempDir dir("vplayer-render-bench");
  Frames frames(height * 16 / 9, height);
  {
    vp::RendererGl g;
    vp::FramePaint p;
    vp::ChainRunner runner;
    Surface surface(W, H);
    const GLuint fbo = surface.fbo;
    vp::renderer_gl_init(g, dir.path);
    p.runner = &runner;
    vp::renderer_request_chain(p, g, vp::anime4k_chain_builder()->build(mode, height));
    uint64_t n = 0;
    auto draw = [&] { draw_frame(frames, ++n, g, p, dir.path, fbo, W, H); };
    for (int i = 0; i < 2000 && p.compile; ++i) draw();
    if (p.chain == nullptr) {
      state.SkipWithError("the mode's chain did not compile");
    } else {
      for (int i = 0; i < 2; ++i) draw();  // the driver's code for each program generated
      measure_frames(state, draw);
      // A pass that does not build is left out of the frame, which then costs what mode Off does.
      if (p.passes == 0)
        state.SkipWithError("no pass of the mode ran");
      else if (!shows_picture(fbo, W, H))
        state.SkipWithError("the frames painted nothing");
      state.counters["passes"] = p.passes;
      state.SetLabel(p.scaler);
    }
    vp::chain_runner_release_gl(runner);
    vp::release_planes(g.upload);
  }
}

void register_all() {
  const int iterations = velmora_bench::smoke() ? 2 : 40;
  const std::pair<Programs, const char*> kinds[] = {{Programs::general, "general/"},
                                                    {Programs::via_rgb, "via_rgb/"},
                                                    {Programs::built_for, "built_for/"},
                                                    {Programs::processor, "processor/"}};
  for (int h : {1080, 720})
    for (auto [programs, name] : kinds) {
      // A 720p frame into 1280 x 720 is no downscale: it takes none of these roads.
      if (h == 720 && (programs == Programs::via_rgb || programs == Programs::processor)) continue;
      benchmark::RegisterBenchmark((name + std::to_string(h) + "p_to_720p").c_str(), BM_Render, h, programs, 1280, 720)
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond);
    }
  // The App's Player page in a 1280 x 720 window: a 1080p frame's chroma shrinks there too.
  for (int h : {1080, 720})
    for (auto [programs, name] : kinds) {
      if (programs == Programs::general || (h == 720 && programs == Programs::via_rgb)) continue;
      benchmark::RegisterBenchmark((name + std::to_string(h) + "p_to_940x528").c_str(), BM_Render, h, programs, 940,
                                   528)
          ->Iterations(iterations)
          ->Unit(benchmark::kMillisecond);
    }
  // A frame of the mode costs seconds here: the smoke run draws one, of the cheapest case.
  const bool smoke = velmora_bench::smoke();
  for (int h : {1080, 720})
    for (auto [w, hh] : {std::pair{1280, 720}, std::pair{940, 528}}) {
      if (smoke && (h != 720 || w != 940)) continue;
      benchmark::RegisterBenchmark(("aa/" + std::to_string(h) + "p_to_" + std::to_string(w) + "x" + std::to_string(hh)).c_str(),
                                   BM_RenderMode, "1", h, w, hh)
          ->Iterations(smoke ? 1 : 5)
          ->Unit(benchmark::kMillisecond);
    }
}
[[maybe_unused]] const bool registered = (register_all(), true);

}  // namespace
