// The player end to end on local files made by ffmpeg: threads, stream choice, audio through a
// virtual device, seeks and track switches, broken files and the clock's drift from the audio.
#include "vplayer/rig.hpp"
#include "support/log_capture.hpp"

#include "vplayer/commands.hpp"
#include "vplayer/hibernation.hpp"
#include "vplayer/seek.hpp"
#include "vplayer/core/ffmpeg_api.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/subtitles/sub_font.hpp"
#include "vplayer/subtitles/sub_store.hpp"

#include "support/files.hpp"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>

namespace vplayer_test {
namespace {

// (tid, name) of this process's session threads (names starting with "vp-"), by thread id. The
// subtitle raster worker "vp-subs-render" belongs to the player, not to a session, and is left out.
std::vector<std::pair<long, std::string>> vp_threads() {
  std::vector<std::pair<long, std::string>> out;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("vp-") && name != "vp-subs-render") out.emplace_back(std::stol(e->d_name), name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<long, std::string>>& threads) {
  std::vector<std::string> out;
  for (const auto& [tid, name] : threads) out.push_back(name);
  return out;
}

TEST(Playback, OpensAFileWithSixNamedThreadsAndStopsThemAll) {
  test_support::LogCapture log(rt::log::Level::warn);  // a worker that fails says so here
  PlayerRig rig;
  rig.open(media().two_tracks.string());
  // Thread ids grow with creation, so this is the start order.
  const std::vector<std::string> expected = {"vp-pump", "vp-demux", "vp-video", "vp-audio-dec", "vp-subs",
                                             "vp-audio-out"};
  std::vector<std::string> seen;
  EXPECT_TRUE(test_support::wait_until([&] { return (seen = names_of(vp_threads())) == expected; }, 10s,
                                       "the six threads"))
      << "threads seen: " << ::testing::PrintToString(seen);
  rig.wait([&] { return rig.s().opened.load(); }, 10s, "the open");

  auto info = rig.s().stream_info_copy();
  EXPECT_EQ(info.container, "matroska,webm");
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_EQ(info.width, 96);
  EXPECT_NEAR(info.duration, 4.0, 0.1);
  std::vector<std::string> langs;
  for (const auto& t : info.tracks) {
    if (t.kind == vp::TrackKind::audio) langs.push_back(t.language.value_or("-"));
  }
  EXPECT_EQ(langs, (std::vector<std::string>{"eng", "jpn"}));
  // Japanese audio first by the preferences; the full English subtitles over "Signs & Songs".
  EXPECT_EQ(info.audio_stream, 2);
  EXPECT_EQ(rig.s().audio_track.load(), 2);
  EXPECT_EQ(info.subtitle_stream, 4);
  EXPECT_EQ(info.output_sample_rate, 48000u);
  ASSERT_EQ(info.chapters.size(), 2u);
  EXPECT_EQ(info.chapters[0].title, "Chapter 1");
  EXPECT_EQ(info.chapters[1].title, "Part B");
  EXPECT_DOUBLE_EQ(info.chapters[1].start, 1.0);
  {
    const auto fonts = vp::subs_attached_fonts(*rig.s().subtitle_store);
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(fonts[0].file_name, "test font.ttf");
    EXPECT_EQ(fonts[0].data->size(), 150000u);
  }
  EXPECT_TRUE(rig.s().fonts_delivered.load());

  auto session = rig.player.session;
  vp::vp_stop(rig.player, true);
  EXPECT_EQ(rig.player.session, nullptr);
  EXPECT_TRUE(rig.player.worker_threads.empty());
  // The system's list of threads can miss a live one while another thread exits during the
  // listing, so the count must reach 0 as well: a worker that ended by a failure never takes
  // itself off it.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return vp_threads().empty() && session->running_threads.load() == 0; }, 10s, "the threads to end"))
      << "running: " << session->running_threads.load() << "\n" << log.text();
  EXPECT_TRUE(session->stopped.load());
}

// A second open stops the first session before it builds its own; a negative start shows 0 on the
// clock, and a paused start keeps the clock still once the medium is open.
// The replaced session closes its output on its own threads: on a device that serves one stream at
// a time, the new session must still get it instead of falling back to the video clock.
TEST(Playback, TheNextSessionGetsADeviceThatServesOneStream) {
  PlayerRig rig;
  rig.layer->exclusive = true;
  rig.open(media().two_tracks.string());
  rig.wait([&] { return rig.s().audio_output_active.load(); }, 10s, "the first session's output");
  rig.open(media().two_tracks.string(), 1.0);
  rig.wait([&] { return rig.s().opened.load() && rig.layer->streams_built() == 2; }, 10s, "the second output");
  EXPECT_TRUE(rig.s().audio_output_active.load());
  EXPECT_EQ(rig.layer->refused.load(), 0u);
}

TEST(Playback, ReopeningPausedReplacesTheSessionAndItsThreads) {
  PlayerRig rig;
  rig.open(media().two_tracks.string());
  std::weak_ptr<vp::PlayerSession> first = rig.player.session;
  rig.open(media().hevc_opus.string(), -5, true);
  // The stop helper may already have let the first session go.
  if (auto old = first.lock()) {
    EXPECT_TRUE(old->stopped.load());
  }
  EXPECT_NE(rig.player.session, first.lock());
  EXPECT_EQ(rig.player.worker_threads.size(), 6u);
  EXPECT_EQ(rig.player.last_serial, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(rig.s().paused.load());
  EXPECT_EQ(rig.s().clock.now(), 0.0);
  rig.wait([&] { return first.expired(); }, 20s, "the first session's threads to end");
  rig.wait([&] { return vp_threads().size() == 6; }, 10s, "six threads of the second session");
  rig.wait([&] { return rig.s().opened.load(); }, 10s, "the open");
  EXPECT_FALSE(rig.s().clock.is_running());
  EXPECT_EQ(rig.s().clock.now(), 0.0);
  EXPECT_EQ(rig.s().stream_info_copy().audio_codec, "opus");

  // A start that is not a number shows 0 too, and keeps showing it once the medium is open.
  rig.open(media().hevc_opus.string(), std::numeric_limits<double>::quiet_NaN(), true);
  EXPECT_EQ(rig.s().clock.now(), 0.0);
  rig.wait([&] { return rig.s().opened.load(); }, 10s, "the open from a start that is not a number");
  EXPECT_EQ(rig.s().clock.now(), 0.0);

  // Stopping an idle player again only resets its own state.
  vp::vp_stop(rig.player, true);
  rig.player.end_reached = true;
  rig.player.ab_loop_start = 1.0;
  vp::vp_stop(rig.player, true);
  EXPECT_FALSE(rig.player.end_reached);
  EXPECT_FALSE(rig.player.ab_loop_start.has_value());
  EXPECT_EQ(rig.player.session, nullptr);
}

// The audio decoder without its frame (out of memory) decodes nothing, and the medium still ends.
TEST(Playback, AnAudioDecoderWithoutItsFrameLetsTheMediumEnd) {
  load_system_ffmpeg();
  static decltype(&::av_frame_alloc) real = nullptr;
  auto& api = const_cast<vp::FfmpegApi&>(vp::ff());
  real = api.av_frame_alloc;
  api.av_frame_alloc = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "vp-audio-dec") == 0 ? static_cast<AVFrame*>(nullptr) : real();
  };
  {
    PlayerRig rig;
    rig.open(media().hevc_opus.string());
    rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
    EXPECT_TRUE(rig.s().audio_ended.load());
    vp::vp_stop(rig.player, true);
  }
  api.av_frame_alloc = real;
}

// The demuxer without packets (out of memory) does not crash: without its read packet it reads
// nothing, a packet it cannot move out is dropped, and either way the medium still ends.
TEST(Playback, ADemuxerWithoutPacketsLetsTheMediumEnd) {
  load_system_ffmpeg();
  static decltype(&::av_packet_alloc) real = nullptr;
  static std::atomic<int> calls = 0;
  static std::atomic<int> fail_from = 0;  // the demuxer's first call to fail; then every other one
  auto& api = const_cast<vp::FfmpegApi&>(vp::ff());
  real = api.av_packet_alloc;
  api.av_packet_alloc = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, "vp-demux") != 0) return real();
    const int n = calls++;
    return n >= fail_from.load() && (n - fail_from.load()) % 2 == 0 ? static_cast<AVPacket*>(nullptr) : real();
  };
  for (int from : {0, 1}) {
    SCOPED_TRACE(from == 0 ? "no read packet" : "every other packet lost");
    calls = 0;
    fail_from = from;
    PlayerRig rig;
    rig.open(media().hevc_opus.string());
    rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
    EXPECT_TRUE(rig.s().demux_ended.load());
    vp::vp_stop(rig.player, true);
  }
  api.av_packet_alloc = real;
}

