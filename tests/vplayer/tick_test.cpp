// The per-frame tick on a session without threads and a virtual clock: which frame is handed to
// the renderer, the repaint delay, steps, seeks, the end, the A-B loop and the shader chains.
#include "vplayer/bare_player.hpp"

#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"
#include "vplayer/tick.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vplayer_test {
namespace {

double secs(std::optional<std::chrono::duration<double>> d) { return d ? d->count() : -1; }

TEST(Tick, FirstFrameAtOnceThenTheDueFrameSkippingOverdueOnes) {
  BarePlayer b;
  b.push_frame(10.0);
  b.push_frame(10.04);
  // The first frame of a serial is shown whatever the clock says.
  vp::vp_tick(b.p, 640, 360);
  ASSERT_TRUE(b.shown());
  EXPECT_EQ(b.shown()->pts, 10.0);

  b.s().clock.set(10.0, true, 1.0);
  auto delay = vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(b.shown()->pts, 10.0) << "10.04 is not due at 10.0";
  EXPECT_NEAR(secs(delay), 0.035, 1e-9);

  b.push_frame(10.08);
  b.push_frame(10.12);
  b.push_frame(10.5);
  b.advance(0.2);  // 10.04, 10.08 and 10.12 are all overdue
  vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(b.shown()->pts, 10.12);
  EXPECT_EQ(b.s().frames_late_skipped.load(), 2u);
  EXPECT_EQ(b.s().frames_presented.load(), 2u);
  EXPECT_EQ(b.s().frames.len(), 1u);
}

TEST(Tick, RepaintDelayFollowsSpeedWithinItsBounds) {
  EXPECT_NEAR(vp::repaint_delay(1.1, 1.0, 2.0).count(), 0.045, 1e-9);
  EXPECT_NEAR(vp::repaint_delay(1.1, 1.0, 0.25).count(), 0.25, 1e-9) << "0.395 s is capped";
  EXPECT_EQ(vp::repaint_delay(0.9, 1.0, 1.0).count(), 0.0) << "a late frame is due now";
  EXPECT_NEAR(vp::repaint_delay(1.1, 1.0, 0.0).count(), 0.25, 1e-9) << "speed counts as at least 0.1";
}

TEST(Tick, PausedShowsNothingUntilAStepWhichMovesTheClock) {
  BarePlayer b;
  b.s().has_video.store(true);
  b.push_frame(5.0);
  vp::vp_tick(b.p, 640, 360);
  // The renderer's warm-up keeps off a driver's blocking links while this is set.
  EXPECT_TRUE(b.p.renderer->r.playing);
  vp::set_pause(b.p, true);
  b.push_frame(5.04);
  b.push_frame(5.08);
  b.advance(1.0);
  EXPECT_FALSE(vp::vp_tick(b.p, 640, 360).has_value()) << "no repaint while paused";
  EXPECT_FALSE(b.p.renderer->r.playing);
  EXPECT_EQ(b.shown()->pts, 5.0);

  vp::vp_frame_step(b.p);
  EXPECT_TRUE(vp::vp_wants_repaint(b.p));
  vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(b.shown()->pts, 5.04);
  EXPECT_DOUBLE_EQ(b.s().clock.now(), 5.04);
  EXPECT_FALSE(b.s().clock.is_running());
  EXPECT_EQ(b.s().frames.len(), 1u) << "exactly one frame per step";
}

TEST(Tick, SeekShowsTheNewSerialsFirstFrameAndDiscardsTheOldOnes) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 600; });
  b.push_frame(1.0);
  vp::vp_tick(b.p, 640, 360);
  b.push_frame(1.04);
  b.push_frame(1.08);

  vp::vp_seek(b.p, 300);
  // The demuxer has not raised the serial yet: nothing is shown, the old frames wait.
  vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(b.shown()->pts, 1.0);
  EXPECT_TRUE(b.s().seek_pending.load());
  EXPECT_TRUE(vp::vp_wants_repaint(b.p));

  b.s().serial.fetch_add(1);
  auto fresh = b.push_frame(305.0);  // far from the clock, shown anyway
  vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(b.shown(), fresh);
  EXPECT_FALSE(b.s().seek_pending.load());
  EXPECT_EQ(b.s().frames.len(), 0u) << "the old serial's frames are dropped unseen";
  EXPECT_EQ(b.s().frames_presented.load(), 2u);
}

