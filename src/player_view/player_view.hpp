#pragma once
// The state of the built-in player's page between frames: the player facade and everything the
// overlay, the seek bar and the mini player window draw from or remember (timers, fullscreen and
// mini flags, drawer, titles, episodes, skip markers), and the queue of actions the application
// drains once per frame. The main window and the mini window share one `LockedView`; each holds
// its lock while it draws, and every function here expects the caller to hold it.

#include "platform/frame_input.hpp"
#include "ui/theme.hpp"
#include "vplayer/core/master_clock.hpp"
#include "vplayer/vplayer.hpp"

#include <rt/result.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora_anime::platform {
class GuiContext;
class GuiWaker;
}  // namespace velmora_anime::platform

namespace velmora_anime::vplayer {

// One row of the episodes drawer, written by the application.
struct EpisodeEntry {
  std::string number;  // shown in the badge, such as "3"
  std::string title;   // may be empty
  float progress = 0;  // watched fraction, 0..1
  bool current = false;
  bool operator==(const EpisodeEntry&) const = default;
};

// A span of the seek bar the application marks (opening, ending, recap).
struct SkipMarker {
  std::string label;
  double start = 0;
  double end = 0;
  ui::Rgba color;
  bool operator==(const SkipMarker&) const = default;
};

// What the overlay reports to the application, one variant per kind.
namespace action {
struct Next {};
struct Prev {};
struct Play {
  uint32_t index = 0;
};
struct Fullscreen {
  bool on = false;
};
struct MiniChanged {
  bool on = false;
};
struct Ended {};
struct CancelNext {};
struct AutoSkipChanged {
  bool opening = false;
  bool ending = false;
};
struct TrackPrefsChanged {
  std::optional<std::string> audio_lang;
  std::optional<std::string> sub_lang;
  double sub_delay = 0;
  double audio_delay = 0;
};
struct PlayerSettingsChanged {
  double volume = 0;
  double speed = 0;
  double sub_scale = 0;
  bool muted = false;
  bool night_mode = false;
  std::optional<std::string> audio_device;
};
struct Anime4kChanged {
  std::string mode;
};
struct Screenshot {
  std::string path;
};
struct SubLoaded {
  std::string text;
};
struct LocalVideoDropped {
  std::filesystem::path path;
};
}  // namespace action

using PlayerAction =
    std::variant<action::Next, action::Prev, action::Play, action::Fullscreen, action::MiniChanged, action::Ended,
                 action::CancelNext, action::AutoSkipChanged, action::TrackPrefsChanged,
                 action::PlayerSettingsChanged, action::Anime4kChanged, action::Screenshot, action::SubLoaded,
                 action::LocalVideoDropped>;

// The debug form of an action: its variant name and fields, such as "MiniChanged(false)".
std::string debug_string(const PlayerAction& a);
// An optional text in debug notation: None, or Some("text").
std::string vp_debug_text(const std::optional<std::string>& s);

inline constexpr ui::Rgba kDefaultAccent{225, 29, 72, 255};
// Colours of the skip markers the application builds.
inline constexpr ui::Rgba kMarkerOpening{245, 180, 60, 255};
inline constexpr ui::Rgba kMarkerEnding{56, 189, 248, 255};
inline constexpr ui::Rgba kMarkerRecap{192, 132, 252, 255};
// The id of the mini player's window, for repaint requests and toolkit memory.
inline constexpr const char* kMiniViewportId = "velmora-mini-player";

struct PlayerView {
  explicit PlayerView(VPlayer p);

  VPlayer player;
  bool seek_dragging = false;
  double seek_drag_pos = 0;
  bool hold_speed_active = false;  // the right-button 2x hold
  double hold_saved_speed = 0;     // speed to restore when the hold ends
  std::vector<std::string> output_device_names;
  Instant controls_active_until;  // last pointer activity; key commands push it 1.5 s ahead
  Instant last_drag_seek;
  std::optional<Instant> stats_until;
  std::optional<Instant> upnext_started;
  std::optional<Instant> hold_started;
  std::optional<platform::Rect> mini_rect;       // placement of the mini window
  std::optional<platform::Rect> mini_rect_live;  // last rectangle the open mini window reported
  ui::Rgba accent = kDefaultAccent;
  bool fullscreen = false;
  bool mini = false;
  bool drawer_open = false;
  int drawer_tab = 0;  // 0 episodes, 1 chapters
  bool fill_crop = false;
  bool auto_next = true;
  bool stats_pinned = false;
  bool ended_reported = false;
  std::string title;
  std::string episode_label;
  std::vector<EpisodeEntry> episodes;
  std::vector<SkipMarker> skip_markers;
  std::optional<std::string> next_notice;
  float next_notice_remaining = 0;
  float next_notice_total = 0;
  std::optional<std::string> badge_text;
  bool has_prev = false;
  bool has_next = false;
  bool auto_skip_op = false;
  bool auto_skip_ed = false;
  std::vector<PlayerAction> actions;
  // Stored on the first draw; repaint requests go through it.
  std::shared_ptr<platform::GuiWaker> ctx;
  // Mini on/off asked from inside the mini window; the next main frame applies it.
  std::optional<bool> mini_request;
};

// The shared handle: the view and the lock each window holds while it draws.
struct LockedView {
  explicit LockedView(VPlayer p) : view(std::move(p)) {}
  std::mutex mu;
  PlayerView view;
};

// The facade built with `vplayer_new` and the defaults above.
std::shared_ptr<LockedView> vp_view_new();

// What `vp_ui_open_media` hands to the player besides the source and the title.
struct OpenOptions {
  double start_position = 0;
  std::optional<std::string> extra_headers;
  bool start_paused = false;
};

// Resets the per-media state, names the media "{title} - {episode}" (or the title alone) and
// opens it; the player's result.
rt::Status vp_ui_open_media(PlayerView& v, const std::string& source, const OpenOptions& options);
void vp_ui_close_player(PlayerView& v);
// Asks for a repaint of the main window and the mini window, so a mini window no longer wanted
// closes on the next frame. Nothing before the first draw stored the handle.
void vp_close_mini_viewport(const PlayerView& v);
void vp_set_fullscreen(platform::GuiContext& ctx, PlayerView& v, bool on);
void vp_set_mini_mode(platform::GuiContext& ctx, PlayerView& v, bool on);
void vp_ui_select_anime4k_mode(PlayerView& v, const std::string& mode);
void vp_emit_settings_changed(PlayerView& v);
void vp_emit_track_prefs_changed(PlayerView& v);
std::optional<SkipMarker> vp_active_skip_segment(const PlayerView& v);
// Once per frame from the overlay and the mini window: reports the end of media once, starts
// and runs out the up-next countdown.
void vp_check_end(PlayerView& v);

// Ends a right-button 2x hold, restoring the speed it replaced.
void vp_end_hold_speed(PlayerView& v);

}  // namespace velmora_anime::vplayer
