// The "vp-subs" thread on Matroska files: an ASS track with styles and an attached font and an SRT
// track made by the ffmpeg tool, and a DVD bitmap track made with FFmpeg's own encoder and muxer.
// The test plays the demuxer: it queues an open item per subtitle stream and the packets.
#include "vplayer/media.hpp"
#include "vplayer_subs/dvd_track.hpp"
#include "vplayer/core/session.hpp"
#include "vplayer/subtitles/sub_decoder.hpp"
#include "vplayer/vplayer.hpp"

#include "support/files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace vplayer_test {
namespace {
namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,28,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,20,20,"
    "20,1\n"
    "Style: Sign,DejaVu Sans,20,&H0000FFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,1,0,8,10,10,"
    "10,1\n\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:02.00,Default,,0,0,0,,Hello, {\\i1}world\n"
    "Dialogue: 1,0:00:01.00,0:00:03.25,Sign,,0,0,0,,{\\pos(320,40)\\move(0,0,10,10)}Sign\n"
    "Dialogue: 0,0:00:02.50,0:00:03.00,Default,,0,0,0,,{\\k20}ka{\\k30}ra{\\clip(m 0 0 l 9 0 9 9)}\n";

constexpr const char* kSrt = "1\n00:00:00,700 --> 00:00:01,500\nOne\nline two\n\n2\n00:00:02,000 --> 00:00:02,900\n"
                             "<i>Two</i>\n";

struct Files {
  test_support::TempDir dir{"velmora-subs"};
  fs::path text_mkv = dir / "text.mkv";
  fs::path dvd_mkv = dir / "dvd.mkv";
  fs::path dvd_nosize_mkv = dir / "dvd_nosize.mkv";
};

void make_text_mkv(const Files& f) {
  test_support::write_file(f.dir / "a.ass", kAss);
  test_support::write_file(f.dir / "b.srt", kSrt);
  const std::vector<std::string> argv = {
      "/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
      "color=c=black:s=64x36:d=4", "-i", (f.dir / "a.ass").string(), "-i", (f.dir / "b.srt").string(), "-map", "0",
      "-map", "1", "-map", "2", "-c:v", "libx264", "-c:s:0", "ass", "-c:s:1", "srt", "-attach",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-metadata:s:t", "mimetype=application/x-truetype-font",
      f.text_mkv.string()};
  ASSERT_EQ(run_program(argv), 0);
}

// Made once per process and removed when it exits.
const Files& files() {
  static Files f;
  static const bool made = [] {
    make_text_mkv(f);
    make_dvd_mkv(f.dvd_mkv, true);
    make_dvd_mkv(f.dvd_nosize_mkv, false);
    return true;
  }();
  (void)made;
  return f;
}

// A session without demuxer, its "vp-subs" thread, and the demuxer's part played by hand.
class SubRig {
 public:
  SubRig() {
    load_system_ffmpeg();
    thread_ = std::thread([s = session] { vp::vp_subs_thread(s); });
  }
  ~SubRig() {
    vp::session_stop(*session);
    thread_.join();
  }

  vp::PlayerSession& s() { return *session; }
  vp::SubCueStore& store() { return *session->subtitle_store; }

  // What the demuxer queues after an open: an open item per subtitle stream (unless `announce` is
  // off), then every subtitle packet.
  // Packets from `until` seconds on stay unread; `keep_durations` off drops the packets' durations.
  void feed(const fs::path& file, bool announce = true, double until = HUGE_VAL, bool keep_durations = true) {
    AVFormatContext* raw = nullptr;
    ASSERT_GE(vp::ff().avformat_open_input(&raw, file.c_str(), nullptr, nullptr), 0);
    ctx_.reset(raw);
    marker_ = nullptr;
    ASSERT_GE(vp::ff().avformat_find_stream_info(ctx_.get(), nullptr), 0);
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
      if (ctx_->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
      if (marker_ == nullptr) marker_ = ctx_->streams[i];
      if (announce) push_params(*vp::ff_copy_stream_params(ctx_->streams[i]));
    }
    vp::PacketPtr pkt(vp::ff().av_packet_alloc());
    while (vp::ff().av_read_frame(ctx_.get(), pkt.get()) >= 0) {
      const AVStream* st = ctx_->streams[pkt->stream_index];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE ||
          static_cast<double>(pkt->pts) * st->time_base.num / st->time_base.den >= until) {
        vp::ff().av_packet_unref(pkt.get());
        continue;
      }
      vp::PacketPtr owned(vp::ff().av_packet_alloc());
      vp::ff().av_packet_move_ref(owned.get(), pkt.get());
      if (!keep_durations) owned->duration = 0;
      s().subtitle_packets.push(vp::PacketItem{vp::PacketItem::Packet{std::move(owned), 1}}, vp::kNaN);
    }
  }

