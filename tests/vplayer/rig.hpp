#pragma once
// A headless player for the interop tests: the facade with a virtual audio device that runs in
// virtual time, and the readings the tests take from it.

#include "vplayer/media.hpp"
#include "vplayer/virtual_audio.hpp"
#include "vplayer/vplayer.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

namespace vplayer_test {

using namespace std::chrono_literals;
namespace vp = velmora_anime::vplayer;

inline std::vector<VirtualDeviceSpec> stereo_speakers() {
  return {{"Speakers", {2, 48000, SampleFormat::f32}}};
}

class PlayerRig {
 public:
  explicit PlayerRig(std::vector<VirtualDeviceSpec> devices = stereo_speakers(), std::string default_device = "Speakers",
                     VirtualAudioLayer::Pacing pacing = VirtualAudioLayer::Pacing::virtual_time)
      : layer(std::make_shared<VirtualAudioLayer>(std::move(devices), std::move(default_device), pacing)),
        player(vp::vplayer_new()) {
    load_system_ffmpeg();
    // The device takes the next buffer once enough is decoded, or when the audio is over. Not while
    // the player buffers: a device in virtual time would otherwise record silence as fast as it
    // can take buffers, and the length of that silence would measure only how busy the machine was.
    layer->set_gate([this] {
      auto* s = session_.load();
      if (s == nullptr) return true;
      if (s->audio_ended.load() || s->stopped.load()) return true;
      if (s->buffering.load()) return false;
      std::lock_guard lock(s->audio_ring.mu);
      return s->audio_ring.sample_rate != 0 && s->audio_ring.frames >= s->audio_ring.sample_rate * 0.15;
    });
    layer->set_after_callback([this](vp::Instant now) {
      auto* s = session_.load();
      if (s == nullptr || !s->clock.is_running()) return;
      std::lock_guard lock(mu_);
      clock_samples_.emplace_back(now, s->clock.now_at(now));
    });
    velmora_anime::platform::set_audio_layer(layer);
  }

  ~PlayerRig() {
    session_.store(nullptr);
    vp::vp_stop(player, true);
    // The stop helper joins the six threads and then drops the session: the next test starts clean.
    // Every session this rig opened, not only the last: one that a reopen replaced stops on its own
    // and its audio thread may still be opening a device stream on the layer.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return std::ranges::all_of(opened_, [](const auto& s) { return s.expired(); }); }, 20s,
        "the sessions' threads to end"));
    // Also through the layer's lock, which orders the streams' last steps before the layer goes.
    EXPECT_TRUE(test_support::wait_until([&] { return layer->open_streams() == 0; }, 20s,
                                         "the device streams to close"));
    velmora_anime::platform::set_audio_layer(nullptr);
  }

  void open(const std::string& source, double start = 0, bool paused = false) {
    session_.store(nullptr);
    auto r = vp::vp_open(player, source, start, "test", std::nullopt, paused);
    ASSERT_TRUE(r) << r.error().message;
    opened_.push_back(player.session);
    session_.store(player.session.get());
  }

  vp::PlayerSession& s() { return *player.session; }

  // Waits for `done`; fails the test with `what` when it does not come.
  void wait(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::string& what) {
    ASSERT_TRUE(test_support::wait_until(done, limit, what));
  }

  bool at_end() {
    auto& x = s();
    return x.audio_ended.load() && x.demux_ended.load() && x.audio_ring.level() < 0.01;
  }

  // The clock's readings after each device callback, while it ran.
  std::vector<std::pair<vp::Instant, double>> clock_samples() {
    std::lock_guard lock(mu_);
    return clock_samples_;
  }

  std::shared_ptr<VirtualAudioLayer> layer;
  vp::VPlayer player;

 private:
  std::atomic<vp::PlayerSession*> session_{nullptr};
  std::vector<std::weak_ptr<vp::PlayerSession>> opened_;
  std::mutex mu_;
  std::vector<std::pair<vp::Instant, double>> clock_samples_;
};

// The strongest frequency between `lo` and `hi` Hz in channel 0 of an interleaved recording.
inline double peak_frequency(const Recording& r, size_t first_frame, size_t frames, double lo, double hi) {
  double best_f = 0, best_p = -1;
  for (double f = lo; f <= hi; f += 1) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * f / r.sample_rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < frames; ++i) {
      double s0 = r.samples[(first_frame + i) * r.channels] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (p > best_p) {
      best_p = p;
      best_f = f;
    }
  }
  return best_f;
}

// The first frame of the recording that is not silent (in any channel) and how many frames follow
// up to the last such frame.
inline std::pair<size_t, size_t> audible_span(const Recording& r) {
  const size_t frames = r.samples.size() / r.channels;
  size_t first = frames, last = 0;
  for (size_t i = 0; i < frames; ++i) {
    float peak = 0;
    for (uint32_t c = 0; c < r.channels; ++c) peak = std::max(peak, std::abs(r.samples[i * r.channels + c]));
    if (peak > 1e-4f) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first >= frames ? std::pair<size_t, size_t>{0, 0} : std::pair<size_t, size_t>{first, last + 1 - first};
}

// Silence inside the audible span, in runs of at least `min_run` frames: what the device played
// while the player buffered. In virtual time its length tells only how long that took in real time.
inline size_t silent_gaps(const Recording& r, size_t first, size_t frames, size_t min_run = 480) {
  size_t total = 0, run = 0;
  for (size_t i = first; i < first + frames; ++i) {
    float peak = 0;
    for (uint32_t c = 0; c < r.channels; ++c) peak = std::max(peak, std::abs(r.samples[i * r.channels + c]));
    if (peak > 1e-4f) {
      if (run >= min_run) total += run;
      run = 0;
    } else {
      ++run;
    }
  }
  return total;
}

}  // namespace vplayer_test
