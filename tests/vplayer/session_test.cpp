#include "vplayer/audio/audio_output.hpp"
#include "vplayer/media.hpp"
#include "vplayer/pump.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/vplayer.hpp"
#include "vplayer/core/ffmpeg_libraries.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <deque>
#include <future>
#include <stdexcept>
#include <vector>

namespace velmora_anime::vplayer {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vplayer_test::load_system_ffmpeg(); }
};

PacketItem packet(int size, uint64_t serial = 1) {
  PacketPtr p(ff().av_packet_alloc());
  p->size = size;
  return PacketItem{PacketItem::Packet{std::move(p), serial}};
}

PacketItem params() {
  StreamParams sp;
  sp.params.reset(ff().avcodec_parameters_alloc());
  return PacketItem{PacketItem::Params{std::move(sp)}};
}

// A worker that fails ends alone, with a line in the log; the thread that spawned it goes on and
// joins it.
TEST(SessionThreads, AFailingWorkerEndsAlone) {
  test_support::LogCapture log(rt::log::Level::warn);
  std::thread t = vp_spawn_named_thread("vp-test", [] { throw std::runtime_error("broken input"); });
  t.join();
  EXPECT_EQ(log.count("vp-test ended by a failure: broken input"), 1u) << log.text();
}

// Out of memory is not one worker's failure: it ends the process, in a worker and in the frame
// pool alike.
TEST(SessionThreadsDeathTest, OutOfMemoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(vp_spawn_named_thread("vp-test", [] { throw std::bad_alloc(); }).join(), "vp-test: out of memory");
  vplayer_test::load_system_ffmpeg();
  EXPECT_DEATH(
      {
        // The pool's libraries are the ones loaded: their allocator is made to refuse everything.
        auto libs = ffmpeg_search(ffmpeg_candidate_folders());
        ASSERT_TRUE(libs.ok());
        using MaxAlloc = void (*)(size_t);
        MaxAlloc max_alloc = nullptr;
        for (void* h : libs->handles)
          if (h != nullptr && max_alloc == nullptr) max_alloc = reinterpret_cast<MaxAlloc>(::dlsym(h, "av_max_alloc"));
        ASSERT_NE(max_alloc, nullptr);
        max_alloc(1);
        FramePool pool;
        static_cast<void>(pool.get(AV_PIX_FMT_GRAY8, 8, 8));
      },
      "out of memory: a video frame");
}

TEST_F(SessionTest, PacketQueueAccounting) {
  PacketQueue q;
  std::atomic<bool> abort{false};
  std::atomic<uint64_t> gen{0};
  q.push(params(), kNaN);
  q.push(packet(100), 2.0);
  q.push(packet(-5), 1.0);    // a negative size counts as 0 bytes
  q.push(packet(10), kNaN);   // no time: max_pts unchanged
  auto st = q.stats();
  EXPECT_EQ(st.queued_bytes, 100u + 64 + 64 + 10 + 64);
  EXPECT_EQ(st.packet_count, 3u);
  EXPECT_DOUBLE_EQ(st.max_pts, 2.0);

  ASSERT_TRUE(q.pop(abort, gen, 0));  // the Params item
  ASSERT_TRUE(q.pop(abort, gen, 0));  // the 100-byte packet
  st = q.stats();
  EXPECT_EQ(st.queued_bytes, 64u + 10 + 64);
  EXPECT_DOUBLE_EQ(st.max_pts, 2.0);  // popping never lowers it

  q.push(params(), kNaN);
  q.push(PacketItem{PacketItem::Flush{2, 5.0}}, kNaN);
  q.clear();  // keeps only the Params item
  st = q.stats();
  EXPECT_EQ(st.queued_bytes, 0u);
  EXPECT_EQ(st.packet_count, 0u);
  EXPECT_TRUE(std::isnan(st.max_pts));
  ASSERT_EQ(q.size(), 1u);
  auto item = q.pop(abort, gen, 0);
  ASSERT_TRUE(item);
  EXPECT_TRUE(std::holds_alternative<PacketItem::Params>(item->v));

  q.push(packet(1), 0.5);
  abort = true;
  EXPECT_FALSE(q.pop(abort, gen, 0));
  abort = false;
  EXPECT_FALSE(q.pop(abort, gen, 7));  // another generation
  q.close();
  EXPECT_FALSE(q.pop(abort, gen, 0));  // closed, though a packet is still queued
}

