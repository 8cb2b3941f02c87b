// Producer/consumer tests of the session's hand-over containers, run with real threads (and
// under ThreadSanitizer by scripts/tsan.sh).
#include "vplayer/audio/audio_decode.hpp"
#include "vplayer/audio/audio_output.hpp"
#include "vplayer/media.hpp"
#include "vplayer/pump.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/vplayer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace velmora_anime::vplayer {
namespace {

using namespace std::chrono_literals;

class Concurrency : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the tests call FFmpeg through ff(),
  // av_packet_alloc for one.
  static void SetUpTestSuite() { vplayer_test::load_system_ffmpeg(); }
};

TEST_F(Concurrency, PacketsArriveInOrderAcrossThreads) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  constexpr int kPackets = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kPackets; ++i) {
      PacketPtr p(ff().av_packet_alloc());
      p->pts = i;
      s->video_packets.push(PacketItem{PacketItem::Packet{std::move(p), 1}}, i * 0.01);
      // True for i = 0, 64, ... 1984, so the producer pauses 32 times and the consumer gets to run
      // both behind it and level with it.
      if (i % 64 == 0) {
        // The demuxer's read-ahead wait: a short wait for room.
        s->video_packets.wait_for_change(1ms, [] { return false; });
      }
    }
  });
  std::vector<int64_t> seen;
  // The producer sends no end marker, so the consumer stops by count.
  while (seen.size() < kPackets) {
    auto item = s->video_packets.pop(s->hibernated, s->open_generation, 0);
    ASSERT_TRUE(item);
    // The item is a variant; std::get throws if anything but a Packet comes out, and only Packets
    // were pushed.
    seen.push_back(std::get<PacketItem::Packet>(item->v).packet->pts);
  }
  producer.join();
  // Packet i was stamped with pts i, so this equality rules out loss, duplication and reordering
  // at once.
  for (int i = 0; i < kPackets; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(s->video_packets.stats().packet_count, 0u);
}

TEST_F(Concurrency, FrameQueueBlocksTheProducerUntilFramesAreRemoved) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->frames.set_capacity(3);
  constexpr int kFrames = 300;
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto f = std::make_shared<VideoFrame>();
      f->pts = i * 0.04;
      f->serial = 1;
      // An ASSERT returns from the enclosing function only, here the lambda, so a dropped frame
      // ends the producer early rather than the test.
      ASSERT_NE(frame_queue_push(*s, std::move(f), 1), FramePush::dropped);
      pushed.fetch_add(1);
    }
  });
  // The consumer takes frames as the tick would: under the queue's lock, then wakes the producer.
  double last = -1;
  int taken = 0;
  while (taken < kFrames) {
    std::shared_ptr<VideoFrame> f;
    {
      std::lock_guard lock(s->frames.mu);
      // Checked under the queue's lock, so the size cannot change between the check and the
      // removal below. With 300 frames against a capacity of 3, the producer has to wait for room
      // unless the consumer keeps pace.
      ASSERT_LE(s->frames.frames.size(), 3u);
      if (!s->frames.frames.empty()) {
        f = std::move(s->frames.frames.front());
        s->frames.frames.pop_front();
      }
    }
    // The lock is already released here, so the producer can fill the empty queue while this
    // thread yields.
    if (!f) {
      std::this_thread::yield();
      continue;
    }
    s->frames.wake_all();
    // Times run 0, 0.04, ... 11.96. Starting from -1 lets the first frame's 0 pass, and the strict
    // comparison catches a repeated frame as well as a swapped one.
    ASSERT_GT(f->pts, last);
    last = f->pts;
    ++taken;
  }
  producer.join();
}

TEST_F(Concurrency, SerialChangeReleasesABlockedFramePush) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->frames.set_capacity(3);
  // These three fill the queue, so the next push with serial 1 finds no room.
  for (int i = 0; i < 3; ++i) frame_queue_push(*s, std::make_shared<VideoFrame>(), 1);
  auto blocked = std::async(std::launch::async, [&] { return frame_queue_push(*s, std::make_shared<VideoFrame>(), 1); });
  // The serial must change before the queue is emptied. The other way round, the pusher could wake
  // to free room with serial 1 still current and queue a frame from before the seek. The result is
  // the same if the push only starts after this line: its serial is already old.
  s->serial = 2;
  s->frames.clear();  // the seek empties the queue and wakes the producer
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "push did not return after the serial changed";
  EXPECT_EQ(blocked.get(), FramePush::dropped);
}