TEST(Tick, SurfaceOfNoSizeStillTakesTheFrame) {
  BarePlayer b;
  b.push_frame(0.0);
  vp::vp_tick(b.p, 0, -3);
  EXPECT_TRUE(b.shown());
  EXPECT_EQ(b.p.last_output_width, 0) << "no subtitle work for an empty surface";
  vp::vp_tick(b.p, 800, 450);
  EXPECT_EQ(b.p.last_output_width, 800);
}

TEST(Tick, EndClampsTheClockOnceAndHoldsUntilASeek) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 600; });
  b.s().demux_ended.store(true);
  b.s().clock.set(601, true, 1.0);
  EXPECT_TRUE(vp::vp_at_end(b.p));
  vp::vp_tick(b.p, 640, 360);
  EXPECT_TRUE(b.p.end_reached);
  EXPECT_DOUBLE_EQ(b.s().clock.now(), 600);
  EXPECT_FALSE(b.s().clock.is_running());
  b.s().clock.set_pts(599);
  vp::vp_tick(b.p, 640, 360);
  EXPECT_DOUBLE_EQ(b.s().clock.now(), 599) << "clamped once per end";
  EXPECT_TRUE(vp::vp_at_end(b.p));

  vp::vp_seek(b.p, 10);
  EXPECT_FALSE(b.p.end_reached);
  EXPECT_FALSE(vp::vp_at_end(b.p));
}

TEST(Tick, ABLoopSeeksBackOnlyWhilePlaying) {
  BarePlayer b;
  b.info([](vp::StreamInfo& i) { i.duration = 600; });
  b.p.ab_loop_start = 10.0;
  b.p.ab_loop_end = 12.0;
  b.s().paused.store(true);
  b.s().clock.set_pts(12.5);
  vp::vp_tick(b.p, 640, 360);
  EXPECT_FALSE(b.s().seek_pending.load()) << "no loop while paused";
  b.s().paused.store(false);
  vp::vp_tick(b.p, 640, 360);
  EXPECT_TRUE(b.s().seek_pending.load());
  EXPECT_DOUBLE_EQ(b.s().seek_target.load(), 10.0);
}

class RecordingChains : public vp::ChainBuilder {
 public:
  vp::ShaderChainPtr build(const std::string& mode, int32_t height) override {
    ++builds;
    // Names of this test only, so the process-wide warm-up list starts empty for them.
    // One pass: chains without passes are never queued for warming.
    return std::make_shared<vp::ShaderChain>(vp::ShaderChain{
        "mode " + mode, {"tick-test-" + mode + "-" + std::to_string(height)}, {vp::UserShaderPass{}}});
  }
  std::string label(const std::string& mode, int32_t) override { return mode == "off" ? "Off" : "mode " + mode; }
  std::atomic<int> builds = 0;
};

// Ticks until the chain asked for is installed (false if none comes within 20 s).
bool settle(BarePlayer& b, int32_t width = 640, int32_t height = 360) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    vp::vp_tick(b.p, width, height);
    if (!b.p.chain_pending) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The label of the chain the tick installed (the paint makes it the active one).
std::string active_label(BarePlayer& b) {
  std::lock_guard lock(b.p.renderer->mu);
  return b.p.renderer->r.chain ? b.p.renderer->r.chain->label : std::string();
}