std::shared_ptr<VideoFrame> frame_at(double pts, uint64_t serial) {
  auto f = std::make_shared<VideoFrame>();
  f->pts = pts;
  f->serial = serial;
  return f;
}

TEST_F(SessionTest, FramePushAndPump) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->frames.set_capacity(8);
  for (double t : {9.5, 9.6, 9.8, 9.9}) ASSERT_NE(frame_queue_push(*s, frame_at(t, 1), 1), FramePush::dropped);
  EXPECT_EQ(pump_late_frames(*s, 10.0), 2u);  // 9.5 and 9.6 are more than 0.3 s late
  EXPECT_EQ(s->frames.len(), 2u);
  EXPECT_EQ(s->frames_late_skipped.load(), 2u);

  s->frames.clear();
  frame_queue_push(*s, frame_at(1.0, 1), 1);
  EXPECT_EQ(pump_late_frames(*s, 50.0), 0u);  // the newest frame is never removed

  // A frame of an old serial is given up at once.
  s->serial = 2;
  EXPECT_EQ(frame_queue_push(*s, frame_at(2.0, 1), 1), FramePush::dropped);
}

// A queue the picture falls behind: the frames a later due frame has overtaken go, unless the
// player is paused, a seek waits for its first frame, or the serials differ.
TEST_F(SessionTest, OvertakenFramesLeaveTheQueue) {
  struct Case {
    const char* what;
    std::vector<double> queued;
    bool paused, seek_pending, old_front;
    size_t dropped;
  };
  const Case cases[] = {
      {"playing", {9.90, 9.95, 10.0, 10.05}, false, false, false, 2},
      {"second frame not yet due", {9.90, 10.05, 10.1}, false, false, false, 0},
      {"due within the slack", {9.90, 10.005}, false, false, false, 1},
      {"one frame", {9.0}, false, false, false, 0},
      {"paused", {9.90, 9.95, 10.0}, true, false, false, 0},
      {"seek pending", {9.90, 9.95, 10.0}, false, true, false, 0},
      {"front of an old serial", {9.90, 9.95, 10.0}, false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = player_session_new("x", PlayerPrefsDefault());
    s->serial = 2;
    s->clock.set(10.0, false, 1.0);
    s->paused = c.paused;
    s->seek_pending = c.seek_pending;
    for (size_t i = 0; i < c.queued.size(); ++i)
      s->frames.frames.push_back(frame_at(c.queued[i], i == 0 && c.old_front ? 1 : 2));
    std::deque<std::shared_ptr<VideoFrame>> dropped;
    EXPECT_EQ(frame_queue_drop_superseded(*s, s->clock.now(), dropped), c.dropped);
    EXPECT_EQ(dropped.size(), c.dropped);
    EXPECT_EQ(s->frames_late_skipped.load(), c.dropped);
    EXPECT_EQ(s->frames.frames.front()->pts, c.queued[c.dropped]);
  }
}

// The video thread's push into a full queue does not wait for the picture when the front frame is
// overtaken: decoding keeps the clock's pace however rarely the GUI takes a frame.
TEST_F(SessionTest, FullQueuePushMakesRoomFromOvertakenFrames) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->serial = 1;
  s->frames.set_capacity(3);
  s->clock.set(10.0, false, 1.0);
  for (double t : {9.90, 9.95, 10.10}) ASSERT_NE(frame_queue_push(*s, frame_at(t, 1), 1), FramePush::dropped);
  auto pushed = std::async(std::launch::async, [&] { return frame_queue_push(*s, frame_at(10.15, 1), 1); });
  const bool returned = pushed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) {
    s->serial = 2;  // releases the push so that the test ends
    s->frames.wake_all();
  }
  ASSERT_TRUE(returned);
  EXPECT_EQ(pushed.get(), FramePush::pushed);
  std::vector<double> left;
  for (const auto& f : s->frames.frames) left.push_back(f->pts);
  EXPECT_EQ(left, (std::vector<double>{9.95, 10.10, 10.15}));
  EXPECT_EQ(s->frames_late_skipped.load(), 1u);
}

TEST_F(SessionTest, FramePoolKeepsThree) {
  FramePool pool;
  std::vector<AVFrame*> frames;
  for (int i = 0; i < 4; ++i) {
    AVFrame* f = ff().av_frame_alloc();
    f->format = AV_PIX_FMT_GRAY8;
    f->width = 8;
    f->height = 8;
    ASSERT_GE(ff().av_frame_get_buffer(f, 32), 0);
    frames.push_back(f);
  }
  for (AVFrame* f : frames) pool.put(f);
  EXPECT_EQ(pool.size(), 3u);
  AVFrame* other = pool.get(AV_PIX_FMT_GRAY8, 16, 16);  // no match: passed frames are freed
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(other->buf[0], nullptr);
  ff().av_frame_free(&other);
}

