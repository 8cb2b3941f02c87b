/*
 * Puts the built-in player behind the view interface that the player front drives.
 * make_builtin_player_view wraps a FacadeView in a LockedPlayerView that is given the page's own
 * mutex, so the view's methods count on the page being locked already and forward to the vp
 * functions or read the player's state directly. Screenshots take a path of their own: the
 * renderer's sink hands the pixels to a detached thread, which leaves its result in a small record
 * with a separate mutex, and video_surface and take_status_report collect it later.
 * apply_builtin_start_settings stands apart and seeds a page's player with saved settings before
 * playback.
 */
#include "app/vplayer_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "app/app_ports.hpp"
#include "app/worker_threads.hpp"
#include "player_view/overlay.hpp"
#include "player_view/player_view.hpp"
#include "player_view/video_surface.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/hibernation.hpp"
#include "vplayer/status.hpp"
#include "vplayer/subtitles/sub_store.hpp"
#include "vplayer/tick.hpp"
#include "vplayer/vplayer.hpp"

namespace velmora_anime {
namespace {

namespace vp = vplayer;

// Two-way mapping: whatever is not audio is treated as a subtitle kind.
vp::TrackKind facade_kind(player::TrackKind k) {
  return k == player::TrackKind::audio ? vp::TrackKind::audio : vp::TrackKind::subtitle;
}

class FacadeView final : public player::BuiltinPlayerView {
 public:
  FacadeView(std::shared_ptr<vp::LockedView> page, std::function<void()> repaint)
      : page_(std::move(page)), repaint_(std::move(repaint)) {
    // The sink is installed under the renderer's mutex, the same one renderer_busy takes to look
    // at the renderer.
    std::lock_guard lock(p().renderer->mu);
    // The sink captures copies of outcome_ and repaint_ instead of this, so a screenshot still
    // being written can report after the view is gone. The copy comes from the member repaint_, as
    // the constructor's parameter has been moved from by now.
    p().renderer->r.screenshot_sink = [outcome = outcome_, repaint = repaint_](vp::ScreenshotPixels shot) {
      CapturedFrame frame{std::move(shot.rgba), uint32_t(shot.width), uint32_t(shot.height)};
      // Reported once the file is written (or failed), never before.
      screenshot_clipboard_thread(std::move(frame), shot.path, [outcome, repaint](const ScreenshotOutcome& o) {
        {
          // The inner scope releases the record's mutex before repaint runs, so the callback is
          // not called with it held. A later screenshot overwrites a result that nobody has
          // collected yet.
          std::lock_guard lock(outcome->mu);
          outcome->message = o.osd;
          outcome->report = std::pair{o.message, !o.ok};
        }
        if (repaint) repaint();
      });
    };
  }
  // Reading consumes the report: the exchange leaves nullopt behind, so one screenshot is reported
  // once. The bool is true for a failure, the reverse of ScreenshotOutcome::ok.
  std::optional<std::pair<std::string, bool>> take_status_report() override {
    std::lock_guard lock(outcome_->mu);
    return std::exchange(outcome_->report, std::nullopt);
  }

  bool has_session() const override { return p().session != nullptr; }
  // Without a session, this and the two queries below answer false before any session field is
  // touched.
  bool session_opened() const override { return p().session && p().session->opened.load(); }
  bool session_paused() const override { return p().session && p().session->paused.load(); }
  bool session_open_failed() const override { return p().session && p().session->demux_failed.load(); }
  std::optional<player::DialogueCoverage> sub_dialogue_coverage(double start, double end) const override {
    if (!p().session) return std::nullopt;
    const vp::PlayerSession& s = *p().session;
    auto [pieces, seconds] = vp::sub_dialogue_coverage(*s.subtitle_store, s.subtitle_track.load(), start, end);
    // The piece count is capped at UINT32_MAX before narrowing, so a huge count saturates instead
    // of wrapping round to a small one.
    return player::DialogueCoverage{static_cast<uint32_t>(std::min<uint64_t>(pieces, UINT32_MAX)), seconds};
  }

  double vp_position() const override { return vp::vp_position(p()); }
  double vp_duration() const override { return vp::vp_duration(p()); }
  bool vp_at_end() const override { return vp::vp_at_end(p()); }
  std::vector<vp::TrackInfo> vp_track_list(player::TrackKind kind) const override {
    return vp::vp_track_list(p(), facade_kind(kind)).value_or(std::vector<vp::TrackInfo>{});
  }
  std::vector<MpvTrack> vp_track_menu_items() const override {
    // The menu needs to know what is selected now as well as the tracks themselves. A subtitle
    // stream of -1 stands for the case without a session.
    vp::TrackSelection sel;
    sel.audio_stream = vp::vp_audio_track_index(p());
    sel.subtitles_visible = p().shared->subtitles_visible.load();
    sel.subtitle_stream = p().session ? p().session->subtitle_track.load() : -1;
    return vp::vp_track_menu_items(p(), sel).value_or(std::vector<MpvTrack>{});
  }

