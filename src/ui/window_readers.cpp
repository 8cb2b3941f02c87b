/*
 * Reads window facts out of the frame input, copies the geometry worth keeping into the settings,
 * and places the mini-player window.
 */
#include "ui/window_readers.hpp"

#include <cmath>

namespace velmora_anime::ui {

bool read_window_minimized(const platform::FrameInput& in) { return in.window.minimized.value_or(false); }
std::optional<std::pair<float, float>> read_monitor_size(const platform::FrameInput& in) { return in.window.monitor_size; }
std::optional<platform::Rect> read_outer_rect(const platform::FrameInput& in) { return in.window.outer; }

void record_window_geometry(const platform::WindowFacts& w, AppConfig& config) {
  if (w.minimized.value_or(false)) return;
  config.window_maximized = w.maximized.value_or(false);
  // Returning here keeps the last unmaximised size and position in the settings.
  if (config.window_maximized) return;
  if (w.inner && w.inner->w >= 820.0f && w.inner->h >= 560.0f) config.window_size = std::array<float, 2>{w.inner->w, w.inner->h};
  if (w.outer && std::isfinite(w.outer->x) && std::isfinite(w.outer->y)) config.window_pos = std::array<float, 2>{w.outer->x, w.outer->y};
}

platform::Rect mini_player_default_rect(const std::optional<std::pair<float, float>>& monitor) {
  // An unknown monitor is treated as 1920 x 1080: 1920 - 508 = 1412 and 1080 - 346 = 734, which
  // leaves 28 to the right and 76 below.
  if (!monitor) return {1412, 734, 480, 270};
  return {monitor->first - 508, monitor->second - 346, 480, 270};
}

}  // namespace velmora_anime::ui
