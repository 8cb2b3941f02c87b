#pragma once
// The mini player: a small borderless, always-on-top window of its own that plays the video while
// the main window shows a placeholder. The application calls `vp_mini_player_window` once per
// main frame; the window's own frames draw the contents. The window never calls into the main
// window: it asks for mode changes through `mini_request` and reports its rectangle in
// `mini_rect_live`. Dragging the video moves the window and pressing a handle resizes it, as the
// window system moves and resizes windows (the shell stands in where no window manager does).

#include "platform/frame_input.hpp"
#include "player_view/player_view.hpp"

#include <imgui.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora_anime::platform {
class GuiContext;
}

namespace velmora_anime::vplayer {

inline constexpr const char* kMiniWindowTitle = "Velmora Mini Player";
inline constexpr float kMiniMinWidth = 240;
inline constexpr float kMiniMinHeight = 135;

// Frames drawn by the mini window since the process started.
extern std::atomic<uint64_t> g_mini_window_frames;

// Applies a pending mini request, closes a mini mode whose session ended, and shows the window
// while mini mode is on. Takes the view's lock for the whole call.
void vp_mini_player_window(platform::GuiContext& ctx, const std::shared_ptr<LockedView>& view);

// The label of the top row: "{title} · {episode}", or the title alone.
std::string vp_mini_title(const std::string& title, const std::string& episode_label);

// One resize handle: its area and the edges it moves (-1 left/top, +1 right/bottom, 0 none).
struct MiniResizeHandle {
  ImVec2 min, max;
  int dx = 0, dy = 0;
  ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
};
// The eight handles of a window area: top, bottom, left, right edges, then the corners
// top-left, top-right, bottom-left, bottom-right.
std::array<MiniResizeHandle, 8> vp_mini_resize_handles(ImVec2 min, ImVec2 max);

// The whole contents over `min`..`max` of the mini window; `clicks_act` is the click focus rule's
// answer for this frame.
void vp_mini_player_contents(platform::GuiContext& ctx, PlayerView& view, ImVec2 min, ImVec2 max, bool clicks_act);
void vp_mini_top_row(platform::GuiContext& ctx, PlayerView& view, ImVec2 min, ImVec2 max);
void vp_mini_center_buttons(PlayerView& view, ImVec2 min, ImVec2 max, bool clicks_act);

}  // namespace velmora_anime::vplayer
