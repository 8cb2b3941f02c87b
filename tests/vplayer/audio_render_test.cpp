#include "vplayer/audio/audio_output.hpp"
#include "vplayer/vplayer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velmora_anime::vplayer {
namespace {

constexpr uint32_t kRate = 48000;

// A session that plays (opened, audio selected, not buffering) with `seconds` of a stereo sine in
// its ring, queued as 0.1 s chunks.
std::shared_ptr<PlayerSession> playing_session(double speed, double seconds, double freq) {
  auto shared = PlayerPrefsDefault();
  shared->speed = speed;
  auto s = player_session_new("x", shared);
  s->opened = true;
  s->has_audio = true;
  s->audio_output_active = true;
  s->buffering = false;
  s->audio_ring.set_format(kRate, 2);
  const auto total = static_cast<size_t>(seconds * kRate);
  for (size_t start = 0; start < total; start += kRate / 10) {
    AudioChunk c;
    size_t n = std::min<size_t>(kRate / 10, total - start);
    for (size_t i = 0; i < n; ++i) {
      float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(start + i) / kRate));
      c.samples.push_back(v);
      c.samples.push_back(v);
    }
    c.pts = static_cast<double>(start) / kRate;
    c.frame_duration = 1.0 / kRate;
    c.serial = 1;
    c.channels = 2;
    c.sample_rate = kRate;
    s->audio_ring.frames += n;
    s->audio_ring.chunks.push_back(std::move(c));
  }
  return s;
}

// Renders buffers until the ring runs dry; the frames played.
std::vector<float> render_all(AudioOutputState& st, PlayerSession& s) {
  std::vector<float> out;
  std::vector<float> buf(1024 * 2);
  Instant now = Instant(std::chrono::seconds(100));
  while (s.audio_underruns.load() == 0) {
    const uint64_t before = s.audio_underruns.load();
    audio_render_callback(st, buf.data(), 1024, now, std::chrono::milliseconds(20));
    if (s.audio_underruns.load() != before) {
      // The short buffer: keep what was played before the silence.
      size_t last = buf.size();
      while (last > 0 && buf[last - 1] == 0.0f) --last;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(last));
      break;
    }
    out.insert(out.end(), buf.begin(), buf.end());
    now += std::chrono::microseconds(1'000'000 * 1024 / kRate);
  }
  return out;
}