TEST(Tick, ChainIsBuiltOnModeOrHeightChangeAndOtherPresetsWarmOnce) {
  BarePlayer b;
  auto chains = std::make_shared<RecordingChains>();
  b.p.chain_builder = chains;
  b.push_frame(0);  // once shown, an unchanged serial no longer calls for the check
  // Height unknown: the chain for "1" is installed, nothing is warmed, the check runs again.
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(chains->builds, 1);
  EXPECT_EQ(active_label(b), "mode 1");
  b.info([](vp::StreamInfo& i) { i.height = 1080; });
  ASSERT_TRUE(settle(b));
  {
    std::lock_guard lock(b.p.renderer->mu);
    EXPECT_EQ(b.p.renderer->r.chain->label, "mode 1");
    ASSERT_EQ(b.p.renderer->r.prewarm_queue.size(), 3u);
    EXPECT_EQ(b.p.renderer->r.prewarm_queue[0]->label, "mode 4");
    EXPECT_EQ(b.p.renderer->r.prewarm_queue[1]->label, "mode 3");
    EXPECT_EQ(b.p.renderer->r.prewarm_queue[2]->label, "mode 2");
  }
  const int after_first = chains->builds;
  vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(chains->builds, after_first) << "nothing changed: nothing rebuilt";

  vp::vp_set_anime4k_mode(b.p, "3");
  ASSERT_TRUE(settle(b));
  std::lock_guard lock(b.p.renderer->mu);
  EXPECT_EQ(b.p.renderer->r.chain->label, "mode 3");
  EXPECT_EQ(b.p.renderer->r.prewarm_queue.size(), 3u) << "4 and 2 were queued already";
}

// A builder that holds each build until the test lets it go, and notes the threads it ran on.
class HeldChains : public vp::ChainBuilder {
 public:
  vp::ShaderChainPtr build(const std::string& mode, int32_t height) override {
    std::unique_lock lock(mu);
    threads.push_back(std::this_thread::get_id());
    // Bounded, so that a tick which builds on its own thread fails instead of hanging.
    if (!released.wait_for(lock, std::chrono::seconds(5), [&] { return open; })) timed_out = true;
    return std::make_shared<vp::ShaderChain>(
        vp::ShaderChain{"held " + mode, {"tick-held-" + mode + "-" + std::to_string(height)}, {vp::UserShaderPass{}}});
  }
  std::string label(const std::string& mode, int32_t) override { return "held " + mode; }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    released.notify_all();
  }
  std::mutex mu;
  std::condition_variable released;
  bool open = false;
  bool timed_out = false;
  std::vector<std::thread::id> threads;
};