// The buffering gate over the cases that decide it.
TEST_F(SessionTest, BufferingGate) {
  struct Case {
    const char* what;
    bool has_video, video_frame, has_audio, output, demux_ended;
    double speed;
    double ring_seconds;
    double ahead;
    bool done;
    bool clock_running_after;
  };
  const std::vector<Case> cases = {
      {"no audio: video ready and enough ahead", true, true, false, false, false, 1.0, 0, 0.1, true, true},
      {"no audio: no frame of the new serial yet", true, false, false, false, false, 1.0, 0, 0.1, false, false},
      {"no audio: too little ahead", true, true, false, false, false, 1.0, 0, 0.05, false, false},
      {"at the end the threshold no longer applies", true, true, false, false, true, 1.0, 0, 0, true, true},
      {"audio with a device: 0.06 s in the ring; the clock waits for the device", false, false, true, true,
       false, 1.0, 0.07, 0.1, true, false},
      {"audio with a device: 0.05 s is not enough", false, false, true, true, false, 1.0, 0.05, 0.1, false, false},
      {"stretching needs 0.22 s", false, false, true, true, false, 1.5, 0.2, 0.1, false, false},
      {"stretching with 0.23 s", false, false, true, true, false, 1.5, 0.23, 0.1, true, false},
      {"audio without a device runs on the video clock", false, false, true, false, false, 1.0, 0, 0.1, true,
       true},
  };
  for (const auto& c : cases) {
    auto shared = PlayerPrefsDefault();
    shared->speed = c.speed;
    auto s = player_session_new("x", shared);
    s->opened = true;
    s->has_video = c.has_video;
    s->has_audio = c.has_audio;
    s->audio_output_active = c.output;
    s->demux_ended = c.demux_ended;
    if (c.video_frame) s->last_video_serial = s->serial.load();
    {
      std::lock_guard lock(s->audio_ring.mu);
      s->audio_ring.sample_rate = 48000;
      s->audio_ring.channels = 2;
      s->audio_ring.frames = static_cast<uint64_t>(c.ring_seconds * 48000);
    }
    if (c.ahead > 0) {
      if (c.has_video) s->video_packets.push(packet(1), c.ahead);
      if (c.has_audio) s->audio_packets.push(packet(1), c.ahead);
    }
    session_check_buffering_done(*s);
    EXPECT_EQ(!s->buffering.load(), c.done) << c.what;
    EXPECT_EQ(s->clock.is_running(), c.clock_running_after) << c.what;
  }
}

