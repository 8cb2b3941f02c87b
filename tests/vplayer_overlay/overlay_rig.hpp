#pragma once
// The player page in a headless toolkit context, on the player's virtual clock: a view whose
// session has no threads, a window context with a counting waker, and a pointer that feeds the
// toolkit and the frame input alike, one frame at a time.

#include "platform/gui_shell.hpp"
#include "player_view/mini_player.hpp"
#include "player_view/overlay.hpp"
#include "player_view/player_view.hpp"
#include "support/counting_waker.hpp"
#include "support/ui_harness.hpp"
#include "vplayer/core/session.hpp"

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace overlay_test {

namespace vp = velmora_anime::vplayer;
namespace platform = velmora_anime::platform;

inline std::atomic<int64_t> g_now_ns{1'000'000'000};
inline vp::Instant rig_now() { return vp::Instant(std::chrono::nanoseconds(g_now_ns.load())); }

using velmora_anime::testing::CountingWaker;

// A view whose player has an open session without threads (opened, not buffering).
inline vp::VPlayer player_with_session(bool session) {
  vp::set_player_time_source(&rig_now);
  vp::VPlayer p = vp::vplayer_new();
  if (session) {
    p.session = vp::player_session_new("file:///test.mkv", p.shared);
    p.last_serial = std::numeric_limits<uint64_t>::max();  // as an open leaves it
    p.session->opened.store(true);
    p.session->buffering.store(false);
  }
  return p;
}

class OverlayRig {
 public:
  // The page covers w x h units of a 1400 x 880 screen (where the zoom is 1: points are units), or
  // of a screen of another size, whose zoom differs.
  explicit OverlayRig(float w = 1280, float h = 720, bool session = true, ImVec2 screen = {1400, 880})
      : ui_(screen.x, screen.y), waker_(std::make_shared<CountingWaker>()),
        ctx_(ImGui::GetCurrentContext(), nullptr, waker_), view_(player_with_session(session)), max_(w, h) {
    setenv("VP_HEADLESS", "1", 1);  // every foreground test answers yes
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }
  ~OverlayRig() {
    vp::vp_stop(view_.player, true);
    vp::set_player_time_source(nullptr);
  }

  vp::PlayerView& view() { return view_; }
  vp::PlayerSession& session() { return *view_.player.session; }
  platform::GuiContext& ctx() { return ctx_; }
  velmora_anime::testing::HeadlessUi& ui() { return ui_; }
  void set_area(ImVec2 min, ImVec2 max) {
    min_ = min;
    max_ = max;
  }
  // Draws the mini window's contents over the area instead of the overlay (clicks may act).
  void draw_mini_contents() { mini_contents_ = true; }

  // One frame of 1/60 s: the pointer's state goes to the toolkit and the frame input.
  void frame() {
    platform::FrameInput& in = ctx_.mutable_input();
    ImGuiIO& io = ImGui::GetIO();
    in.hover = pointer_ ? std::optional<std::pair<float, float>>({pointer_->x, pointer_->y}) : std::nullopt;
    io.MousePos = pointer_ ? *pointer_ : ImVec2(-FLT_MAX, -FLT_MAX);
    in.pointer_moved = moved_;
    in.buttons_held = 0;
    for (int b = 0; b < 3; ++b) {
      io.MouseDown[b] = down_[b];
      if (down_[b]) in.buttons_held |= uint8_t(1u << (kButtonOf[b] - 1));
    }
    in.buttons_pressed = std::exchange(pressed_, {});
    in.buttons_released = std::exchange(released_, {});
    in.wheel_y = std::exchange(wheel_, 0.0f);
    io.MouseWheel = in.wheel_y;
    in.dropped_files = std::exchange(dropped_, {});
    in.time = double(g_now_ns.load()) / 1e9;
    in.focused = true;
    moved_ = false;
    ui_.frame([&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("page", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
      if (mini_contents_) {
        vp::vp_mini_player_contents(ctx_, view_, min_, max_, true);
      } else {
        vp::vp_overlay(ctx_, view_, min_, max_);
      }
      ImGui::End();
    });
    g_now_ns += 16'666'667;
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }
  // Frames for `seconds` of the virtual clock.
  void run_for(double seconds) { frames(int(std::lround(seconds * 60.0))); }

  void move_to(float x, float y) {
    pointer_ = ImVec2(x, y);
    moved_ = true;
  }
  void leave() { pointer_.reset(); }
  // button: 0 primary, 1 secondary
  void press(int button) {
    down_[button] = true;
    pressed_.push_back(kButtonOf[button]);
  }
  void release(int button) {
    down_[button] = false;
    released_.push_back(kButtonOf[button]);
  }
  void click(int button = 0) {
    press(button);
    frame();
    release(button);
    frame();
  }
  void wheel(float dy) { wheel_ = dy; }
  void drop(std::vector<std::string> files) { dropped_ = std::move(files); }

  // Items of the last frame, by label.
  bool shown(std::string_view label) const { return ui_.find(label).has_value(); }
  bool shown_prefix(std::string_view prefix) const {
    for (const auto& it : ui_.items()) {
      if (it.label.starts_with(prefix)) return true;
    }
    return false;
  }
  std::string label_with_prefix(std::string_view prefix) const {
    for (const auto& it : ui_.items()) {
      if (it.label.starts_with(prefix)) return it.label;
    }
    return {};
  }

 private:
  static constexpr uint8_t kButtonOf[3] = {platform::kButtonPrimary, platform::kButtonSecondary,
                                           platform::kButtonMiddle};
  velmora_anime::testing::HeadlessUi ui_;
  std::shared_ptr<CountingWaker> waker_;
  platform::GuiContext ctx_;
  vp::PlayerView view_;
  ImVec2 min_{0, 0}, max_;
  bool mini_contents_ = false;
  std::optional<ImVec2> pointer_;
  bool moved_ = false;
  bool down_[3] = {false, false, false};
  std::vector<uint8_t> pressed_, released_;
  float wheel_ = 0;
  std::vector<std::string> dropped_;
};

}  // namespace overlay_test
