#pragma once
// The built-in player as the player front drives it: its page's view and the facade inside it,
// reduced to the calls the front makes. The built-in player implements this; the front never sees
// more of it.
//
// The view lives behind its own blocking mutex (`LockedPlayerView`); every call below is made with
// that mutex held, on the thread of the caller (tasks of the run time), and must not wait for
// anything slow. Names follow the built-in player's own operations.

#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "player/mpv_track.hpp"
#include "ui/skip_segment.hpp"
#include "vplayer/core/track_info.hpp"

namespace velmora_anime::platform {
class GuiContext;
}  // namespace velmora_anime::platform

namespace velmora_anime::player {

// One chapter of the open medium, in seconds.
struct BuiltinChapter {
  std::string title;
  double start = 0;
  double end = 0;
};

using DialogueCoverage = velmora_anime::SpeechCoverage;

class BuiltinPlayerView {
 public:
  virtual ~BuiltinPlayerView() = default;

  // -- the playback session
  // A session is open (a medium is loaded).
  virtual bool has_session() const = 0;
  // The open session has finished opening (streams set up, start position applied).
  virtual bool session_opened() const = 0;
  // The session's paused flag.
  virtual bool session_paused() const = 0;
  // The session's media could not be opened: it will show nothing.
  virtual bool session_open_failed() const { return false; }
  // The dialogue that the session's selected subtitle stream shows between `start` and `end`;
  // (0, 0) without a subtitle stream; none without a session.
  virtual std::optional<DialogueCoverage> sub_dialogue_coverage(double start, double end) const = 0;

  // -- queries of the facade
  virtual double vp_position() const = 0;
  virtual double vp_duration() const = 0;
  virtual bool vp_at_end() const = 0;
  // The tracks of one kind in stream order (the front's track id k is the k-th entry).
  // The player's streams of a kind (audio or subtitles), in list order.
  virtual std::vector<vplayer::TrackInfo> vp_track_list(TrackKind kind) const = 0;
  // The audio and subtitle tracks as the menus show them, as track-list entries.
  virtual std::vector<MpvTrack> vp_track_menu_items() const = 0;

  // -- shared settings
  virtual double sub_delay() const = 0;
  virtual bool muted() const = 0;
  virtual void set_muted(bool muted) = 0;
  virtual bool subtitles_visible() const = 0;

  // -- commands of the facade (each shows its own on-screen message)
  virtual void vp_set_volume(double percent) = 0;
  virtual void vp_set_speed_osd(double speed) = 0;
  virtual void vp_adjust_sub_delay(double seconds) = 0;
  virtual void set_pause(bool paused) = 0;
  virtual void vp_seek(double seconds) = 0;
  // To the position plus `delta`, showing the target and the duration on the video.
  virtual void vp_seek_relative(double delta) = 0;
  virtual void vp_select_audio_track(int32_t stream_index) = 0;     // -1: audio off
  virtual void vp_select_subtitle_track(int32_t stream_index) = 0;  // -1: none
  virtual void vp_toggle_subtitles() = 0;
  virtual void vp_show_osd(const std::string& text) = 0;
  virtual void vp_set_audio_langs(const std::string& langs) = 0;
  virtual void vp_set_sub_langs(const std::string& langs) = 0;
  virtual void vp_set_anime4k_mode_osd(const std::string& mode_code) = 0;
  // The mode code in effect ("off", "1" to "4").
  virtual std::string vp_anime4k_mode() const = 0;

  // -- the page around the facade
  virtual void set_title(const std::string& title) = 0;
  virtual void set_episode_label(const std::string& label) = 0;
  virtual void set_auto_next(bool on) = 0;
  // Asks the interface for a repaint when the view holds a GUI context.
  virtual void request_repaint() = 0;
  // Opens a URL or file from `start` seconds (the page's open action); the error text on failure.
  virtual std::optional<std::string> vp_ui_open_media(const std::string& url, double start, bool paused) = 0;

  // The open medium's chapters; none without a session.
  virtual std::vector<BuiltinChapter> vp_chapters() const { return {}; }

  // -- hibernation: a paused or ended session gives back its decoders and device, keeping its place
  // True when this call put the session to sleep; `full` also drops the renderer's frame.
  virtual bool vp_hibernate(bool full) { (void)full; return false; }
  virtual bool hibernated() const { return false; }
  // The player is shown in its mini window.
  virtual bool mini_active() const { return false; }
  // Back at the saved position; nothing without a hibernated session.
  virtual void wake_from_hibernate() {}

  // -- supervision: what the frame reads to move the player between running, paused and asleep
  // A step, a seek, buffering or a new frame wants frames.
  virtual bool vp_wants_repaint() const { return false; }
  // The renderer still holds a frame's textures or has work pending.
  virtual bool renderer_busy() const { return false; }
  // The session's media ahead of its clock in seconds, while it is paused or ready and not
  // buffering; none otherwise (no session, or buffering).
  virtual std::optional<double> settled_buffer_ahead() const { return std::nullopt; }
  // A series' remembered delays in seconds, set as they are (no on-screen message).
  virtual void set_delays(double sub_seconds, double audio_seconds) { (void)sub_seconds, (void)audio_seconds; }
  // The settings the user applies while the player lives.
  virtual void set_night_mode(bool on) { (void)on; }
  virtual void set_whole_episode_buffering(bool on) { (void)on; }
  // -- the picture: runs the frame tick and places the video inside the area (GUI coordinates),
  // to be painted with the rest of the frame, under the page's controls once a window context is
  // attached. GUI thread only, while a frame is being built.
  virtual void video_surface(float min_x, float min_y, float max_x, float max_y) {
    (void)min_x, (void)min_y, (void)max_x, (void)max_y;
  }
  // The main window's context, which the page's controls read input from; it outlives the view.
  virtual void attach_gui(platform::GuiContext* ctx) { (void)ctx; }
  // What the player finished since the last call that the status line reports (a screenshot
  // written or failed): the text and whether it is an error; taken once.
  virtual std::optional<std::pair<std::string, bool>> take_status_report() { return std::nullopt; }
};

// The view behind its mutex, shared by reference counting between the application, the player
// front and the page. The mutex may be the page's own, so the page's windows and the front
// take turns on one lock.
class LockedPlayerView {
 public:
  explicit LockedPlayerView(std::unique_ptr<BuiltinPlayerView> view,
                            std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>())
      : m_(std::move(mu)), view_(std::move(view)) {}

  // Runs `f` on the view with the mutex held and returns what it returns.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(*m_);
    return std::forward<F>(f)(*view_);
  }
  // A hold of the mutex across several calls of `with_held`.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(*m_); }
  // Runs `f` on the view under `held`, a hold of this view's mutex.
  template <class F>
  auto with_held(const std::unique_lock<std::mutex>& held, F&& f) {
    assert(held.owns_lock() && held.mutex() == m_.get());
    (void)held;
    return std::forward<F>(f)(*view_);
  }

 private:
  std::shared_ptr<std::mutex> m_;
  std::unique_ptr<BuiltinPlayerView> view_;  // guarded by *m_
};

using PlayerViewHandle = std::shared_ptr<LockedPlayerView>;

}  // namespace velmora_anime::player