// Making a chain from the carried networks takes seconds on a slow machine: the tick never waits
// for it. The picture keeps its chain until the new one is made; then the GUI is woken, and the
// chain of the latest mode is installed, one made for a mode left meanwhile never.
TEST(Tick, ChainIsBuiltOffTheGuiThreadAndInstalledWhenMade) {
  BarePlayer b;
  auto chains = std::make_shared<HeldChains>();
  b.p.chain_builder = chains;
  std::atomic<int> wakes = 0;
  vp::set_repaint_hook([&wakes] { ++wakes; });
  b.push_frame(0);
  b.info([](vp::StreamInfo& i) { i.height = 720; });

  vp::vp_tick(b.p, 640, 360);
  vp::vp_set_anime4k_mode(b.p, "2");
  vp::vp_tick(b.p, 640, 360);
  vp::vp_tick(b.p, 640, 360);
  EXPECT_EQ(active_label(b), "") << "nothing is installed before it is made";
  EXPECT_TRUE(b.p.chain_pending);
  chains->release();
  EXPECT_TRUE(settle(b));
  vp::set_repaint_hook(nullptr);
  EXPECT_EQ(active_label(b), "held 2");
  EXPECT_GE(wakes.load(), 1) << "the GUI is woken for the chain it waits for";
  std::lock_guard lock(chains->mu);
  EXPECT_FALSE(chains->timed_out) << "a build waited on the tick's own thread";
  ASSERT_FALSE(chains->threads.empty());
  for (std::thread::id id : chains->threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A builder whose mode "2" cannot be made.
class FailingChains : public vp::ChainBuilder {
 public:
  vp::ShaderChainPtr build(const std::string& mode, int32_t height) override {
    if (mode == "2") throw std::runtime_error("no shader files");
    return std::make_shared<vp::ShaderChain>(
        vp::ShaderChain{"mode " + mode, {"tick-failing-" + mode + "-" + std::to_string(height)}, {vp::UserShaderPass{}}});
  }
  std::string label(const std::string& mode, int32_t) override { return "mode " + mode; }
};

// A chain that cannot be made ends its own build, logged: the process goes on, the picture keeps
// its chain, the other presets still warm, and the next mode is built.
TEST(Tick, AFailedChainBuildEndsAloneAndThePictureKeepsItsChain) {
  test_support::LogCapture log(rt::log::Level::warn);
  BarePlayer b;
  b.p.chain_builder = std::make_shared<FailingChains>();
  b.push_frame(0);
  b.info([](vp::StreamInfo& i) { i.height = 720; });
  ASSERT_TRUE(settle(b));
  {
    std::lock_guard lock(b.p.renderer->mu);
    EXPECT_EQ(b.p.renderer->r.chain->label, "mode 1");
    ASSERT_EQ(b.p.renderer->r.prewarm_queue.size(), 2u) << "4 and 3 warm; 2 failed";
  }
  vp::vp_set_anime4k_mode(b.p, "2");
  ASSERT_TRUE(settle(b)) << "the tick stops waiting for a failed build";
  EXPECT_EQ(active_label(b), "mode 1");
  EXPECT_EQ(log.count("shader chain build for mode 2 ended by a failure: no shader files"), 2u) << log.text();
  vp::vp_set_anime4k_mode(b.p, "3");
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(active_label(b), "mode 3");
}

// The player's own builder: Mode Max of a 720-line source runs the carried restore and upscale
// networks, in half precision, twice; Mode Max Lite the same without the second clamp.
TEST(Tick, ModeMaxOfA720LineSourceRunsTheSixFileList) {
  BarePlayer b;
  b.push_frame(0);
  b.info([](vp::StreamInfo& i) { i.height = 720; });
  auto installed = [&b](const std::string& mode) {
    vp::vp_set_anime4k_mode(b.p, mode);
    EXPECT_TRUE(settle(b, 1280, 720));
    std::lock_guard lock(b.p.renderer->mu);
    return b.p.renderer->r.chain;
  };
  std::vector<std::string> files = {"Anime4K_Clamp_Highlights.glsl",      "Velmora_UL_Restore_FP16_CS.glsl",
                                    "Velmora_UL_Upscale_SS_FP16_CS.glsl", "Velmora_UL_Restore_FP16_CS.glsl",
                                    "Anime4K_Clamp_Highlights.glsl",      "Velmora_UL_Upscale_SS_FP16_CS.glsl"};
  test_support::LogCapture log(rt::log::Level::info);
  const vp::ShaderChainPtr max = installed("2");
  ASSERT_TRUE(max);
  EXPECT_TRUE(log.contains("shaders: Anime4K 2 \xC2\xB7 Mode Max (42 passes)")) << log.text();
  EXPECT_EQ(max->label, "Anime4K 2 \xC2\xB7 Mode Max");
  EXPECT_EQ(max->source_names, files);
  EXPECT_EQ(max->passes.size(), 42u);
  files.erase(files.begin() + 4);
  const vp::ShaderChainPtr lite = installed("3");
  ASSERT_TRUE(lite);
  EXPECT_EQ(lite->label, "Anime4K 3 \xC2\xB7 Mode Max Lite");
  EXPECT_EQ(lite->source_names, files);
}

TEST(Tick, RepaintWantedForANewSerialOrBufferingButNotWhileHibernatedNorWithoutASession) {
  BarePlayer b;
  EXPECT_TRUE(vp::vp_wants_repaint(b.p)) << "nothing of this session shown yet";
  b.push_frame(0);
  vp::vp_tick(b.p, 640, 360);
  EXPECT_FALSE(vp::vp_wants_repaint(b.p));
  b.s().buffering.store(true);
  EXPECT_TRUE(vp::vp_wants_repaint(b.p));
  b.s().hibernated.store(true);
  EXPECT_FALSE(vp::vp_wants_repaint(b.p));
  b.s().hibernated.store(false);

  vp::VPlayer idle = vp::vplayer_new();
  EXPECT_FALSE(vp::vp_wants_repaint(idle));
  EXPECT_FALSE(vp::vp_tick(idle, 640, 360).has_value());
  EXPECT_FALSE(vp::vp_at_end(idle));
  // A step without a session does nothing, and one left from a stopped session asks no repaint.
  vp::vp_frame_step(idle);
  EXPECT_FALSE(idle.step_requested);
  EXPECT_FALSE(vp::vp_wants_repaint(idle));
  vp::vp_frame_step(b.p);
  vp::vp_stop(b.p, true);
  EXPECT_FALSE(vp::vp_wants_repaint(b.p));
}

}  // namespace
}  // namespace vplayer_test
