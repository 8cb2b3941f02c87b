#pragma once
// A player whose session has no threads, on a virtual clock: the tests put frames, stream facts
// and flags into the session by hand and call the player's operations as the GUI thread would.

#include "vplayer/vplayer.hpp"

#include <atomic>
#include <chrono>
#include <limits>

namespace vplayer_test {

namespace vp = velmora_anime::vplayer;

inline std::atomic<int64_t> g_bare_now_ns{1'000'000'000};
inline vp::Instant bare_now() { return vp::Instant(std::chrono::nanoseconds(g_bare_now_ns.load())); }

struct BarePlayer {
  BarePlayer() : installed(install()), p(vp::vplayer_new()) {
    p.session = vp::player_session_new("file:///test.mkv", p.shared);
    p.last_serial = std::numeric_limits<uint64_t>::max();  // as an open leaves it
    s().opened.store(true);
    s().buffering.store(false);
  }
  ~BarePlayer() {
    vp::vp_stop(p, true);
    vp::set_player_time_source(nullptr);
  }

  vp::PlayerSession& s() { return *p.session; }
  void advance(double seconds) { g_bare_now_ns += static_cast<int64_t>(seconds * 1e9); }

  std::shared_ptr<vp::VideoFrame> push_frame(double pts, uint64_t serial = 0) {
    auto f = std::make_shared<vp::VideoFrame>();
    f->pts = pts;
    f->serial = serial == 0 ? s().serial.load() : serial;
    f->sequence = s().next_frame_sequence.fetch_add(1);
    std::lock_guard lock(s().frames.mu);
    s().frames.frames.push_back(f);
    return f;
  }
  // The frame last handed to the renderer.
  std::shared_ptr<vp::VideoFrame> shown() {
    std::lock_guard lock(p.renderer->mu);
    return p.renderer->r.pending_frame;
  }
  template <class F>
  void info(F edit) {
    std::unique_lock lock(s().stream_info_mu);
    edit(s().stream_info);
  }

  bool installed;
  vp::VPlayer p;

 private:
  static bool install() {
    vp::set_player_time_source(&bare_now);
    return true;
  }
};

}  // namespace vplayer_test
