#pragma once
// What the X window manager (EWMH) offers the shell's windows, and the one request the shell makes
// of it: run a move or a resize that the pointer started. Without a manager (or on another system)
// nothing is offered; the shell then moves the window itself, by `dragged_window_rect`. GUI thread
// only.

#include "platform/frame_input.hpp"

struct SDL_Window;

namespace velmora_anime::platform {

// Whether a window manager runs on the window's X display: the root names a check window that
// names itself. Other systems count as managed.
bool has_window_manager(SDL_Window* window);

// Hands the window manager the move (both edges 0) or the resize by the given edges (-1 the left
// or top edge, +1 the right or bottom one, 0 that side stays) that the primary button, held now,
// started at (root_x, root_y) on the desktop. False when no manager offers it. On success the
// release of the button goes to the manager, and the window is sent one of its own, so that SDL's
// button state ends as the pointer's does; the caller drops that release.
bool wm_begin_move_resize(SDL_Window* window, int edge_x, int edge_y, int root_x, int root_y);

// The window's rectangle after the pointer moved by (dx, dy) from where a move (both edges 0) or
// a resize started with the window at `start`; a resize keeps at least the minimum size, the
// opposite edges in place.
Rect dragged_window_rect(const Rect& start, int edge_x, int edge_y, float dx, float dy, float min_width,
                         float min_height);

}  // namespace velmora_anime::platform