TEST(Playback, PlaysTheChosenTrackToTheEndOnTheDeviceClock) {
  PlayerRig rig;
  rig.open(media().two_tracks.string());
  rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
  EXPECT_FALSE(rig.s().demux_failed.load());
  EXPECT_EQ(rig.s().audio_underruns.load(), 0u);
  EXPECT_FALSE(rig.s().status().has_value());

  auto rec = rig.layer->recordings().back();
  auto [first, frames] = audible_span(rec);
  EXPECT_NEAR(frames / 48000.0, 4.0, 0.05);
  // The Japanese track is the 660 Hz one (resampled from 44.1 kHz to the device's 48 kHz).
  EXPECT_NEAR(peak_frequency(rec, first + 48000, 24000, 400, 700), 660, 1);
}

TEST(Playback, Surround51PlaysOnStereoSixAndTenChannelDevices) {
  for (uint32_t channels : {2u, 6u, 10u}) {
    PlayerRig rig({{"Out", {channels, 48000, SampleFormat::f32}}}, "Out");
    rig.open(media().hevc_opus.string());
    rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
    auto info = rig.s().stream_info_copy();
    EXPECT_EQ(info.video_codec, "hevc");
    EXPECT_EQ(info.audio_codec, "opus");
    EXPECT_EQ(info.audio_channels, 6);
    EXPECT_EQ(info.output_channels, channels);
    auto rec = rig.layer->recordings().back();
    EXPECT_EQ(rec.channels, channels);
    auto [first, frames] = audible_span(rec);
    EXPECT_NEAR(frames / 48000.0, 3.0, 0.05) << channels << " channels";
    if (channels == 10) {
      // The ring carries at most 8 channels; the device's others stay silent.
      float extra = 0;
      for (size_t i = 0; i < rec.samples.size() / 10; ++i) {
        extra = std::max({extra, std::abs(rec.samples[i * 10 + 8]), std::abs(rec.samples[i * 10 + 9])});
      }
      EXPECT_EQ(extra, 0.0f);
    }
  }
}

