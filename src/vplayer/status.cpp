/*
 * Answers questions about the player's current state for display: position, tracks, chapters,
 * renderer figures and the statistics text. Stream facts are read through read_info, which holds
 * the session's shared lock while a small function picks out a value and returns a neutral one
 * when there is no session. Playback counters come from atomics, and renderer data is read under
 * the renderer's own lock. Results are returned by value, so callers hold no lock afterwards.
 */
#include "vplayer/status.hpp"

#include "vplayer/media_text.hpp"
#include "vplayer/core/player_rules.hpp"
#include "vplayer/subtitles/sub_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velmora_anime::vplayer {
namespace {

// f runs with the lock held, so it should only copy what it needs and must not ask for
// stream_info_mu again. The type of neutral is taken from what f returns, which is why the lambdas
// giving an optional spell out their return type.
template <class F>
auto read_info(const VPlayer& p, F f, decltype(f(StreamInfo{})) neutral) {
  if (!p.session) return neutral;
  std::shared_lock lock(p.session->stream_info_mu);
  return f(p.session->stream_info);
}

}  // namespace

double vp_position(const VPlayer& p) {
  if (!p.session) return 0;
  const PlayerSession& s = *p.session;
  // While a seek is pending its target is reported instead of the clock, so the shown position
  // does not jump back to the old place. The target is not limited to the duration, and one that
  // is not finite falls through to the clock.
  if (s.seek_pending.load()) {
    const double target = s.seek_target.load();
    if (std::isfinite(target)) return target;
  }
  double v = std::max(s.clock.now(), 0.0);
  // A duration of 0 sets no upper limit. With a duration of 100, a clock at 101.2 reads as 100.
  if (const double d = vp_duration(p); d > 0) v = std::min(v, d);
  return v;
}

double vp_duration(const VPlayer& p) {
  return read_info(p, [](const StreamInfo& i) { return i.duration; }, 0.0);
}

std::pair<int32_t, int32_t> vp_video_size(const VPlayer& p) {
  return read_info(p, [](const StreamInfo& i) { return std::pair{i.width, i.height}; }, std::pair<int32_t, int32_t>{0, 0});
}

int32_t vp_video_height(const VPlayer& p) {
  return read_info(p, [](const StreamInfo& i) { return i.height; }, 0);
}

double vp_frame_rate(const VPlayer& p) {
  return read_info(p, [](const StreamInfo& i) { return i.frame_rate; }, 0.0);
}

int32_t vp_audio_track_index(const VPlayer& p) {
  if (!p.session) return -1;
  const int32_t t = p.session->audio_track.load();
  // -2 stands for no explicit choice and defers to the stream info's audio_stream; other values
  // are returned as they are. Without a session the answer is -1.
  if (t != -2) return t;
  return read_info(p, [](const StreamInfo& i) { return i.audio_stream; }, -1);
}

std::optional<std::string> vp_audio_device_name(const VPlayer& p) { return p.shared->audio_device_name(); }

std::string vp_anime4k_label(const VPlayer& p) { return p.chain_builder->label(p.anime4k_mode, vp_video_height(p)); }

// nullopt means there is no session, which differs from an empty list for a session without tracks
// of this kind.
std::optional<std::vector<TrackInfo>> vp_track_list(const VPlayer& p, TrackKind kind) {
  using Out = std::optional<std::vector<TrackInfo>>;
  return read_info(
      p,
      [kind](const StreamInfo& i) -> Out { return streams_of_kind(i.tracks, kind); },
      Out{});
}

std::optional<std::vector<ChapterInfo>> vp_chapters(const VPlayer& p) {
  using Out = std::optional<std::vector<ChapterInfo>>;
  return read_info(p, [](const StreamInfo& i) -> Out { return i.chapters; }, Out{});
}

ChapterAt vp_chapter_at(const VPlayer& p, double time) {
  return read_info(
      p,
      [time](const StreamInfo& i) {
        // Searches from the last chapter back, which relies on the chapters being in order of
        // start time. With starts 0, 90 and 300, time 120 passes over 300 and returns the chapter
        // at 90; a time before the first start gives no_chapter.
        for (auto it = i.chapters.rbegin(); it != i.chapters.rend(); ++it) {
          if (it->start <= time) return ChapterAt{ChapterAt::chapter, it->title};
        }
        return ChapterAt{ChapterAt::no_chapter, {}};
      },
      ChapterAt{});
}

std::optional<std::vector<MpvTrack>> vp_track_menu_items(const VPlayer& p, const TrackSelection& sel) {
  using Out = std::optional<std::vector<MpvTrack>>;
  return read_info(
      p,
      [&sel](const StreamInfo& i) -> Out {
        std::vector<MpvTrack> out;
        for (const auto& t : i.tracks) {
          // A track for which no entry comes back is left out, so positions in the menu need not
          // match positions in the track list.
          if (auto e = vp_track_menu_entry(t, sel.audio_stream, sel.subtitles_visible, sel.subtitle_stream))
            out.push_back(std::move(*e));
        }
        return out;
      },
      Out{});
}

std::optional<std::vector<MpvTrack>> vp_tracks_filtered(const VPlayer& p, const TrackSelection& sel) {
  return vp_track_menu_items(p, sel);
}

MediaSummary vp_media_summary(const VPlayer& p) {
  return read_info(
      p,
      [](const StreamInfo& i) { return MediaSummary{i.height, !i.chapters.empty(), i.hardware_decoding, i.video_codec}; },
      MediaSummary{});
}

