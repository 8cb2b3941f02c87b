#pragma once
// Redrawing a window's frame by its live part alone. The frame is drawn into a kept picture and
// copied to the window, so that the window's back buffer (whose content is undefined after a
// swap) never holds the only copy. When a frame's draw data equals the last frame's in everything
// but what live draw callbacks (the video picture) paint, only those callbacks run over the kept
// picture, followed by whatever the interface draws on top of them clipped to their rectangle;
// the rest of the interface is not drawn again. GUI thread, the window's GL context current.

#include <array>
#include <cstdint>

struct ImDrawData;
struct ImDrawList;
struct ImDrawCmd;

namespace velmora_anime::platform {

using GuiDrawCallback = void (*)(const ImDrawList*, const ImDrawCmd*);
// What a live callback's output depends on besides its clip rectangle and its own changing input
// (for the video: the picture's rectangle and the renderer it draws).
using GuiLiveSignature = uint64_t (*)(const ImDrawCmd&);

// Marks draw callbacks of `callback` as live: they may run alone over the kept frame. A live
// callback must paint every pixel of its clip rectangle opaquely and nothing outside it.
void gui_register_live_callback(GuiDrawCallback callback, GuiLiveSignature signature);

// Something the interface draws from changed outside its draw data (a texture's pixels, or a
// texture name reused for another picture): the next frame is drawn whole.
void gui_frame_cache_invalidate();

// Clears to `clear` and draws `d` (the toolkit's draw data of this frame) into the current
// window, width x height pixels, redrawing only its live part when the rest did not change.
// Returns false (having drawn nothing) when the kept picture cannot be made, or would not pay
// because a live callback covers the whole window; the caller then draws the frame itself, from
// which the commands hidden under that callback have been dropped.
bool gui_render_frame(ImDrawData& d, int width, int height, const std::array<float, 4>& clear);

// Counters of the frames drawn whole and by their live part alone.
struct GuiFrameCacheStats {
  uint64_t whole = 0, live_only = 0;
};
GuiFrameCacheStats gui_frame_cache_stats();

}  // namespace velmora_anime::platform
