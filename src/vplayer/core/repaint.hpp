#pragma once
// The GUI wake-up that the player's threads, its renderer and its subtitle worker may ask for.

#include <functional>

namespace velmora_anime::vplayer {

// Any thread may ask the GUI for a repaint; never blocks (a busy hook is skipped).
void vp_request_repaint();
void set_repaint_hook(std::function<void()> hook);

}  // namespace velmora_anime::vplayer