// The audio decoder's push against the device callback's drain: every sample arrives, in order,
// and the ring never holds much more than its 0.6 s.
TEST_F(Concurrency, AudioRingFeedsTheCallback) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->opened = true;
  s->has_audio = true;
  s->buffering = false;
  s->audio_ring.set_format(48000, 1);
  // 300 chunks of 480 frames are 144000 samples, 3 s at 48 kHz, or five times what the ring should
  // hold, so the decoder depends on the callback making room. Sample values up to 144000 stay
  // below 2^24, where a float still holds every integer exactly.
  constexpr int kChunks = 300, kChunkFrames = 480;
  std::atomic<bool> done{false};
  std::thread decoder([&] {
    for (int c = 0; c < kChunks; ++c) {
      AudioChunk chunk;
      // Sample n carries n + 1, so silence (0) is never mistaken for audio.
      for (int i = 0; i < kChunkFrames; ++i) chunk.samples.push_back(static_cast<float>(c * kChunkFrames + i + 1));
      chunk.pts = c * kChunkFrames / 48000.0;
      chunk.frame_duration = 1 / 48000.0;
      chunk.serial = 1;
      chunk.channels = 1;
      chunk.sample_rate = 48000;
      ASSERT_TRUE(audio_ring_push(*s, std::move(chunk)));
    }
    done = true;
  });
  AudioOutputState st(s, 48000, 1);
  std::vector<float> heard;
  // 256 does not divide the chunk size of 480, so reads straddle chunk borders. Nor does it divide
  // the total: 144000 samples are 562 full buffers and 128 samples over, so the last buffer can
  // come up short even when the decoder never fell behind.
  std::vector<float> buf(256);
  size_t max_queued = 0;
  while (heard.size() < static_cast<size_t>(kChunks * kChunkFrames)) {
    {
      std::lock_guard lock(s->audio_ring.mu);
      max_queued = std::max<size_t>(max_queued, s->audio_ring.frames);
    }
    // Only this thread runs the callback, so a changed count afterwards means that this very call
    // ran out of samples.
    const uint64_t underruns = s->audio_underruns.load();
    audio_render_callback(st, buf.data(), buf.size(), vp_now(), 20ms);
    if (s->audio_underruns.load() != underruns) {
      // Starved (the decoder is behind): keep what was played and resume as the gate would.
      s->buffering = false;
      for (float v : buf) {
        if (v != 0.0f) heard.push_back(v);
      }
      continue;
    }
    heard.insert(heard.end(), buf.begin(), buf.end());
  }
  decoder.join();
  for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<float>(i + 1)) << "at " << i;
  // A push waits for the level to drop and then adds its whole chunk, hence one chunk of
  // allowance: 28800 + 480 = 29280 frames.
  EXPECT_LE(max_queued, static_cast<size_t>(0.6 * 48000) + kChunkFrames);
}

TEST_F(Concurrency, StopReleasesEveryWaiter) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->audio_ring.set_format(48000, 1);
  s->frames.set_capacity(3);
  for (int i = 0; i < 3; ++i) frame_queue_push(*s, std::make_shared<VideoFrame>(), 1);
  {
    AudioChunk big;
    // One second of samples. The empty ring takes the chunk whole although it exceeds the limit,
    // which leaves any later push waiting.
    big.samples.assign(48000, 0.0f);
    big.serial = 1;
    big.channels = 1;
    big.sample_rate = 48000;
    audio_ring_push(*s, std::move(big));  // the ring is now over its 0.6 s
  }
  auto h = player_session_new("y", PlayerPrefsDefault());
  // Hibernation gets a session of its own, so that the waiters on the first one block on their
  // queues and not on this flag.
  h->hibernated = true;
  std::vector<std::future<void>> waiters;
  // Nothing was pushed to the audio queue, so only the stop can end this pop, and it then returns
  // no item.
  waiters.push_back(std::async(std::launch::async, [&] { EXPECT_FALSE(s->audio_packets.pop(s->paused, s->open_generation, 0)); }));
  waiters.push_back(std::async(std::launch::async, [&] {
    EXPECT_EQ(frame_queue_push(*s, std::make_shared<VideoFrame>(), 1), FramePush::dropped);
  }));
  waiters.push_back(std::async(std::launch::async, [&] {
    AudioChunk c;
    c.samples.assign(10, 0.0f);
    c.serial = 1;
    c.channels = 1;
    c.sample_rate = 48000;
    EXPECT_FALSE(audio_ring_push(*s, std::move(c)));
  }));
  waiters.push_back(std::async(std::launch::async, [&] { EXPECT_FALSE(session_wait_while_hibernated(*h).first); }));
  waiters.push_back(std::async(std::launch::async, [&] { vp_pump_thread(s); }));
  std::this_thread::sleep_for(20ms);  // let them block (a missed wait only makes the test weaker)
  session_stop(*s);
  session_stop(*h);
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a waiter stayed blocked after the stop";
  }
  // Each waiter must take itself off the count on its way out, also when a stop ends the wait.
  EXPECT_EQ(h->hibernation_waiters.load(), 0u);
}

}  // namespace
}  // namespace velmora_anime::vplayer
