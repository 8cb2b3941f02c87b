/*
 * Records work for the video renderer as flags, counters and queued items, and draws nothing
 * itself. Subtitle images pass through a slot with its own mutex, where a generation number
 * decides whether a finished image may still be shown. Repaint requests go through one hook shared
 * by the whole process.
 */
#include "vplayer/render_seam.hpp"

#include "vplayer/session.hpp"

namespace velmora_anime::vplayer {
namespace {
std::mutex g_repaint_mu;
std::function<void()> g_repaint;  // guarded by g_repaint_mu
}  // namespace

void renderer_reset_for_open(VideoRenderer& r) {
  r.pending_frame.reset();
  r.next_frame.reset();
  r.wants_next_frame = false;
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
  // Label and pass count are read before the move below empties the pointer; a null chain gives an
  // empty label and zero passes.
  r.active_chain_label = chain ? chain->label : std::string();
  r.stats.chain_passes = chain ? static_cast<uint32_t>(chain->source_names.size()) : 0;
  r.chain = std::move(chain);
}

void renderer_queue_prewarm(VideoRenderer& r, ShaderChainPtr chain) { r.prewarm_queue.push_back(std::move(chain)); }

void sub_slot_mark_stale(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  slot.last_request.reset();
}

std::optional<SubtitleImage> subs_request_render(SubRenderSlot& slot, PlayerSession&, double, int32_t width,
                                                 int32_t height) {
  if (width < 1 || height < 1) return std::nullopt;
  std::lock_guard lock(slot.mu);
  // No cue reaches this slot until the subtitle renderer is built: nothing is ever to be shown,
  // so an overlay still on screen is cleared at once.
  if (!slot.showing) return std::nullopt;
  slot.showing = false;
  slot.last_request.reset();
  // Raising the generation makes subs_take_rendered refuse an older finished image: after a step
  // from 4 to 5, image 5 is no longer taken.
  ++slot.shown_generation;
  return SubtitleImage{};
}

std::optional<SubtitleImage> subs_take_rendered(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.finished || slot.finished->first <= slot.shown_generation) return std::nullopt;
  slot.shown_generation = slot.finished->first;
  slot.showing = !slot.finished->second.rgba.empty();
  auto image = std::move(slot.finished->second);
  slot.finished.reset();
  return image;
}

void subs_reset_render_slot(SubRenderSlot& slot) {
  std::lock_guard lock(slot.mu);
  slot.finished.reset();
  slot.last_request.reset();
}

void vp_request_repaint() {
  std::unique_lock lock(g_repaint_mu, std::try_to_lock);
  // The hook runs with the mutex held, so it must not call set_repaint_hook or this function. A
  // request that finds the mutex taken is dropped rather than made to wait.
  if (lock.owns_lock() && g_repaint) g_repaint();
}

void set_repaint_hook(std::function<void()> hook) {
  std::lock_guard lock(g_repaint_mu);
  g_repaint = std::move(hook);
}

}  // namespace velmora_anime::vplayer