TEST(Playback, VariableFrameRateClipOpensAndEnds) {
  PlayerRig rig;
  rig.open(media().vfr.string());
  rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
  EXPECT_NEAR(rig.s().stream_info_copy().duration, 3.0, 0.1);
  EXPECT_FALSE(rig.s().status().has_value());
}

TEST(Playback, SeekStartsTheAudioAtTheTarget) {
  PlayerRig rig;
  rig.open(media().two_tracks.string(), 0, /*paused=*/true);
  rig.wait([&] { return rig.s().opened.load() && rig.s().audio_ring.level() > 0.1; }, 10s, "decoded audio");
  const uint64_t serial_before = rig.s().serial.load();
  vp::session_request_seek(rig.s(), 2.0);
  rig.wait(
      [&] {
        // The serial moves before the ring is emptied: wait for a chunk of the new one.
        std::lock_guard lock(rig.s().audio_ring.mu);
        const auto& chunks = rig.s().audio_ring.chunks;
        return !chunks.empty() && chunks.front().serial > serial_before;
      },
      10s, "audio of the new serial");
  {
    std::lock_guard lock(rig.s().audio_ring.mu);
    const auto& c = rig.s().audio_ring.chunks.front();
    EXPECT_EQ(c.serial, rig.s().serial.load());
    EXPECT_NEAR(c.pts, 2.0, 1.0 / 48000);  // within one sample, whatever the packet boundaries
  }
  EXPECT_FALSE(rig.s().seek_pending.load());
  rig.s().paused = false;
  vp::session_notify(rig.s());
  rig.wait([&] { return rig.at_end(); }, 60s, "the end after the seek");
  auto [first, frames] = audible_span(rig.layer->recordings().back());
  EXPECT_NEAR(frames / 48000.0, 2.0, 0.05);
}

