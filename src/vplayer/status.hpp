#pragma once
// Read-only queries of the player for the overlay, the Player page, the player front and the test
// window. Each takes the lock of what it reads briefly and returns a copy; without a session each
// gives its neutral value.

#include "records/mpv_track.hpp"
#include "vplayer/vplayer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

double vp_position(const VPlayer& p);
double vp_duration(const VPlayer& p);
std::pair<int32_t, int32_t> vp_video_size(const VPlayer& p);
int32_t vp_video_height(const VPlayer& p);
double vp_frame_rate(const VPlayer& p);
int32_t vp_audio_track_index(const VPlayer& p);
std::optional<std::string> vp_audio_device_name(const VPlayer& p);
std::string vp_anime4k_label(const VPlayer& p);
std::optional<std::vector<TrackInfo>> vp_track_list(const VPlayer& p, TrackKind kind);
std::optional<std::vector<ChapterInfo>> vp_chapters(const VPlayer& p);

// The chapter at a time: the title of the last chapter starting at or before it.
struct ChapterAt {
  enum Kind { no_session, no_chapter, chapter } kind = no_session;
  std::string title;
};
ChapterAt vp_chapter_at(const VPlayer& p, double time);

struct TrackSelection {
  int32_t audio_stream = -1;
  bool subtitles_visible = false;
  int32_t subtitle_stream = -1;
};
// The audio and subtitle tracks as track-list entries, their ids the tracks' ordinals.
std::optional<std::vector<MpvTrack>> vp_track_menu_items(const VPlayer& p, const TrackSelection& sel);
std::optional<std::vector<MpvTrack>> vp_tracks_filtered(const VPlayer& p, const TrackSelection& sel);

struct MediaSummary {
  int32_t video_height = 0;
  bool has_chapters = false;
  bool hardware_decoding = false;
  std::string video_codec;
};
MediaSummary vp_media_summary(const VPlayer& p);

// Where the chapter ticks of a seek bar go: x of each chapter starting more than 0.5 s after the
// start and more than 0.5 s before the end, on a bar from `left` to `right`. The painter draws the
// tick there (the seek bar's own look).
struct ChapterMark {
  float x = 0;
};
class ChapterMarkPainter {
 public:
  virtual ~ChapterMarkPainter() = default;
  virtual void line(const ChapterMark& mark) = 0;
};
bool vp_chapter_marks(const VPlayer& p, double duration, float left, float right, ChapterMarkPainter& painter);

std::optional<std::string> vp_status_text(const VPlayer& p);
StreamInfo vp_debug_info(const VPlayer& p);

struct RendererInfo {
  std::string description;  // the GL version and renderer
  float gpu_ms = 0;
  std::string shader_description;
};
RendererInfo vp_renderer_info(const VPlayer& p);

// The on-screen statistics ("no media" without a session).
std::string vp_stats_text(const VPlayer& p);

}  // namespace velmora_anime::vplayer
