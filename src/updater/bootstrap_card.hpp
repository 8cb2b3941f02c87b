#pragma once
// The small centred card the main window shows while the bootstrap flow runs: product name,
// version, one status line and a progress bar, or after a failure its message with "Retry" and
// "Continue Anyway". GUI thread only; it draws a copy of the status taken at the frame's start.

#include "updater/bootstrap.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velmora_anime {

// What the card's two buttons do.
struct BootstrapActions {
  std::function<void()> retry;            // Checking, then a new worker
  std::function<void()> continue_anyway;  // Launching
};
BootstrapActions bootstrap_actions(std::shared_ptr<SharedBootstrap> shared, Repaint repaint);

// The status line of each state (sizes in MB with one decimal).
std::string bootstrap_status_line(const BootstrapStatus& status);
// The filled share of the bar; none while Checking (a sweeping segment) and when Failed (no bar).
std::optional<float> bootstrap_bar_fraction(const BootstrapStatus& status);
// The sweeping segment of the Checking bar at time `t` seconds, clamped to [left, left + width].
std::pair<float, float> checking_segment(float left, float width, double t);

// The whole window: a dark panel with the card in its centre. Asks for a repaint in 33 ms unless
// the status is Failed.
void draw_bootstrap_card(const BootstrapStatus& status, const BootstrapActions& actions);

}  // namespace velmora_anime