  double sub_delay() const override { return p().shared->subtitle_delay.load(); }
  bool muted() const override { return p().shared->muted.load(); }
  void set_muted(bool muted) override { p().shared->muted.store(muted); }
  bool subtitles_visible() const override { return p().shared->subtitles_visible.load(); }

  void vp_set_volume(double percent) override { vp::vp_set_volume(p(), percent); }
  void vp_set_speed_osd(double speed) override { vp::vp_set_speed_osd(p(), speed); }
  void vp_adjust_sub_delay(double seconds) override { vp::vp_adjust_sub_delay(p(), seconds); }
  void set_pause(bool paused) override { vp::set_pause(p(), paused); }
  void vp_seek(double seconds) override { vp::vp_seek(p(), seconds); }
  void vp_seek_relative(double delta) override { vp::vp_seek_relative(p(), delta); }
  void vp_select_audio_track(int32_t stream_index) override { vp::vp_select_audio_track(p(), stream_index); }
  void vp_select_subtitle_track(int32_t stream_index) override { vp::vp_select_subtitle_track(p(), stream_index); }
  void vp_toggle_subtitles() override { vp::vp_toggle_subtitles(p()); }
  void vp_show_osd(const std::string& text) override { vp::vp_show_osd(p(), text); }
  void vp_set_audio_langs(const std::string& langs) override { vp::vp_set_audio_langs(p(), langs); }
  void vp_set_sub_langs(const std::string& langs) override { vp::vp_set_sub_langs(p(), langs); }
  void vp_set_anime4k_mode_osd(const std::string& mode) override { vp::vp_set_anime4k_mode_osd(p(), mode); }
  std::string vp_anime4k_mode() const override { return p().anime4k_mode; }