TEST(Playback, AudioTrackSwitchesAndTurnsOff) {
  PlayerRig rig;
  rig.open(media().two_tracks.string(), 0, /*paused=*/true);
  rig.wait([&] { return rig.s().opened.load(); }, 10s, "the open");
  ASSERT_EQ(rig.s().audio_track.load(), 2);
  // The clip is read whole while paused: no read is under way for the selects to cut (a cut read
  // goes on through a seek, Network.AReadCutByARequestThatSeeksNothingGoesOn).
  rig.wait([&] { return rig.s().demux_ended.load(); }, 10s, "the demuxer to read the clip");

  // A select that names the video stream is ignored: no refresh seek, the same audio.
  const uint64_t serial_unchanged = rig.s().serial.load();
  vp::session_request_audio_track(rig.s(), 0, 0.0);
  rig.wait([&] { return !rig.s().seek_pending.load(); }, 10s, "the select to be taken");
  EXPECT_EQ(rig.s().serial.load(), serial_unchanged);
  EXPECT_EQ(rig.s().stream_info_copy().audio_stream, 2);
  EXPECT_EQ(rig.s().audio_track.load(), 2);

  const uint64_t serial_before = rig.s().serial.load();
  vp::session_request_audio_track(rig.s(), 1, 0.0);
  rig.wait(
      [&] {
        std::lock_guard lock(rig.s().audio_ring.mu);
        const auto& chunks = rig.s().audio_ring.chunks;
        return !chunks.empty() && chunks.front().serial > serial_before;
      },
      10s, "audio of the English track");
  EXPECT_EQ(rig.s().stream_info_copy().audio_stream, 1);
  EXPECT_EQ(rig.s().stream_info_copy().audio_sample_rate, 48000);
  EXPECT_TRUE(rig.s().has_audio.load());
  rig.s().paused = false;
  vp::session_notify(rig.s());
  rig.wait([&] { return rig.at_end(); }, 60s, "the end of the medium");
  auto rec = rig.layer->recordings().back();
  auto [first, frames] = audible_span(rec);
  EXPECT_NEAR(peak_frequency(rec, first + 24000, 24000, 400, 700), 440, 1);

  vp::session_request_audio_track(rig.s(), -1, 0.0);
  rig.wait([&] { return !rig.s().has_audio.load(); }, 10s, "audio off");
  auto info = rig.s().stream_info_copy();
  EXPECT_EQ(info.audio_stream, -1);
  EXPECT_EQ(info.audio_codec, "");
  EXPECT_EQ(info.audio_channels, 0);

  // Any negative index turns audio off the same way.
  vp::session_request_audio_track(rig.s(), 1, 0.0);
  rig.wait([&] { return rig.s().has_audio.load(); }, 10s, "audio back on");
  vp::session_request_audio_track(rig.s(), -2, 0.0);
  rig.wait([&] { return !rig.s().has_audio.load(); }, 10s, "audio off by another negative index");
  EXPECT_EQ(rig.s().stream_info_copy().audio_stream, -1);
}

TEST(Playback, TruncatedFileEndsWithoutHanging) {
  PlayerRig rig;
  rig.open(media().truncated.string());
  rig.wait([&] { return rig.at_end(); }, 60s, "the end of the truncated file");
  EXPECT_FALSE(rig.s().demux_failed.load());
  auto [first, frames] = audible_span(rig.layer->recordings().back());
  EXPECT_GT(frames / 48000.0, 5.0);  // what the file still holds plays
}

TEST(Playback, DamagedFileFailsWithAClearError) {
  PlayerRig rig;
  rig.open(media().damaged.string());
  rig.wait([&] { return rig.s().demux_failed.load() && rig.s().demux_ended.load(); }, 10s, "the failure");
  auto status = rig.s().status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("open failed: ")) << *status;
  EXPECT_FALSE(rig.s().opened.load());
  rig.wait([&] { return !rig.s().audio_output_active.load(); }, 10s, "the audio output to close");
}

TEST(Playback, WithoutADeviceTheSessionRunsOnTheVideoClock) {
  PlayerRig rig({}, "", VirtualAudioLayer::Pacing::real_time);
  rig.open(media().hevc_opus.string());
  rig.wait([&] { return rig.s().opened.load() && !rig.s().buffering.load(); }, 10s, "the end of buffering");
  EXPECT_FALSE(rig.s().audio_output_active.load());
  EXPECT_TRUE(rig.s().clock.is_running());
  // The decoder gives up waiting for a device and drops its audio, so the demuxer reaches the end.
  rig.wait([&] { return rig.s().audio_ended.load() && rig.s().demux_ended.load(); }, 30s, "the end of the input");
}

