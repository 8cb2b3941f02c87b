#include "vplayer/tick.hpp"

#include "platform/detached_threads.hpp"
#include "vplayer/seek.hpp"
#include "vplayer/shaders/shader_rules.hpp"
#include "vplayer/status.hpp"

#include <rt/log.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <span>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kTickLog = "velmora_anime::vplayer";
constexpr const char* kPrewarmModes[] = {"4", "3", "2"};

// Chains queued for background compilation in this process, by their sources; never emptied.
std::mutex g_warmup_mu;
std::vector<std::string> g_warmup_keys;  // guarded by g_warmup_mu; taken before a renderer's mutex

std::string chain_key(const ShaderChain& c) {
  std::string key;
  for (size_t i = 0; i < c.source_names.size(); ++i) {
    if (i != 0) key += ';';
    key += c.source_names[i];
  }
  return key;
}

// A build that fails ends alone, logged: the build thread goes on with what is asked next.
ShaderChainPtr build_or_log(ChainBuilder& builder, const std::string& mode, int32_t height) {
  try {
    return builder.build(mode, height);
  } catch (const std::exception& e) {
    rt::log::warn(kTickLog, "shader chain build for mode {} ended by a failure: {}", mode, e.what());
  } catch (...) {
    rt::log::warn(kTickLog, "shader chain build for mode {} ended by a failure", mode);
  }
  return nullptr;
}

// Builds what the slot asks for until it asks for nothing new: the mode's chain and, once the
// source's height is known, the other presets' chains to warm.
void run_chain_builds(const std::shared_ptr<ChainBuildSlot>& slot) {
  for (;;) {
    ChainBuildSlot::Request r;
    {
      std::lock_guard lock(slot->mu);
      if (!slot->wanted) {
        slot->running = false;
        return;
      }
      r = std::move(*std::exchange(slot->wanted, std::nullopt));
    }
    // The mode's chain comes without one when its build failed: the tick stops waiting for it and
    // the picture keeps the chain it has.
    ChainBuildSlot::Built b{r.mode, r.height, build_or_log(*r.builder, r.mode, r.height), {}};
    if (b.chain && r.height > 0) {
      for (const char* other : kPrewarmModes) {
        if (r.mode == other) continue;
        if (ShaderChainPtr warm = build_or_log(*r.builder, other, r.height)) b.warm.push_back(std::move(warm));
      }
    }
    {
      std::lock_guard lock(slot->mu);
      slot->built = std::move(b);
    }
    vp_request_repaint();  // the next tick installs it, paused or not
  }
}

void ask_for_chain(VPlayer& p) {
  p.chain_pending = true;
  bool start = false;
  {
    std::lock_guard lock(p.chain_build->mu);
    p.chain_build->wanted = ChainBuildSlot::Request{p.chain_mode, p.chain_source_height, p.chain_builder};
    start = !std::exchange(p.chain_build->running, true);
  }
  if (start) spawn_detached([slot = p.chain_build] { run_chain_builds(slot); });
}

// Installs the chain built for the mode and height wanted now and queues the warm-ups not queued
// yet in this process; one built for an earlier choice is dropped.
void take_built_chain(VPlayer& p) {
  std::optional<ChainBuildSlot::Built> b;
  {
    std::lock_guard lock(p.chain_build->mu);
    b = std::exchange(p.chain_build->built, std::nullopt);
  }
  if (!b || b->mode != p.chain_mode || b->height != p.chain_source_height) return;
  p.chain_pending = false;
  if (!b->chain) return;
  rt::log::info(kTickLog, "shaders: {} ({} passes)", b->chain->label, b->chain->passes.size());
  std::lock_guard list_lock(g_warmup_mu);
  std::lock_guard lock(p.renderer->mu);
  renderer_set_chain(p.renderer->r, std::move(b->chain));
  for (ShaderChainPtr& chain : b->warm) {
    std::string key = chain_key(*chain);
    auto bytes = [](const std::string& k) { return std::span(reinterpret_cast<const uint8_t*>(k.data()), k.size()); };
    if (std::ranges::any_of(g_warmup_keys, [&](const std::string& k) { return same_shader_key(bytes(k), bytes(key)); }))
      continue;
    g_warmup_keys.push_back(std::move(key));
    renderer_queue_prewarm(p.renderer->r, std::move(chain));
  }
}

void check_chain(VPlayer& p, PlayerSession& s) {
  if (p.chain_pending) take_built_chain(p);
  const std::string mode = p.anime4k_mode;
  if (mode == p.chain_mode && p.chain_source_height >= 1 && s.serial.load() == p.last_serial) return;
  int32_t height = 0;
  {
    std::shared_lock lock(s.stream_info_mu);
    height = s.stream_info.height;
  }
  if (mode != p.chain_mode || height != p.chain_source_height) {
    p.chain_mode = mode;
    p.chain_source_height = height;
    ask_for_chain(p);
  }
}

struct Choice {
  std::shared_ptr<VideoFrame> chosen;
  std::shared_ptr<VideoFrame> next;
  std::optional<std::chrono::duration<double>> delay;
};

