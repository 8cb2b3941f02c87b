#pragma once
// Facts about the native window, read once per frame, and the window geometry kept in the
// settings for the next start.

#include "platform/frame_input.hpp"
#include "records/config.hpp"

#include <optional>
#include <utility>

namespace velmora_anime::ui {

bool read_window_minimized(const platform::FrameInput& in);
std::optional<std::pair<float, float>> read_monitor_size(const platform::FrameInput& in);
// The window with its frame, when the window system told it.
std::optional<platform::Rect> read_outer_rect(const platform::FrameInput& in);
// Copies size, position and maximised state into the settings: nothing while minimised; only
// the maximised flag while maximised; a size only from 820 x 560 up; a position only when finite.
void record_window_geometry(const platform::WindowFacts& w, AppConfig& config);
// The mini-player window's default rectangle (x, y, w, h) on a monitor of the given size.
platform::Rect mini_player_default_rect(const std::optional<std::pair<float, float>>& monitor);

}  // namespace velmora_anime::ui