// A device that refuses every stream is tried again every 2 s or so, and its refusal is logged at
// the first try, not at every one; once the device is free, playback takes it.
TEST(Playback, ARefusingDeviceIsRetriedButLoggedOnce) {
  PlayerRig rig(stereo_speakers(), "Speakers", VirtualAudioLayer::Pacing::real_time);
  rig.layer->exclusive = true;
  auto holder = rig.layer->build_stream(
      *rig.layer->default_output_device(), {2, 48000, SampleFormat::f32},
      [](void*, size_t, std::optional<std::chrono::nanoseconds>) {}, [](const std::string&) {});
  ASSERT_TRUE(holder);
  test_support::LogCapture log(rt::log::Level::info);
  rig.open(media().long_clip.string());
  rig.wait([&] { return rig.layer->refused.load() >= 2; }, 15s, "two tries of the device");
  EXPECT_EQ(log.count("Audio device already open"), 1u);
  EXPECT_LE(log.count("hot-swapping"), 1u);
  holder->reset();
  rig.wait([&] { return rig.s().audio_output_active.load(); }, 10s, "the output once the device is free");
  EXPECT_EQ(log.count("Audio device already open"), 1u);
}

TEST(Playback, DeviceErrorAndDefaultChangeReopenTheOutput) {
  PlayerRig rig({{"Speakers", {2, 48000, SampleFormat::f32}}, {"Headphones", {2, 44100, SampleFormat::f32}}},
                "Speakers", VirtualAudioLayer::Pacing::real_time);
  rig.open(media().long_clip.string());
  rig.wait([&] { return rig.s().opened.load() && rig.layer->recordings().size() >= 1; }, 10s, "the first stream");

  rig.layer->remove_device("Speakers");
  rig.layer->set_default("Headphones");
  rig.layer->fail_device("Speakers");
  rig.wait([&] { return rig.layer->opened_device_names().back() == "Headphones"; }, 10s, "the reopen after the error");
  rig.wait([&] { return rig.s().stream_info_copy().output_sample_rate == 44100 && !rig.s().buffering.load(); }, 10s,
           "playback on the new device");

  // A change of the system default while no device is configured is followed within about 2 s.
  rig.layer->add_device({"HDMI", {8, 48000, SampleFormat::f32}});
  rig.layer->set_default("HDMI");
  rig.wait([&] { return rig.layer->opened_device_names().back() == "HDMI"; }, 10s, "the hot-swap to the new default");
  rig.wait([&] { return rig.s().stream_info_copy().output_channels == 8u; }, 10s, "the new device's format");
}

// With audio turned off and the device lost, no output is wanted: the default device is not
// followed, and no hot-swap is logged.
TEST(Playback, WithoutAudioWantedTheDefaultDeviceIsNotFollowed) {
  PlayerRig rig(stereo_speakers(), "Speakers", VirtualAudioLayer::Pacing::real_time);
  rig.open(media().long_clip.string());
  // Heard, not only opened: the output opens before the medium does, and audio turned off before
  // playback starts means no output at all.
  rig.wait(
      [&] {
        auto recs = rig.layer->recordings();
        return !recs.empty() && audible_span(recs.back()).second > 0;
      },
      10s, "the output playing");
  vp::session_request_audio_track(rig.s(), -1, 0.0);
  rig.wait([&] { return !rig.s().has_audio.load(); }, 10s, "audio off");
  test_support::LogCapture log(rt::log::Level::info);
  rig.layer->fail_device("Speakers");
  rig.wait([&] { return log.contains("audio stream error"); }, 10s, "the stream error");
  const size_t built = rig.layer->streams_built();
  std::this_thread::sleep_for(4500ms);  // two passes of the default-device check
  EXPECT_EQ(log.count("hot-swapping"), 0u) << log.text();
  EXPECT_EQ(rig.layer->streams_built(), built);
}

