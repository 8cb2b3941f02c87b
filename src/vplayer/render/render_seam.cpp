#include "vplayer/render/render_seam.hpp"

#include "vplayer/core/session.hpp"
#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/subtitles/sub_worker.hpp"

#include <algorithm>

namespace velmora_anime::vplayer {

namespace {

// What a reset or release does at once, under the renderer's lock on the GUI thread: the CUDA
// frame state goes (device work only), the next chain run registers its textures again and
// compares no frame with the one before. The GL objects wait for the next paint.
void release_cuda_frame(RendererGlState& s) {
  if (!s.chain) return;
  if (s.chain->cuda.state) cuda_release_frame_state(*s.chain->cuda.state);
  chain_runner_reevaluate(*s.chain);
}

void drop_frames(VideoRenderer& r) {
  r.pending_frame.reset();
  r.next_frame.reset();
  r.wants_next_frame = false;
  r.playing = false;
  if (r.gl) {
    r.gl->paint.pending.reset();
    r.gl->paint.next.reset();
  }
}

// The frame is forgotten: nothing drawn before the next upload describes it, and no overlay.
void forget_frame_and_overlay(RendererGlState& s) {
  s.gl.upload.info.reset();
  if (s.chain) s.chain->output_key.reset();
  s.paint.has_subs = false;
  s.paint.pending_subtitle.reset();
}

}  // namespace

void renderer_reset_for_open(VideoRenderer& r) {
  drop_frames(r);
  r.pending_subtitle.reset();
  if (r.gl) {
    RendererGlState& s = *r.gl;
    FramePaint& p = s.paint;
    release_cuda_frame(s);
    forget_frame_and_overlay(s);
    p.convert_key = {};
    p.ahead.reset();
    p.retained_key.reset();
    p.retained_finished = false;
    p.last_presented.reset();
  }
  r.release_pending = true;
  r.full_reset_pending = true;
  ++r.resets;
}

void renderer_release(VideoRenderer& r, bool full) {
  drop_frames(r);
  r.release_pending = true;
  if (r.gl) release_cuda_frame(*r.gl);
  if (full) {
    r.pending_subtitle.reset();
    if (r.gl) forget_frame_and_overlay(*r.gl);
    r.full_reset_pending = true;
  }
  r.released_fully = full;
  ++r.releases;
}

void renderer_set_chain(VideoRenderer& r, ShaderChainPtr chain) {
  r.chain = chain;
  // The compile state is plain data: the new chain's job is in place, and `compiling` right, now.
  if (!r.gl) r.gl.reset(new RendererGlState);
  RendererGlState& s = *r.gl;
  FramePaint& p = s.paint;
  if (!s.chain) s.chain = std::make_unique<ChainRunner>();
  p.runner = s.chain.get();
  p.prewarm = std::move(r.prewarm_queue);
  renderer_request_chain(p, s.gl, std::move(chain));
  r.prewarm_queue = std::move(p.prewarm);
  p.prewarm.clear();
  r.compiling = p.compiling;
  r.shader_errors = s.gl.store.errors;
}

void renderer_queue_prewarm(VideoRenderer& r, ShaderChainPtr chain) {
  if (!chain || chain->passes.empty()) return;
  if (std::find(r.prewarm_queue.begin(), r.prewarm_queue.end(), chain) != r.prewarm_queue.end()) return;
  r.prewarm_queue.push_back(std::move(chain));
}

namespace {
std::optional<SubtitleImage> as_image(std::optional<SubRaster> r) {
  if (!r) return std::nullopt;
  SubtitleImage img;
  if (r->empty) return img;
  img.rgba = std::move(r->pixels);
  img.x = static_cast<int32_t>(r->x);
  img.y = static_cast<int32_t>(r->y);
  img.width = static_cast<int32_t>(r->width);
  img.height = static_cast<int32_t>(r->height);
  img.ref_width = static_cast<int32_t>(r->canvas_width);  // the worker lays out on its canvas
  img.ref_height = static_cast<int32_t>(r->canvas_height);
  return img;
}
}  // namespace

SubRenderSlot::SubRenderSlot() : requester(vp_start_sub_render_worker()) {}
SubRenderSlot::~SubRenderSlot() = default;

void sub_slot_mark_stale(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  slot.requester->last_hash = 2;
}

double sub_slot_render_ms(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.requester->render_ms();
}

std::optional<SubtitleImage> subs_request_render(SubRenderSlot& slot, PlayerSession& s, double time, int32_t width,
                                                 int32_t height) {
  std::lock_guard lock(slot.mu);
  return as_image(subs_request_render(*slot.requester, s, time, width, height));
}

std::optional<SubtitleImage> subs_take_rendered(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  return as_image(subs_take_rendered(*slot.requester));
}

void subs_reset_render_slot(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  subs_reset_render_slot(*slot.requester);
}

}  // namespace velmora_anime::vplayer
