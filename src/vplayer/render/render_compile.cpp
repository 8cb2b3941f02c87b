// The compile schedule of a chain's programs: collected once, compiled a few per frame (or linked
// in the driver's threads and polled), the disk cache filled for queued chains while nothing is
// compiling, and the chain activated once everything it needs is ready.
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_direct.hpp"
#include "vplayer/render/render_frame.hpp"

#include <fmt/format.h>
#include <rt/log.hpp>

#include <algorithm>

namespace velmora_anime::vplayer {

namespace {

constexpr std::string_view kRenderCompileLog = "velmora_anime::vplayer::render";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Installs the finished chain in the runner: new plan, programs and generation.
void activate_chain(FramePaint& p, const ShaderChainPtr& chain) {
  p.active_label = chain ? chain->label : std::string();
  if (p.chain != nullptr) chain_runner_reevaluate(*p.chain);
  if (p.runner != nullptr) {
    chain_runner_install(*p.runner, chain);
    p.chain = chain && !chain->passes.empty() ? p.runner : nullptr;
    // Nothing to run: what the runner holds in GL goes now, not with some later chain.
    if (p.chain == nullptr) chain_runner_release_gl(*p.runner);
  }
  p.timer.gpu_ms = 0;
  // Pictures, programs and GPU samples of the old chain no longer describe this one.
  ++p.chain_generation;
  p.output_dirty = true;
  p.direct_user.clear();
  p.direct_compute.clear();
  p.compiling = false;
}

}  // namespace

void renderer_request_chain(FramePaint& p, RendererGl& g, ShaderChainPtr chain) {
  g.store.errors.clear();
  g.store.error_at.clear();
  std::optional<ChainCompileState> old = std::move(p.compile);
  p.compile.reset();
  ChainCompileState next;
  if (old) {
    // A chain that was warming goes back to the queue so that its warm-up resumes later.
    if (old->warming && std::find(p.prewarm.begin(), p.prewarm.end(), old->chain) == p.prewarm.end())
      p.prewarm.insert(p.prewarm.begin(), old->chain);
    next.pending = std::move(old->pending);
  }
  p.compiling = (chain && !chain->passes.empty()) || !next.pending.empty();
  next.chain = std::move(chain);
  next.start = Clock::now();
  p.compile = std::move(next);
}

std::vector<ChainCompileState::Source> chain_program_sources(const ShaderChain& chain, const GlCaps& caps,
                                                             const std::optional<FrameInfo>& frame) {
  std::vector<ChainCompileState::Source> out;
  auto add = [&](std::string text, bool compute) {
    for (const auto& s : out)
      if (s.compute == compute && s.text == text) return;
    out.push_back({std::move(text), compute});
  };
  const bool gather = !contains(caps.vf_header, " es");
  for (const UserShaderPass& pass : chain.passes) {
    for (const std::string& hook : pass.hooks) {
      const std::optional<int> stage = usershader_hook_stage(hook);
      if (!stage) continue;
      const std::string target = hook == "HOOKED" ? "MAIN" : hook;
      if (!pass.compute || !caps.compute) {
        if (target == "MAIN" && contains(pass.body, "vz_luma") && !contains(pass.body, "float vz_luma("))
          add(direct_pass_fragment_source(chain.prelude, pass, gather, false), false);
        add(user_pass_fragment_source(chain.prelude, pass, target), false);
      } else if (contains(pass.body, "vz_luma_cs")) {
        const bool narrow = contains(pass.description, "AA-Lite") || caps.gles || !frame || frame->layout.depth <= 8;
        add(luma_cs_compute_source(chain.prelude, pass, narrow ? GL_R8 : GL_R16), true);
      } else {
        const std::string_view fmt = gl_image_format_name(user_pass_format(pass));
        if (target == "MAIN" && *stage == 0 && pass.binds.size() == 1 &&
            (pass.binds[0] == "MAIN" || pass.binds[0] == "HOOKED") && contains(pass.body, "texelFetch(MAIN_raw,")) {
          std::string direct;
          usershader_compute_text(direct, chain.prelude, pass, "MAIN", fmt, pass.threads_w, pass.threads_h, true);
          add(std::move(direct), true);
        }
        std::string text;
        usershader_compute_text(text, chain.prelude, pass, target, fmt, pass.threads_w, pass.threads_h, false);
        add(std::move(text), true);
      }
    }
  }
  return out;
}

void chain_compile_step(RendererGl& g, FramePaint& p) {
  ProgramStore& store = g.store;
  // Where the driver links inside the call, a warm-up link would stall a playing picture: the
  // warm-up then waits until playback stops (paused, or between files). A chain that is slow to
  // draw brings its frames seconds apart, so the last upload alone does not tell.
  const bool playing = p.playing || Clock::now() - p.last_upload < std::chrono::seconds(1);
  const bool hold_warmup = store.links_block && playing;
  // A warm-up under way waits too: each of its links could cost a frame or more.
  if (hold_warmup && p.compile && p.compile->warming) return;
  if (!p.compile && g.caps.parallel && store.cache_folder && !p.prewarm.empty() && !hold_warmup) {
    ChainCompileState warm;
    warm.chain = p.prewarm.front();
    warm.warming = true;
    warm.start = Clock::now();
    p.prewarm.erase(p.prewarm.begin());
    p.compile = std::move(warm);
  }
  if (!p.compile) return;
  ChainCompileState job = std::move(*p.compile);
  p.compile.reset();
  const Clock::time_point t0 = Clock::now();
  if (!job.collected) {
    if (job.chain) job.sources = chain_program_sources(*job.chain, g.caps, g.upload.info);
    job.collected = true;
  }
  const size_t n = job.sources.size();
  if (g.caps.parallel) {
    const size_t limit = job.warming ? 2 : SIZE_MAX;
    while (job.next < n && job.pending.size() < limit) {
      const ChainCompileState::Source& src = job.sources[job.next++];
      const uint64_t key = program_cache_key(src.compute, src.text);
      const bool known = store.programs.count(key) != 0 ||
                         std::any_of(job.pending.begin(), job.pending.end(), [&](const auto& e) { return e.key == key; });
      if (known) continue;
      std::error_code ec;
      // A warm-up only fills the disk cache: what is there already needs nothing.
      if (job.warming && std::filesystem::exists(*store.cache_folder / fmt::format("{:016x}.bin", key), ec)) continue;
      if (const GLuint prog = gl_program_binary_load(store, key); prog != 0) {
        store.programs[key] = prog;
        continue;
      }
      const Clock::time_point s0 = Clock::now();
      const ProgramLink link = gl_link_program_start(src.compute ? g.caps.cs_header : g.caps.vf_header, src.text,
                                                     src.compute);
      // A start that took this long linked on this thread: the driver names a parallel compile it
      // does not do, and its warm-up must not run while frames play.
      if (seconds_since(s0) > 0.03) store.links_block = true;
      if (link.program != 0) job.pending.push_back({key, link});
      else store.programs[key] = 0;
      if (job.warming && seconds_since(t0) > 0.003) break;
      // Even a driver that does link in its own threads parses each text in the call: the starts
      // of a big chain are spread over frames like the serial path's, and the old chain draws on.
      if (seconds_since(t0) > 0.006) break;
    }
    for (size_t i = 0; i < job.pending.size();) {
      GLint done = 0;
      glGetProgramiv(job.pending[i].link.program, GL_COMPLETION_STATUS_KHR, &done);
      if (done == 0) {
        ++i;
        continue;
      }
      const ChainCompileState::Pending e = job.pending[i];
      job.pending[i] = job.pending.back();
      job.pending.pop_back();
      program_link_done(store, e.key, gl_link_program_finish(e.link));
    }
  } else {
    // At least one program per frame, then stop once the frame's share is spent.
    while (job.next < n) {
      ChainCompileState::Source src = std::move(job.sources[job.next++]);
      gl_compile_program(store, g.caps, src.text, src.compute);
      if (seconds_since(t0) > 0.006) break;
    }
  }
  if (job.next < n || !job.pending.empty()) {
    if (!job.warming) p.compiling = true;
    p.compile = std::move(job);
    return;
  }
  const std::string label = job.chain ? job.chain->label : std::string();
  const double ms = seconds_since(job.start) * 1000;
  if (job.warming) {
    if (n > 0) rt::log::info(kRenderCompileLog, "shaders warmed: {} ({} programs checked in {:.0f} ms)", label, n, ms);
    return;
  }
  rt::log::info(kRenderCompileLog, "shaders ready: {} ({} programs in {:.0f} ms)", label, n, ms);
  activate_chain(p, job.chain);
}

}  // namespace velmora_anime::vplayer