bool vp_chapter_marks(const VPlayer& p, double duration, float left, float right, ChapterMarkPainter& painter) {
  // Works on a copy, so the painter is called after the stream info lock has been released. The
  // result tells whether there was a session, not whether a mark was drawn.
  auto chapters = vp_chapters(p);
  if (!chapters) return false;
  for (const auto& c : *chapters) {
    // Marks within half a second of either end are left out. No start can pass unless duration
    // exceeds 1, which also keeps the division below from dividing by zero.
    if (!(c.start > 0.5 && c.start < duration - 0.5)) continue;
    const double f = std::clamp(c.start / duration, 0.0, 1.0);
    // With left 10, right 210 and duration 100, a chapter at 25 is drawn at 10 + 0.25 * 200 = 60.
    painter.line({left + static_cast<float>(f) * (right - left)});
  }
  return true;
}

std::optional<std::string> vp_status_text(const VPlayer& p) {
  if (!p.session) return std::nullopt;
  return p.session->status();
}

StreamInfo vp_debug_info(const VPlayer& p) { return p.session ? p.session->stream_info_copy() : StreamInfo{}; }

RendererInfo vp_renderer_info(const VPlayer& p) {
  // The description, time and label are copied under one lock, so they belong to the same renderer
  // state.
  std::lock_guard lock(p.renderer->mu);
  return {p.renderer->r.gl_description, p.renderer->r.gpu_ms_smoothed, p.renderer->r.active_chain_label};
}

std::string vp_stats_text(const VPlayer& p) {
  if (!p.session) return "no media";
  const PlayerSession& s = *p.session;
  const StreamInfo i = s.stream_info_copy();
  std::string out;
  // Appends the text as given: each caller supplies its own line break.
  auto line = [&out](std::string text) { out += text; };
  line(fmt::format("{}\n", p.title.empty() ? p.source : p.title));
  line(fmt::format("Container: {}   Duration: {}\n", i.container, format_duration(i.duration)));
  const std::string decoder = i.hardware_decoding ? fmt::format("hw ({})", i.decoder_mode) : "software";
  line(fmt::format("Video: {} {}x{} {:.3f} fps  {}  decoder: {}\n", i.video_codec, i.width, i.height, i.frame_rate,
                   i.pixel_format, decoder));
  // Both flags are needed: a file may have audio while no output is running, and the text then
  // says that the video clock is in use.
  const bool audio_out = s.has_audio.load() && s.audio_output_active.load();
  line(fmt::format("Audio: {} {} Hz {} ch -> device {} Hz {} ch{}\n", i.audio_codec, i.audio_sample_rate,
                   i.audio_channels, i.output_sample_rate, i.output_channels,
                   audio_out ? "" : "  (no output: video clock)"));
  // Held until the function returns, so the queue, buffer and subtitle figures below are gathered
  // under the renderer's lock too. Keep slow work out of this part, and call nothing that takes
  // this lock again.
  std::lock_guard lock(p.renderer->mu);
  const VideoRenderer& r = p.renderer->r;
  const RendererFrameStats& st = r.stats;
  line(fmt::format("Render: {}x{} -> {}x{}  scaler: {}  passes: {}  chain {:.2f} ms  gpu {:.2f} ms  upload {:.2f} ms"
                   "  la [{}, {}, {}, {}]\n",
                   st.source_width, st.source_height, st.output_width, st.output_height, st.scaler, st.chain_passes,
                   st.draw_ms, st.gpu_ms, st.upload_ms, st.lookahead[0], st.lookahead[1], st.lookahead[2],
                   st.lookahead[3]));
  line(fmt::format("Shaders: {}\n", r.active_chain_label));
  // The counters are loaded one after another while playback goes on, so they are not a single
  // snapshot and may disagree slightly.
  line(fmt::format("Frames: decoded {}  presented {}  decoder-dropped {}  late-skipped {}  queue {}\n",
                   s.frames_decoded.load(), s.frames_presented.load(), s.frames_dropped_by_decoder.load(),
                   s.frames_late_skipped.load(), s.frames.len()));
  const auto vq = s.video_packets.stats();
  const auto aq = s.audio_packets.stats();
  line(fmt::format("Buffer: {:.1f}s ahead  vq {} pkts/{} KB  aq {} pkts/{} KB  audio ring {:.2f}s  underruns {}\n",
                   std::max(session_buffered_ahead(s), 0.0), vq.packet_count, vq.queued_bytes / 1024,
                   aq.packet_count, aq.queued_bytes / 1024, s.audio_ring.level(), s.audio_underruns.load()));
  const double raster_ms = sub_slot_render_ms(*p.sub_slot);
  const int32_t sub = s.subtitle_track.load();
  // The delay is stored in seconds and shown in signed milliseconds: 0.25 prints as "+250 ms".
  line(fmt::format("Subs: stream {}  events {}  raster {:.1f} ms  delay {:+.0f} ms\n", sub,
                   subs_event_count(*s.subtitle_store, sub), raster_ms, s.shared->subtitle_delay.load() * 1000));
  line(fmt::format("GL: {}", r.gl_description));
  // At most four shader errors are shown, each starting with its own line break because the GL
  // line before them ends without one.
  for (size_t k = 0; k < std::min<size_t>(4, r.shader_errors.size()); ++k) line(fmt::format("\n! {}", r.shader_errors[k]));
  return out;
}

}  // namespace velmora_anime::vplayer
