#include "vplayer/render/render_seam.hpp"

#include "vplayer/core/session.hpp"
#include "vplayer/subtitles/sub_worker.hpp"

#include <algorithm>

namespace velmora_anime::vplayer {

void renderer_reset_for_open(VideoRenderer& r) {
  r.pending_frame.reset();
  r.next_frame.reset();
  r.wants_next_frame = false;
  r.playing = false;
  r.pending_subtitle.reset();
  r.clear_subtitles = true;
  r.release_pending = true;
  r.full_reset_pending = true;
  ++r.resets;
}

void renderer_release(VideoRenderer& r, bool full) {
  r.pending_frame.reset();
  r.next_frame.reset();
  r.wants_next_frame = false;
  r.playing = false;
  r.release_pending = true;
  if (full) {
    r.pending_subtitle.reset();
    r.clear_subtitles = true;
    r.full_reset_pending = true;
  }
  r.released_fully = full;
  ++r.releases;
}

void renderer_set_chain(VideoRenderer& r, ShaderChainPtr chain) {
  r.chain = std::move(chain);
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