  void push_params(vp::StreamParams p) {
    s().subtitle_packets.push(vp::PacketItem{vp::PacketItem::Params{std::move(p)}}, vp::kNaN);
  }
  void flush() { s().subtitle_packets.push(vp::PacketItem{vp::PacketItem::Flush{1, 0}}, vp::kNaN); }

  // What hibernation and the wake do to the queue and the session's flags.
  ::testing::AssertionResult hibernate() {
    {
      std::lock_guard lock(s().state_lock);
      s().hibernated.store(true);
      s().open_generation.fetch_add(1);
      s().state_changed.notify_all();
    }
    s().subtitle_packets.flush();
    s().subtitle_packets.wake_all();
    return test_support::wait_until([&] { return s().hibernation_waiters.load() == 1; }, 10s,
                                    "the subtitle thread to wait out the hibernation");
  }
  void wake() {
    std::lock_guard lock(s().state_lock);
    s().hibernated.store(false);
    s().state_changed.notify_all();
  }

  // Waits until the thread has taken everything queued so far: items are handled in order, so a
  // marker stream registered last proves the rest was handled.
  ::testing::AssertionResult settle() {
    const int32_t key = next_marker_++;
    auto p = vp::ff_copy_stream_params(marker_);
    p->stream_index = key;
    push_params(std::move(*p));
    return test_support::wait_until(
        [&] {
          std::lock_guard lock(store().tracks_mu);
          return store().tracks.contains(key);
        },
        10s, "the subtitle thread to take the queue");
  }

  std::vector<vp::SubEvent> events(int32_t stream) {
    std::lock_guard lock(store().tracks_mu);
    return store().tracks.at(stream).events;
  }

  std::shared_ptr<vp::PlayerSession> session =
      vp::player_session_new("file:///subs.mkv", std::make_shared<vp::PlayerShared>());

 private:
  std::thread thread_;
  vp::FormatContextPtr ctx_;
  const AVStream* marker_ = nullptr;
  int32_t next_marker_ = 900;
};

TEST(SubDecoder, TextTracksKeepTheirTimesStylesAndIgnoreReplays) {
  SubRig rig;
  rig.feed(files().text_mkv);
  ASSERT_TRUE(rig.settle());
  {
    std::lock_guard lock(rig.store().tracks_mu);
    const auto& ass = rig.store().tracks.at(1);
    EXPECT_FALSE(ass.bitmap);
    EXPECT_EQ(ass.header->play_res_x, 640);
    EXPECT_EQ(ass.header->styles.at("sign").alignment, 8);
    EXPECT_FALSE(rig.store().tracks.contains(3)) << "the font attachment is no subtitle stream";
  }
  const auto ass = rig.events(1);
  ASSERT_EQ(ass.size(), 3u);
  struct Want {
    double start, end;
    const char* text;
    const char* style;
    int layer;
  } want[] = {{0.5, 2.0, "Hello, {\\i1}world", "Default", 0},
              {1.0, 3.25, "{\\pos(320,40)\\move(0,0,10,10)}Sign", "Sign", 1},
              {2.5, 3.0, "{\\k20}ka{\\k30}ra{\\clip(m 0 0 l 9 0 9 9)}", "Default", 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].text);
    EXPECT_NEAR(ass[i].start, want[i].start, 1e-9);
    EXPECT_NEAR(ass[i].end, want[i].end, 1e-9);
    EXPECT_EQ(ass[i].text->text, want[i].text);
    EXPECT_EQ(ass[i].text->style, want[i].style);
    EXPECT_EQ(ass[i].text->layer, want[i].layer);
  }
  EXPECT_TRUE(ass[1].text->animated);

  // The SRT stream is decoded too, though no subtitle stream is selected.
  const auto srt = rig.events(2);
  ASSERT_EQ(srt.size(), 2u);
  EXPECT_NEAR(srt[0].start, 0.7, 1e-9);
  EXPECT_NEAR(srt[0].end, 1.5, 1e-9);
  EXPECT_EQ(srt[0].text->text, "One\\Nline two");
  EXPECT_EQ(srt[0].text->style_key, "default");
  EXPECT_NE(srt[1].text->text.find("{\\i1}Two"), std::string::npos) << srt[1].text->text;

  // A seek: flush, then the same packets again (the demuxer reads them anew).
  rig.flush();
  rig.feed(files().text_mkv, false);
  ASSERT_TRUE(rig.settle());
  const auto again = rig.events(1);
  ASSERT_EQ(again.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].serial, ass[i].serial);
  EXPECT_EQ(rig.events(2).size(), 2u);
}