// The last frame shown has ended at 10 s and nothing of the video follows it. That is a stall,
// with the clock stopped where the picture did, unless audio was demuxed well past that frame:
// then the medium has no picture there (its video ends before its audio), the sound plays on, and
// the input runs dry only where that audio ends.
TEST_F(SessionTest, VideoRanDryWhereTheDemuxedMediumEnds) {
  struct Case {
    const char* what;
    double audio_max;  // NaN: no audio stream
    double clock;
    bool frame_queued, video_packet, demux_ended;
    double stop;  // NaN: no buffering
  };
  const std::vector<Case> cases = {
      {"no audio: the video stalled", kNaN, 10.1, false, false, false, 10.0},
      {"audio demuxed up to the frame's end", 10.0, 10.1, false, false, false, 10.0},
      {"audio interleaved a little past the frame", 10.6, 10.1, false, false, false, 10.0},
      {"audio demuxed far past the frame plays on", 14.0, 10.1, false, false, false, kNaN},
      {"that audio has run out too", 14.0, 14.1, false, false, false, 14.0},
      {"a frame is queued", 10.0, 10.1, true, false, false, kNaN},
      {"a video packet waits for its decoder", 10.0, 10.1, false, true, false, kNaN},
      {"the input ended", 10.0, 10.1, false, false, true, kNaN},
      {"the frame has not had its time", kNaN, 9.9, false, false, false, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = player_session_new("x", PlayerPrefsDefault());
    s->opened = true;
    s->buffering = false;
    s->has_video = true;
    s->has_audio = !std::isnan(c.audio_max);
    s->demux_ended = c.demux_ended;
    s->video_packets.push(packet(1), 9.96);
    if (!c.video_packet) {
      std::atomic<bool> abort{false};
      std::atomic<uint64_t> gen{0};
      ASSERT_TRUE(s->video_packets.pop(abort, gen, 0));
    }
    if (s->has_audio) s->audio_packets.push(packet(1), c.audio_max);
    {
      std::lock_guard lock(s->frames.mu);
      s->frames.shown_serial = s->serial.load();
      s->frames.shown_end = 10.0;
    }
    s->frames.set_capacity(8);
    if (c.frame_queued) frame_queue_push(*s, frame_at(10.0, s->serial.load()), s->serial.load());
    s->clock.set(c.clock, true, 1.0);

    const bool buffers = !std::isnan(c.stop);
    EXPECT_EQ(pump_video_ran_dry(*s), buffers);
    EXPECT_EQ(s->buffering.load(), buffers);
    if (buffers) {
      EXPECT_FALSE(s->clock.is_running());
      EXPECT_DOUBLE_EQ(s->clock.now(), c.stop);
      EXPECT_DOUBLE_EQ(s->resume_threshold.load(), 0.75);
    }
  }
}

TEST_F(SessionTest, BufferedAhead) {
  auto s = player_session_new("x", PlayerPrefsDefault());
  EXPECT_EQ(session_buffered_ahead(*s), 0.0);  // neither stream counts
  s->has_video = true;
  EXPECT_EQ(session_buffered_ahead(*s), 0.0);  // nothing pushed since the last clear
  s->clock.set_pts(1.0);
  s->video_packets.push(packet(1), 4.0);
  s->has_audio = true;
  s->audio_packets.push(packet(1), 2.5);
  EXPECT_DOUBLE_EQ(session_buffered_ahead(*s), 1.5);  // the shorter side
  s->audio_ended = true;
  EXPECT_DOUBLE_EQ(session_buffered_ahead(*s), 3.0);
}

// Home then space while audio plays at 4.8 s: until the demuxer takes the seek, the samples of the
// old position still in the ring must neither end the buffering the seek began nor move the clock,
// and the pause holds the target, which the first frame after the seek shows.
TEST_F(SessionTest, SeekThenPauseBeforeTheDemuxerTakesTheSeekHoldsTheTarget) {
  constexpr uint32_t kRate = 48000;
  auto s = player_session_new("x", PlayerPrefsDefault());
  s->opened = true;
  s->has_audio = true;
  s->audio_output_active = true;
  s->buffering = false;
  s->audio_ring.set_format(kRate, 2);
  for (int i = 0; i < 5; ++i) {
    AudioChunk c;
    c.samples.assign(size_t(kRate / 10) * 2, 0.25f);
    c.pts = 4.8 + 0.1 * i;
    c.frame_duration = 1.0 / kRate;
    c.serial = s->serial.load();
    c.channels = 2;
    c.sample_rate = kRate;
    s->audio_ring.frames += kRate / 10;
    s->audio_ring.chunks.push_back(std::move(c));
  }
  s->audio_packets.push(packet(1), 7.0);
  AudioOutputState out(s, kRate, 2);
  std::vector<float> buf(1024 * 2);
  const Instant t0 = Instant(std::chrono::seconds(50));
  audio_render_callback(out, buf.data(), 1024, t0, std::chrono::milliseconds(20));
  ASSERT_NEAR(s->clock.value_at(t0 + std::chrono::milliseconds(20)), 4.8, 1e-6) << "playing at 4.8 s";

  session_request_seek(*s, 0.0);
  // The audio decoder pushes one more chunk of the old position, then the device asks for more.
  session_check_buffering_done(*s);
  EXPECT_TRUE(s->buffering.load());
  audio_render_callback(out, buf.data(), 1024, t0 + std::chrono::milliseconds(21), std::chrono::milliseconds(20));
  // The pause as the player's command makes it.
  s->paused = true;
  s->clock.freeze();
  EXPECT_DOUBLE_EQ(s->clock.now(), 0.0);
}

TEST_F(SessionTest, FrameSequencesOfSessionsDiffer) {
  auto a = player_session_new("a", PlayerPrefsDefault());
  auto b = player_session_new("b", PlayerPrefsDefault());
  EXPECT_EQ(b->next_frame_sequence.load() - a->next_frame_sequence.load(), uint64_t{1} << 32);
}

}  // namespace
}  // namespace velmora_anime::vplayer