double goertzel_power(const std::vector<float>& stereo, size_t first_frame, size_t frames, double freq) {
  const double w = 2 * std::numbers::pi * freq / kRate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < frames; ++i) {
    double s0 = stereo[(first_frame + i) * 2] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

TEST(TimeStretch, SineAtOneAndAHalfKeepsPitchAndLastsTwoThirds) {
  auto s = playing_session(1.5, 3.0, 440.0);
  AudioOutputState st(s, kRate, 2);
  auto out = render_all(st, *s);
  const double seconds = static_cast<double>(out.size() / 2) / kRate;
  // The stretcher keeps back what it needs to search beyond the last segment (about 70 ms of input).
  EXPECT_NEAR(seconds, 2.0, 0.06);

  // The spectral peak of the middle second stays at 440 Hz (a plain speed-up would put it at 660).
  double best_f = 0, best_p = -1;
  for (double f = 400; f <= 700; f += 1) {
    double p = goertzel_power(out, kRate / 2, kRate, f);
    if (p > best_p) {
      best_p = p;
      best_f = f;
    }
  }
  EXPECT_NEAR(best_f, 440.0, 1.0);

  // While it plays, the clock runs at the stretch rate from the audio's time.
  auto p = playing_session(1.5, 1.0, 440.0);
  AudioOutputState pst(p, kRate, 2);
  std::vector<float> buf(1024 * 2);
  audio_render_callback(pst, buf.data(), 1024, Instant(std::chrono::seconds(7)), std::chrono::milliseconds(20));
  EXPECT_TRUE(p->clock.is_running());
  EXPECT_DOUBLE_EQ(p->clock.rate(), 1.5);
  EXPECT_NEAR(p->clock.now_at(Instant(std::chrono::seconds(7)) + std::chrono::milliseconds(20)), 0.0, 1e-9);
}

TEST(TimeStretch, NormalSpeedPassesSamplesThrough) {
  auto s = playing_session(1.003, 0.5, 440.0);  // within 0.004 of 1: no stretching
  std::vector<float> expected;
  for (const auto& c : s->audio_ring.chunks) expected.insert(expected.end(), c.samples.begin(), c.samples.end());
  AudioOutputState st(s, kRate, 2);
  auto out = render_all(st, *s);
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_EQ(out, expected);
  EXPECT_DOUBLE_EQ(s->clock.rate(), 1.0);
}

TEST(TimeStretch, StaleChunksAreSkippedWithoutTouchingState) {
  auto s = playing_session(1.0, 0.3, 440.0);
  s->audio_ring.chunks[0].serial = 0;    // left over from before a seek
  s->audio_ring.chunks[1].channels = 1;  // made for the device before a reopen
  AudioOutputState st(s, kRate, 2);
  audio_ring_drain(st, 100);
  EXPECT_NEAR(st.in_pts, 0.2, 1e-9);  // the input starts with the third chunk
  EXPECT_EQ(st.seen_serial, 1u);
}

TEST(AudioOut, GainAndSilence) {
  struct Case {
    const char* what;
    double volume;
    bool muted, paused, buffering;
    float expect;  // for an input sample of 0.5
  };
  const std::vector<Case> cases = {
      {"100 %", 100, false, false, false, 0.5f},
      {"130 % is 2.197", 130, false, false, false, static_cast<float>(0.5 * 2.197)},
      {"0 %", 0, false, false, false, 0.0f},
      {"muted", 100, true, false, false, 0.0f},
      {"paused plays silence", 100, false, true, false, 0.0f},
      {"buffering plays silence", 100, false, false, true, 0.0f},
  };
  for (const auto& c : cases) {
    auto s = playing_session(1.0, 0.1, 440.0);
    for (auto& ch : s->audio_ring.chunks) std::fill(ch.samples.begin(), ch.samples.end(), 0.5f);
    s->shared->volume = c.volume;
    s->shared->muted = c.muted;
    s->paused = c.paused;
    s->buffering = c.buffering;
    AudioOutputState st(s, kRate, 2);
    std::vector<float> buf(256 * 2, 9.0f);
    audio_render_callback(st, buf.data(), 256, Instant(std::chrono::seconds(1)), std::chrono::milliseconds(20));
    EXPECT_NEAR(buf[10], c.expect, 1e-5) << c.what;
    if (c.paused || c.buffering) {
      EXPECT_FALSE(s->clock.is_running()) << c.what;
    }
  }
}

TEST(AudioOut, NightModeLiftsQuietAndBendsLoudAudio) {
  auto s = playing_session(1.0, 1.0, 440.0);
  for (auto& ch : s->audio_ring.chunks) std::fill(ch.samples.begin(), ch.samples.end(), 0.05f);
  s->audio_ring.chunks.back().samples[0] = 0.45f;  // one loud frame, 0.9 s in
  s->shared->night_mode = true;
  AudioOutputState st(s, kRate, 2);
  std::vector<float> out;
  std::vector<float> buf(960 * 2);
  for (int i = 0; i < 50; ++i) {
    audio_render_callback(st, buf.data(), 960, Instant(std::chrono::seconds(1)), std::chrono::milliseconds(20));
    out.insert(out.end(), buf.begin(), buf.end());
  }
  EXPECT_NEAR(out[2 * 24000], 0.05f * 2.2f, 1e-4);  // settled: quiet audio gains 2.2
  const float loud = out[2 * 43200];
  EXPECT_GT(loud, 0.85f);
  EXPECT_LT(loud, 0.97f);  // 0.45 x 2.2 is bent into the soft-clip range
}

TEST(AudioOut, SampleConversions) {
  EXPECT_EQ(sample_to_u16(0.0f), 32768);
  EXPECT_EQ(sample_to_u16(-1.0f), 0);
  EXPECT_EQ(sample_to_u16(2.0f), 65535);
  EXPECT_EQ(sample_to_i16(1.0f), 32767);
  EXPECT_EQ(sample_to_i16(-1.5f), -32767);
  EXPECT_EQ(sample_to_i16(0.5f), 16383);
  EXPECT_EQ(sample_to_i32(1.0f), 2147483647);
  EXPECT_EQ(sample_to_i32(-1.0f), -2147483647);
  EXPECT_EQ(sample_to_i32(std::nanf("")), 0);
}

TEST(AudioOut, UnderrunEntersBufferingUnlessTheAudioIsOver) {
  auto s = playing_session(1.0, 0.01, 440.0);
  AudioOutputState st(s, kRate, 2);
  std::vector<float> buf(1024 * 2);
  audio_render_callback(st, buf.data(), 1024, Instant(std::chrono::seconds(1)), std::chrono::milliseconds(20));
  EXPECT_EQ(s->audio_underruns.load(), 1u);
  EXPECT_TRUE(s->buffering.load());
  EXPECT_DOUBLE_EQ(s->resume_threshold.load(), 0.75);
  EXPECT_FALSE(s->clock.is_running());

  auto e = playing_session(1.0, 0.01, 440.0);
  e->audio_ended = true;
  e->demux_ended = true;
  AudioOutputState st2(e, kRate, 2);
  audio_render_callback(st2, buf.data(), 1024, Instant(std::chrono::seconds(1)), std::chrono::milliseconds(20));
  EXPECT_EQ(e->audio_underruns.load(), 0u);
  EXPECT_FALSE(e->buffering.load());
  EXPECT_TRUE(e->clock.is_running());  // the clock runs on without audio
  EXPECT_TRUE(std::isinf(e->clock.limit()));
}

// A retry's repeated failure: the first is logged, then one a minute that counts those left out;
// after a success the next failure is logged at once.
TEST(AudioOut, RepeatedWarningLogsTheFirstThenOneAMinute) {
  RepeatedWarning w;
  const Instant t0(std::chrono::seconds(100));
  using std::chrono::seconds;
  const struct {
    int at;  // seconds after t0
    bool reset_first;
    std::optional<std::string> line;
  } steps[] = {{0, false, "x"},  {2, false, std::nullopt}, {59, false, std::nullopt},
               {60, false, "x (2 more since the last)"}, {61, false, std::nullopt}, {62, true, "x"}};
  for (const auto& step : steps) {
    if (step.reset_first) w.reset();
    EXPECT_EQ(w.take("x", t0 + seconds(step.at)), step.line) << "at " << step.at << " s";
  }
}

}  // namespace
}  // namespace velmora_anime::vplayer