Choice choose_frame(VPlayer& p, PlayerSession& s, double v) {
  Choice out;
  std::deque<std::shared_ptr<VideoFrame>> dropped;  // released after the queue's lock
  const uint64_t serial = s.serial.load();
  const bool hold = s.seek_pending.load() && p.last_serial == serial;
  const bool paused = s.paused.load();
  const double speed = s.shared->speed.load(std::memory_order_relaxed);
  bool removed = false;
  std::unique_lock lock(s.frames.mu);
  auto& q = s.frames.frames;
  enum { idle, delay } end = idle;
  for (;;) {
    if (q.empty()) break;
    if (q.front()->serial != serial) {
      dropped.push_back(std::move(q.front()));
      q.pop_front();
      removed = true;
      continue;
    }
    if (hold) break;
    if (p.last_serial != serial || p.step_requested) {
      if (p.last_serial != serial && s.seek_pending.load()) s.seek_pending.store(false);
      out.chosen = std::move(q.front());
      q.pop_front();
      removed = true;
      if (p.last_serial == serial) s.clock.set_pts(out.chosen->pts);  // a step moves the clock to it
      p.step_requested = false;
      p.last_serial = serial;
      s.frames.shown_serial = serial;
      s.frames.shown_end = out.chosen->pts + out.chosen->duration;
      end = delay;
      break;
    }
    if (!paused && q.front()->pts <= v + kFrameDueSlack) {
      // The newest due frame is shown; the due ones before it are skipped.
      s.frames_late_skipped.fetch_add(drop_overtaken_frames(q, serial, v, dropped));
      out.chosen = std::move(q.front());
      q.pop_front();
      removed = true;
      s.frames.shown_serial = serial;
      s.frames.shown_end = out.chosen->pts + out.chosen->duration;
      if (p.renderer_wants_next_frame && !q.empty() && q.front()->serial == serial) out.next = q.front();
    }
    end = delay;
    break;
  }
  if (end == delay) {
    if (!paused && !q.empty()) out.delay = repaint_delay(q.front()->pts, v, speed);
  } else if (p.step_requested && !s.hibernated.load()) {
    session_notify(s);  // the decoder produces the frame to step to
  }
  if (removed) s.frames.wake_all();
  lock.unlock();
  return out;
}

}  // namespace

std::chrono::duration<double> repaint_delay(double pts, double now, double speed) {
  const double d = (pts - now) / std::max(speed, 0.1) - 0.005;
  return std::chrono::duration<double>(std::clamp(d, 0.0, 0.25));
}

std::optional<std::chrono::duration<double>> vp_tick(VPlayer& p, int32_t width, int32_t height) {
  std::shared_ptr<PlayerSession> session = p.session;
  if (!session) return std::nullopt;
  PlayerSession& s = *session;

  check_chain(p, s);
  const double v = s.clock.now();
  if (s.seek_pending.load() && !s.has_video.load() && s.opened.load() && !s.buffering.load()) {
    s.seek_pending.store(false);  // media without video: nothing to wait for
  }
  Choice c = choose_frame(p, s, v);

  std::optional<SubtitleImage> requested, finished;
  if (width >= 1 && height >= 1) {
    if (width != p.last_output_width || height != p.last_output_height) {
      p.last_output_width = width;
      p.last_output_height = height;
      sub_slot_mark_stale(*p.sub_slot);
    }
    requested = subs_request_render(*p.sub_slot, s, v - s.shared->subtitle_delay.load(), width, height);
    finished = subs_take_rendered(*p.sub_slot);
  }

  bool compiling = false;
  {
    std::lock_guard lock(p.renderer->mu);
    VideoRenderer& r = p.renderer->r;
    if (c.chosen) {
      s.frames_presented.fetch_add(1);
      p.last_handoff = vp_now();
      r.pending_frame = std::move(c.chosen);
      if (c.next) r.next_frame = std::move(c.next);
      p.renderer_wants_next_frame = r.wants_next_frame;
    }
    r.playing = s.has_video.load() && !s.paused.load() && !p.end_reached;
    if (requested) r.pending_subtitle = std::move(requested);
    if (finished) r.pending_subtitle = std::move(finished);
    compiling = r.compiling;
  }

  if (vp_at_end(p) && !p.end_reached) {
    p.end_reached = true;
    const double d = vp_duration(p);
    s.clock.set_pts(d > 0 ? std::min(v, d) : v);
  }
  if (p.ab_loop_start && p.ab_loop_end && !s.paused.load() && !s.seek_pending.load() && v >= *p.ab_loop_end) {
    vp_seek(p, *p.ab_loop_start);
  }

  constexpr std::chrono::duration<double> kCompileRepaint(0.016);
  if (compiling) return c.delay ? std::min(*c.delay, kCompileRepaint) : kCompileRepaint;
  return c.delay;
}

bool vp_wants_repaint(const VPlayer& p) {
  const auto& s = p.session;
  if (!s) return false;  // a step left from a stopped session has nothing to show
  if (p.step_requested) return true;
  if (s->hibernated.load()) return false;
  if (s->seek_pending.load() || s->buffering.load()) return true;
  return s->serial.load() != p.last_serial;
}

bool vp_at_end(const VPlayer& p) {
  const auto& s = p.session;
  if (!s || !s->opened.load() || s->seek_pending.load()) return false;
  const bool video_done = !s->has_video.load() || (s->video_ended.load() && s->frames.len() == 0);
  const bool audio_done =
      !s->has_audio.load() || !s->audio_output_active.load() || (s->audio_ended.load() && s->audio_ring.level() < 0.01);
  return video_done && audio_done && s->demux_ended.load();
}

}  // namespace velmora_anime::vplayer
