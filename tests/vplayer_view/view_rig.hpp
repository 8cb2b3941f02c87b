#pragma once
// A player view whose facade has a session without threads (or none), on the virtual clock of
// the player's unit tests, and a GUI context without a window whose repaint requests are counted.

#include "platform/gui_shell.hpp"
#include "player_view/player_view.hpp"
#include "support/counting_waker.hpp"
#include "vplayer/bare_player.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace vplayer_view_test {

namespace vp = velmora_anime::vplayer;
namespace platform = velmora_anime::platform;

using velmora_anime::testing::CountingWaker;

struct ViewRig {
  explicit ViewRig(bool with_session = true) {
    vp::set_player_time_source(&vplayer_test::bare_now);
    locked = vp::vp_view_new();
    if (with_session) {
      v().player.session = vp::player_session_new("file:///test.mkv", v().player.shared);
      s().opened.store(true);
      s().has_video.store(true);
    }
    v().ctx = waker;
  }
  ~ViewRig() {
    vp::vp_stop(v().player, true);
    vp::set_player_time_source(nullptr);
  }

  vp::PlayerView& v() { return locked->view; }
  vp::PlayerSession& s() { return *v().player.session; }
  void advance(double seconds) { vplayer_test::g_bare_now_ns += static_cast<int64_t>(seconds * 1e9); }
  // The queued actions in their debug form; the queue is emptied.
  std::vector<std::string> take_actions() {
    std::vector<std::string> out;
    for (const auto& a : v().actions) out.push_back(vp::debug_string(a));
    v().actions.clear();
    return out;
  }

  std::shared_ptr<CountingWaker> waker = std::make_shared<CountingWaker>();
  platform::GuiContext ctx{nullptr, nullptr, waker};
  std::shared_ptr<vp::LockedView> locked;
};

}  // namespace vplayer_view_test