// The decoder drops its contexts while the session hibernates and the demuxer replays from before
// the pause point after the wake: what was stored stays and shows, replays are recognised, and the
// packets read for the first time are stored.
TEST(SubDecoder, HibernationKeepsStoredEventsAndRecognisesReplays) {
  SubRig rig;
  rig.feed(files().text_mkv, true, 2.0);
  ASSERT_TRUE(rig.settle());
  const auto before = rig.events(1);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(rig.events(2).size(), 1u);

  ASSERT_TRUE(rig.hibernate());
  rig.wake();
  rig.feed(files().text_mkv);
  ASSERT_TRUE(rig.settle());
  const auto after = rig.events(1);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].serial, before[0].serial);
  EXPECT_EQ(after[1].serial, before[1].serial);
  EXPECT_EQ(rig.events(2).size(), 2u);
  auto shown = vp::subs_active_events(rig.store(), 1, 1.5, 640, 360, 100, 0);
  ASSERT_TRUE(std::holds_alternative<vp::SubActive>(shown));
  EXPECT_EQ(std::get<vp::SubActive>(shown).events.size(), 2u);
}

TEST(SubDecoder, BitmapTrackOnlyWhileSelectedAsPremultipliedPictures) {
  SubRig rig;
  rig.feed(files().dvd_mkv);
  ASSERT_TRUE(rig.settle());
  {
    std::lock_guard lock(rig.store().tracks_mu);
    const auto& t = rig.store().tracks.at(0);
    EXPECT_TRUE(t.bitmap);
    EXPECT_TRUE(t.events.empty()) << "not the selected stream";
    EXPECT_EQ(t.header->play_res_x, 720);
    EXPECT_EQ(t.header->play_res_y, 480);
  }

  rig.s().subtitle_track.store(0);
  rig.flush();
  rig.feed(files().dvd_mkv, false);
  ASSERT_TRUE(rig.settle());
  const auto ev = rig.events(0);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NEAR(ev[0].start, 1, 1e-9);
  EXPECT_NEAR(ev[0].end, 4, 1e-9) << "the next picture ends the first";
  EXPECT_NEAR(ev[1].start, 4, 1e-9);
  EXPECT_NEAR(ev[1].end, 6, 0.012) << "DVD stop times count in steps of 1024 / 90000 s";

  const vp::SubBitmap& b = *ev[0].bitmap;
  EXPECT_EQ(b.canvas_width, 720);
  EXPECT_EQ(b.canvas_height, 480);
  ASSERT_EQ(b.images.size(), 1u);
  const vp::SubBitmapRect& r = b.images[0];
  EXPECT_EQ(r.x, 40);
  EXPECT_EQ(r.y, 400);
  ASSERT_EQ(r.width, 32u);
  ASSERT_EQ(r.height, 8u);
  ASSERT_EQ(r.pixels.size(), 32u * 8 * 4);
  auto px = [&](int x, int y) { return &r.pixels[static_cast<size_t>((y * 32 + x) * 4)]; };
  const uint8_t* opaque = px(3, 3);
  EXPECT_EQ(opaque[3], 255);
  EXPECT_EQ(opaque[0], 255);
  const uint8_t* half = px(20, 3);
  // DVD pictures carry 4-bit alpha: 0x80 comes back as 8 x 17.
  EXPECT_NEAR(half[3], 136, 9);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(half[c], half[3]) << "white multiplied by its alpha";
}

TEST(SubDecoder, BitmapCodecWithoutSizeUsesTheVideoSize) {
  SubRig rig;
  {
    std::unique_lock lock(rig.s().stream_info_mu);
    rig.s().stream_info.width = 320;
    rig.s().stream_info.height = 0;
  }
  rig.feed(files().dvd_nosize_mkv);
  ASSERT_TRUE(rig.settle());
  std::lock_guard lock(rig.store().tracks_mu);
  const auto& h = *rig.store().tracks.at(0).header;
  EXPECT_EQ(h.play_res_x, 320);
  EXPECT_EQ(h.play_res_y, 1) << "each side at least 1";
}

TEST(SubDecoder, TextWithoutDurationLastsFiveSeconds) {
  SubRig rig;
  rig.feed(files().text_mkv, true, HUGE_VAL, false);
  ASSERT_TRUE(rig.settle());
  ASSERT_EQ(rig.events(1).size(), 3u);
  ASSERT_EQ(rig.events(2).size(), 2u);
  for (int32_t stream : {1, 2}) {
    for (const auto& e : rig.events(stream)) EXPECT_NEAR(e.end - e.start, 5, 1e-9) << e.text->text;
  }
}

TEST(SubDecoder, PacketsOfUnannouncedStreamsAreIgnored) {
  SubRig rig;
  rig.feed(files().text_mkv, false);
  ASSERT_TRUE(rig.settle());
  std::lock_guard lock(rig.store().tracks_mu);
  EXPECT_FALSE(rig.store().tracks.contains(1));
  EXPECT_FALSE(rig.store().tracks.contains(2));
}

}  // namespace
}  // namespace vplayer_test
