#pragma once
// A window waker for tests: counts the repaints asked of it and closes nothing.

#include "platform/gui_shell.hpp"

#include <atomic>
#include <chrono>

namespace velmora_anime::testing {

class CountingWaker final : public platform::GuiWaker {
 public:
  void request_repaint() override { ++repaints; }
  void request_repaint_after(std::chrono::milliseconds) override { ++repaints; }
  void close() override {}
  std::atomic<int> repaints{0};
};

}  // namespace velmora_anime::testing