  void set_title(const std::string& title) override { page_->view.title = title; }
  void set_episode_label(const std::string& label) override { page_->view.episode_label = label; }
  void set_auto_next(bool on) override { page_->view.auto_next = on; }
  void request_repaint() override {
    if (repaint_) repaint_();
  }
  std::vector<player::BuiltinChapter> vp_chapters() const override {
    std::vector<player::BuiltinChapter> out;
    for (auto& c : vp::vp_chapters(p()).value_or(std::vector<vp::ChapterInfo>{})) out.push_back({c.title, c.start, c.end});
    return out;
  }
  bool vp_wants_repaint() const override { return vp::vp_wants_repaint(p()); }
  bool renderer_busy() const override {
    std::lock_guard lock(p().renderer->mu);
    const vp::VideoRenderer& r = p().renderer->r;
    // Busy covers a frame or subtitle still pending, a compile in progress and entries left in the
    // prewarm queue; any one of them is enough.
    return r.pending_frame || r.next_frame || r.pending_subtitle || r.compiling || !r.prewarm_queue.empty();
  }
  // Gives a figure just when the buffer state is steady: paused, or opened and not buffering. A
  // paused session answers even while it buffers, whereas a running one that is still opening or
  // buffering gives nullopt. Negative amounts are raised to 0.
  std::optional<double> settled_buffer_ahead() const override {
    if (!p().session) return std::nullopt;
    const vp::PlayerSession& s = *p().session;
    if (!s.paused.load() && !(s.opened.load() && !s.buffering.load())) return std::nullopt;
    return std::max(vp::session_buffered_ahead(s), 0.0);
  }
  void set_delays(double sub_seconds, double audio_seconds) override {
    vp::vp_set_sub_delay(p(), sub_seconds);
    // Rounded to whole milliseconds: 0.12345 s becomes 123.45, then 123, and is stored as 0.123.
    p().shared->audio_delay.store(std::round(audio_seconds * 1000.0) / 1000.0);
  }
  void set_night_mode(bool on) override { p().shared->night_mode.store(on); }
  void set_whole_episode_buffering(bool on) override { vp::vp_set_background_buffering(p(), on); }
  void video_surface(float min_x, float min_y, float max_x, float max_y) override {
    std::optional<std::string> shot;
    {
      std::lock_guard lock(outcome_->mu);
      // The message is taken out under the record's mutex and shown after the lock is dropped, so
      // the writer thread is not held up by the on-screen text. Taking it also keeps the next
      // frame from showing it again.
      shot = std::exchange(outcome_->message, std::nullopt);
    }
    if (shot) vp::vp_show_osd(p(), *shot);
    // With a GUI context attached, the overlay draws the whole area and the function ends here.
    // The code below is the fallback without one: the bare video surface, repainted at a pace of
    // 1/60 s.
    if (gui_ != nullptr) {
      vp::vp_overlay(*gui_, page_->view, {min_x, min_y}, {max_x, max_y});
      return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    vp::vp_video_surface(p(), nullptr, {min_x, min_y}, {max_x, max_y},
                         io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f, false);
    vp::vp_frame_paced_repaint(1.0f / 60.0f);
  }
  void attach_gui(platform::GuiContext* ctx) override { gui_ = ctx; }
  bool vp_hibernate(bool full) override { return vp::vp_hibernate(p(), full); }
  bool hibernated() const override { return p().session && p().session->hibernated.load(); }
  bool mini_active() const override { return page_->view.mini; }
  void wake_from_hibernate() override { vp::wake_from_hibernate(p(), false, 0.0); }
  // The result is the error text, so nullopt means success. A repaint is requested on success
  // alone; after a failure the caller has the message to show.
  std::optional<std::string> vp_ui_open_media(const std::string& url, double start, bool paused) override {
    vp::OpenOptions options;
    options.start_position = start;
    options.start_paused = paused;
    auto opened = vp::vp_ui_open_media(page_->view, url, options);
    if (!opened) return opened.error().message;
    request_repaint();
    return std::nullopt;
  }

 private:
  // What the screenshot writer reported, shown on the player by the next frame.
  struct Outcome {
    // Separate from the page's lock because the screenshot thread writes here without holding the
    // page.
    std::mutex mu;
    std::optional<std::string> message;                     // guarded by mu: for the on-screen text
    std::optional<std::pair<std::string, bool>> report;     // guarded by mu: for the status line
  };
  // Shared with the renderer's sink and the screenshot thread, which keep the record alive for as
  // long as they need it.
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
  platform::GuiContext* gui_ = nullptr;  // the main window's, once attached
  // The page's view; its lock is held by the caller of every call here (see make_builtin_player_view).
  std::shared_ptr<vp::LockedView> page_;
  std::function<void()> repaint_;

  // Both overloads reach the player through page_, so a reference from them is valid while the
  // page lives and should be used under the page's lock.
  vp::VPlayer& p() { return page_->view.player; }
  const vp::VPlayer& p() const { return page_->view.player; }
};

}  // namespace

player::PlayerViewHandle make_builtin_player_view(std::shared_ptr<vplayer::LockedView> page,
                                                  std::function<void()> repaint) {
  // The front's calls take the page's own lock (the alias keeps the page alive with it).
  std::shared_ptr<std::mutex> mu(page, &page->mu);
  // The mutex alias above has to be made before this line, since page is moved into the view here
  // and would be null afterwards.
  return std::make_shared<player::LockedPlayerView>(std::make_unique<FacadeView>(std::move(page), std::move(repaint)),
                                                    std::move(mu));
}

player::PlayerViewHandle make_builtin_player_view(std::function<void()> repaint) {
  return make_builtin_player_view(vplayer::vp_view_new(), std::move(repaint));
}

// The caller holds the view's lock. Volume and subtitle scale are clamped here, while speed and
// background buffering go through the player's own setters.
void apply_builtin_start_settings(vplayer::PlayerView& view, const PlayerStartSettings& s) {
  vp::VPlayer& p = view.player;
  vp::PlayerShared& shared = *p.shared;
  // Stored as they are, with no on-screen message: nothing plays yet.
  shared.volume.store(std::clamp(s.volume, 0.0, 130.0));
  shared.muted.store(s.muted);
  vp::vp_set_speed(p, s.speed);
  // A saved scale of 5.0 starts as 3.0, and 0.1 starts as 0.3.
  shared.subtitle_scale.store(std::clamp(s.sub_scale, 0.3, 3.0));
  shared.night_mode.store(s.night_mode_audio);
  vp::vp_set_background_buffering(p, s.buffer_whole_episode);
  {
    // The device has a mutex of its own, unlike the neighbouring values that are set with store(),
    // so it must be assigned under that lock.
    std::lock_guard lock(shared.audio_device_mu);
    shared.audio_device = s.audio_device;
  }
  // The mode kept in the settings is the one the first picture is drawn in: no other mode's
  // programs are built for it.
  if (s.anime4k_mode && p.anime4k_mode != *s.anime4k_mode) vp::vp_set_anime4k_mode(p, *s.anime4k_mode);
  // The setting holds two corners, while the rectangle takes a corner and a size: {100, 50, 500,
  // 275} becomes position 100, 50 with size 400 by 225. Without a saved rectangle the view keeps
  // the one it has.
  if (const auto& r = s.mini_rect) view.mini_rect = platform::Rect{(*r)[0], (*r)[1], (*r)[2] - (*r)[0], (*r)[3] - (*r)[1]};
}

}  // namespace velmora_anime