// The SDL2 layer the program uses, on SDL's dummy driver: a stream opens and pulls samples.
TEST(SdlAudio, StreamPullsSamples) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  velmora_anime::platform::set_audio_layer(nullptr);
  auto layer = velmora_anime::platform::audio_layer();
  auto device = layer->default_output_device();
  ASSERT_TRUE(device.has_value());
  auto config = layer->default_config(*device);
  ASSERT_TRUE(config.has_value());
  std::atomic<size_t> samples{0};
  auto stream = layer->build_stream(
      *device, *config,
      [&](void* buf, size_t n, std::optional<std::chrono::nanoseconds> latency) {
        std::memset(buf, 0, n * 4);
        samples += n;
        EXPECT_TRUE(latency.has_value());
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(test_support::wait_until([&] { return samples.load() > 0; }, 10s, "a callback from SDL"));
}

}  // namespace
}  // namespace vplayer_test

namespace vplayer_test {
namespace {

TEST(Playback, HibernatedSessionReopensAndResumesWhereItStood) {
  PlayerRig rig;
  rig.open(media().two_tracks.string(), 0, /*paused=*/true);
  rig.wait([&] { return rig.s().opened.load() && rig.s().audio_ring.level() > 0.1; }, 10s, "decoded audio");
  const size_t streams = rig.layer->streams_built();
  std::weak_ptr<const std::vector<uint8_t>> font = vp::cached_font_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(font.expired());

  ASSERT_TRUE(vp::vp_hibernate(rig.player, true));
  rig.wait([&] { return rig.s().hibernation_waiters.load() == 5; }, 10s, "the threads to wait in hibernation");
  EXPECT_EQ(rig.layer->open_streams(), 0u);  // the device is given back
  EXPECT_TRUE(font.expired());               // and the system font files

  vp::wake_from_hibernate(rig.player, true, 2.5);
  vp::set_pause(rig.player, false);
  rig.wait([&] { return rig.at_end(); }, 60s, "the end after waking");
  EXPECT_GT(rig.layer->streams_built(), streams);
  EXPECT_EQ(rig.s().audio_track.load(), 2);  // the same audio stream after the reopen
  auto [first, frames] = audible_span(rig.layer->recordings().back());
  EXPECT_NEAR(frames / 48000.0, 1.5, 0.05);  // from 2.5 s to the end
}

}  // namespace
}  // namespace vplayer_test

namespace vplayer_test {
namespace {

size_t subtitle_events(vp::PlayerSession& s, int32_t stream) {
  std::lock_guard lock(s.subtitle_store->tracks_mu);
  auto it = s.subtitle_store->tracks.find(stream);
  return it == s.subtitle_store->tracks.end() ? 0 : it->second.events.size();
}

// With seven or more subtitle tracks the demuxer reads only the selected one; a file's track
// (10000 and up) kept through a wake is none of the medium's streams.
TEST(Playback, AfterAWakeWithAFileSubtitleSelectedAnEmbeddedOneCanBeChosen) {
  PlayerRig rig;
  rig.open(media().many_subs.string(), 0, /*paused=*/true);
  rig.wait([&] { return rig.s().opened.load() && rig.s().audio_ring.level() > 0.1; }, 10s, "decoded audio");
  test_support::TempDir dir;
  test_support::write_file(dir / "extra.srt", "1\n00:00:00,200 --> 00:00:03,000\nextra\n");
  ASSERT_TRUE(vp::vp_load_external_subtitles(rig.player, dir / "extra.srt"));
  ASSERT_EQ(rig.s().subtitle_track.load(), 10000);

  ASSERT_TRUE(vp::vp_hibernate(rig.player, true));
  rig.wait([&] { return rig.s().hibernation_waiters.load() == 5; }, 10s, "the threads to wait in hibernation");
  vp::wake_from_hibernate(rig.player, true, 0.0);
  rig.wait([&] { return rig.s().audio_ring.level() > 0.1; }, 10s, "decoded audio after the reopen");
  EXPECT_EQ(rig.s().subtitle_track.load(), 10000);

  EXPECT_EQ(subtitle_events(rig.s(), 9), 0u);
  vp::vp_select_subtitle_track(rig.player, 9);
  vp::vp_seek(rig.player, 0.0);  // the medium is read to its end already
  vp::set_pause(rig.player, false);
  rig.wait([&] { return subtitle_events(rig.s(), 9) > 0; }, 20s, "cues of the embedded track chosen");
}

}  // namespace
}  // namespace vplayer_test
