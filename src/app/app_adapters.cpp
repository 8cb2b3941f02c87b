/*
 * Binds the app's abstract ports to the real things behind them: the SDL window, mpv or the
 * built-in player, the stream engine, AniList, the settings and cache files, Discord and OpenGL.
 * Callers get the ports from the make_ functions near the end and never see the concrete classes.
 * Work that takes time comes back as an rt::Task, which reports its outcome as a message through
 * the UiSender it was given. Player calls go through one shared front, which either hands out a
 * handle to the built-in player or, without one, leaves mpv in charge. The built-in player's page
 * has its own mutex, so code reading the page's fields takes that lock first. load_start_data runs
 * apart from the ports and gathers what earlier runs saved.
 */
#include "app/app_adapters.hpp"

#include <SDL.h>
#include <epoxy/gl.h>

#include <nlohmann/json.hpp>

#include "anilist/account.hpp"
#include "anilist/catalogue.hpp"
#include "anilist/client.hpp"
#include "anilist/franchise.hpp"
#include "anilist/home_cache.hpp"
#include "anilist/records.hpp"
#include "app/app.hpp"
#include "app/stream_port.hpp"
#include "app/vplayer_bridge.hpp"
#include "app/worker_threads.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "net/http_clients.hpp"
#include "platform/foreground.hpp"
#include "platform/gui_frame_cache.hpp"
#include "platform/gui_shell.hpp"
#include "platform/keep_awake.hpp"
#include "platform/power_mode.hpp"
#include "platform/spawned_process.hpp"
#include "player/chapter_skip.hpp"
#include "player/mpv_controller.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "player/status_monitor.hpp"
#include "player_view/focus_rule.hpp"
#include "player_view/mini_player.hpp"
#include "player_view/player_view.hpp"
#include "records/atomic_file.hpp"
#include "records/blocking_jobs.hpp"
#include "records/paths.hpp"
#include "records/user_data.hpp"
#include "rt/http_client.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "tasks/anilist_tasks.hpp"
#include "tasks/autotest.hpp"
#include "tasks/cache_tasks.hpp"
#include "tasks/discovery_tasks.hpp"
#include "tasks/play_tasks.hpp"
#include "text/display_text.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "ui/cover_decode.hpp"
#include "ui/remembered_state.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/status.hpp"
#include "vplayer/vplayer.hpp"

namespace velmora_anime {
namespace {

// The window side of the app. It keeps only a reference to the GUI context, so the context has to
// outlive the port, while the waker is shared and can be handed to closures and to the media-keys
// thread.
class GuiShellPort final : public ShellPort {
 public:
  GuiShellPort(platform::GuiContext& ctx, rt::Executor ex)
      : ctx_(ctx), waker_(ctx.waker()), ex_(std::move(ex)) {}
  GuiShellPort(const GuiShellPort&) = delete;
  GuiShellPort& operator=(const GuiShellPort&) = delete;
  // The media-keys thread reads the X display and the run time's clock: it ends before the window
  // and the process's statics go.
  ~GuiShellPort() override {
    // The stop flag goes first: a join without it would wait for a thread nobody has told to end.
    // Both steps are skipped when no media keys were ever started.
    if (media_keys_state_) media_keys_state_->stop();
    if (media_keys_.joinable()) media_keys_.join();
  }
  void request_repaint() override { waker_->request_repaint(); }
  void request_repaint_after(std::chrono::milliseconds d) override { waker_->request_repaint_after(d); }
  void close_window() override { waker_->close(); }
  void close_window_after(std::chrono::milliseconds delay) override { autotest_close_after_delay(waker_, delay); }
  // The namespace is spelled out because the member has the same name as the free function; a
  // plain call would find the member again and recurse.
  void set_keep_awake(bool on) override { velmora_anime::set_keep_awake(on); }
  bool app_is_foreground() override { return platform::app_is_foreground(); }
  std::function<void()> repainter() override {
    // The closure holds the waker and not this port, so it can still be called after the port is
    // gone.
    return [w = waker_] { w->request_repaint(); };
  }
  // Success means only that xdg-open was started. Its exit code is not looked at, so a desktop
  // without a handler for folders still gives an ok status here.
  rt::Status open_folder(const std::filesystem::path& dir) override {
    std::vector<std::string> argv{"xdg-open", dir.string()};
    auto child = platform::SpawnedProcess::spawn(argv, ex_);
    if (!child) return std::move(child).error();
    // The child is waited for in a detached task, so that it leaves no zombie process behind and
    // the caller does not block until xdg-open ends.
    rt::spawn_detached(ex_, reap(std::move(*child)));
    return {};
  }
  void start_media_keys(player::MediaKeySink sink, std::shared_ptr<player::MediaKeysState> state) override {
    // A second call is a no-op while the first thread is held, and the sink and state passed to it
    // are dropped. Assigning over a joinable std::thread would terminate the process.
    if (media_keys_.joinable()) return;
    // Copied before the move on the next line, since the destructor needs the same state object
    // the thread watches in order to stop it.
    media_keys_state_ = state;
    media_keys_ = player::start_media_keys_thread(std::move(sink), waker_, std::move(state));
  }
  void set_fullscreen(bool on) override { ctx_.set_fullscreen(on); }
  void restore_window() override {
    SDL_Window* w = ctx_.window();
    // Acts on a minimized window only. One that is merely behind others is neither restored nor
    // raised, so this call does not pull it to the front.
    if (w == nullptr || (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED) == 0) return;
    SDL_RestoreWindow(w);
    SDL_RaiseWindow(w);
  }
  bool clicks_act() override { return vplayer::vp_track_focus_state(ctx_); }
  std::optional<Anime> take_hovered_anime() override { return ui::take_hovered_anime(); }

 private:
  // Takes the child by value, so the coroutine frame owns the process until the wait is over.
  static rt::Task<void> reap(platform::SpawnedProcess child) { (void)co_await child.wait(); }

  platform::GuiContext& ctx_;
  std::shared_ptr<platform::GuiWaker> waker_;
  rt::Executor ex_;
  std::shared_ptr<player::MediaKeysState> media_keys_state_;
  std::thread media_keys_;
};

// Player failures are the player's own to report; these commands drop them.
rt::Task<void> ignore(rt::Task<rt::Status> t) { (void)co_await std::move(t); }

// The middle way between dropping a failure and showing it: a failed seek leaves a line in the log
// and the user sees nothing.
rt::Task<void> log_seek_failure(rt::Task<rt::Status> t) {
  auto r = co_await std::move(t);
  if (!r) rt::log::log(rt::log::Level::warn, kUiLogTarget, "mpv seek failed: {}", r.error().message);
}

// A player command's failure reaches the status line with the next frame; it asks for none.
rt::Task<void> report_failure(rt::Task<rt::Status> t, std::string what, UiSender ui) {
  // The prefix came in by value and lives in the coroutine frame, so it is still there after the
  // wait. With "mpv set_pause failed" and an error text of "timeout" the message reads "mpv
  // set_pause failed: timeout".
  auto r = co_await std::move(t);
  if (!r) ui.post(msg::Error{fmt::format("{}: {}", what, r.error().message)});
}

// The engine's figures of the stream that feeds the player: the first registered stream that is
// not a prepared one; a web link or a Debrid stream reports nothing.
class RegistryStreamSource final : public player::PlayingStreamSource {
 public:
  explicit RegistryStreamSource(torrent::engine::StreamServer streams) : streams_(std::move(streams)) {}
  rt::Task<std::optional<player::PlayingStreamSnapshot>> playing_stream() override {
    // These two pointers carry the result out of the locked block. The registry's lock is released
    // before the slot's own locks are awaited, so a busy torrent does not keep the registry locked
    // meanwhile.
    std::shared_ptr<torrent::engine::TorrentSlot> slot;
    std::shared_ptr<torrent::engine::ErrorSlot> error;
    {
      auto lock = co_await streams_.registry->lock.read();
      for (const auto& [key, entry] : streams_.registry->value) {
        if (entry.prefetch->load()) continue;
        // The first entry that is not prepared settles the answer. If it is a web link or a Debrid
        // stream the search ends with nothing, even when a torrent entry follows it in the
        // registry.
        if (is_web_link(entry.stream.link) || entry.debrid->load()) co_return std::nullopt;
        slot = entry.torrent;
        error = entry.error;
        break;
      }
    }
    // Reached with no slot when the registry is empty or holds prepared streams only.
    if (!slot) co_return std::nullopt;
    player::PlayingStreamSnapshot snap;
    {
      auto lock = co_await error->lock.read();
      snap.error = error->value;
    }
    // A stream error wins over the figures: the snapshot then carries the error and no torrent,
    // and the torrent is not asked at all.
    if (snap.error) co_return snap;
    std::shared_ptr<libpeerweave::ManagedTorrent> torrent;
    {
      auto lock = co_await slot->mutex.lock();
      // Copying the shared pointer keeps the torrent alive for the calls below, even if the slot
      // is emptied once its lock is released.
      torrent = slot->value;
    }
    // An empty snapshot is not the same as none: it says that an engine stream is playing but has
    // no torrent to give figures yet.
    if (!torrent) co_return snap;
    const auto stats = libpeerweave::managed_torrent_stats(*torrent);
    player::TorrentSnapshot t;
    t.state = std::string(libpeerweave::torrent_state_name_fmt(stats.state));
    t.downloaded_bytes = stats.progress_bytes;
    t.total_bytes = stats.total_bytes;
    t.error = stats.error;
    // Peers, seeds and speed exist only while the torrent is live. Otherwise those fields keep
    // their defaults, while state, byte counts and error are filled in either way.
    if (stats.live) {
      t.live = true;
      t.peers = stats.live->peers.live;
      t.seeds = stats.live->peers.live_seeders;
      t.download_mbps = stats.live->download_speed;
    }
    t.name = libpeerweave::managed_torrent_name(*torrent);
    snap.torrent = std::move(t);
    co_return snap;
  }

 private:
  torrent::engine::StreamServer streams_;
};

// The live rectangle of an open mini window, else the remembered one, as (min x, min y, max x, max y).
std::optional<std::array<float, 4>> live_or_kept_mini_rect(const vplayer::PlayerView& v) {
  // The live rectangle takes precedence, so a window being moved reports where it is now and not
  // where it was last remembered.
  const auto& r = v.mini_rect_live ? v.mini_rect_live : v.mini_rect;
  if (!r) return std::nullopt;
  // Turns position and size into two corners: x 100, y 50, w 320, h 180 becomes 100, 50, 420, 230.
  return std::array<float, 4>{r->x, r->y, r->x + r->w, r->y + r->h};
}

// Without a built-in player's page the frame's step finds nothing to read or write.
class NoBuiltinFrame final : public BuiltinFrame {
 public:
  std::optional<BuiltinMediaFacts> media_facts() override { return std::nullopt; }
  std::optional<player::DialogueCoverage> dialogue(double, double) override { return std::nullopt; }
  bool has_session() override { return false; }
  void set_labels(const std::string&, const std::string&) override {}
  std::optional<std::pair<std::string, bool>> take_status_report() override { return std::nullopt; }
  void sync_overlay(const OverlaySync&) override {}
  std::optional<std::array<float, 4>> mini_rect() override { return std::nullopt; }
};

// The page and its view under the one hold of the page's lock. `view` is the front's handle: none
// while mpv is the backend, and then no medium, session or labels are the built-in player's.
class HeldBuiltinFrame final : public BuiltinFrame {
 public:
  // Stores references to the page and to the lock, so an object of this class must not outlive the
  // block that holds them. The lock is handed to with_held as the sign that the mutex is already
  // taken; the ordinary with is not used here.
  HeldBuiltinFrame(vplayer::LockedView& page, player::PlayerViewHandle view, player::PlayerViewHandle made,
                   const std::unique_lock<std::mutex>& held)
      : page_(page), view_(std::move(view)), made_(std::move(made)), held_(held) {}

  std::optional<BuiltinMediaFacts> media_facts() override {
    if (!view_) return std::nullopt;
    return view_->with_held(held_, [](player::BuiltinPlayerView& p) -> std::optional<BuiltinMediaFacts> {
      // A session that exists but has not finished opening has no chapters or duration to offer
      // yet, so it counts as no medium.
      if (!p.session_opened()) return std::nullopt;
      std::vector<player::MediaChapter> chapters;
      // Copies the player's chapters into the plain type the skip logic takes, keeping start, end
      // and title.
      for (auto& c : p.vp_chapters()) chapters.push_back({c.start, c.end, c.title});
      const double duration = p.vp_duration();
      // The skip logic gets the subtitles' dialogue coverage as a callback. It runs inside this
      // same hold, which is why it may call the player directly.
      auto skips = player::chapter_skip_segments(chapters, duration,
                                                 [&](double start, double end) { return p.sub_dialogue_coverage(start, end); });
      return BuiltinMediaFacts{duration, std::move(skips.segments), skips.opening_accepted};
    });
  }
  std::optional<player::DialogueCoverage> dialogue(double start, double end) override {
    if (!view_) return std::nullopt;
    return view_->with_held(held_, [&](player::BuiltinPlayerView& p) { return p.sub_dialogue_coverage(start, end); });
  }
  bool has_session() override {
    // Gives false both when mpv is the backend and when the built-in player is idle.
    return view_ && view_->with_held(held_, [](player::BuiltinPlayerView& p) { return p.has_session(); });
  }
  void set_labels(const std::string& title, const std::string& label) override {
    if (!view_) return;
    view_->with_held(held_, [&](player::BuiltinPlayerView& p) {
      p.set_title(title);
      p.set_episode_label(label);
    });
  }
  std::optional<std::pair<std::string, bool>> take_status_report() override {
    // Asks the player that was made, not the front's current one. A report left over from just
    // before a switch to mpv can therefore still be collected.
    if (!made_) return std::nullopt;
    return made_->with_held(held_, [](player::BuiltinPlayerView& p) { return p.take_status_report(); });
  }
  void sync_overlay(const OverlaySync& sync) override {
    // These are fields of the page itself, so they are written even while mpv is the backend and
    // no view handle exists.
    vplayer::PlayerView& v = page_.view;
    v.has_prev = sync.has_prev;
    v.has_next = sync.has_next;
    v.auto_skip_op = sync.auto_skip_op;
    v.auto_skip_ed = sync.auto_skip_ed;
    v.next_notice = sync.next_notice;
    v.next_notice_remaining = sync.next_notice_remaining;
    v.next_notice_total = sync.next_notice_total;
    // Entering asks for three things: the page is not already mini, a session exists, and that
    // session is not paused. A paused film stays where it is.
    if (sync.auto_mini == OverlaySync::AutoMini::enter_if_playing && !v.mini && v.player.session &&
        !v.player.session->paused.load()) {
      // Only a request is set here; the page's own mini flag stays as it is.
      v.mini_request = true;
    } else if (sync.auto_mini == OverlaySync::AutoMini::leave && v.mini) {
      v.mini_request = false;
    }
    // Badge, fullscreen and markers are optional in the sync. An absent one means no change, not a
    // reset, so clearing the badge needs an empty text and not a missing one.
    if (sync.badge) v.badge_text = *sync.badge;
    if (sync.fullscreen) v.fullscreen = *sync.fullscreen;
    if (sync.markers) v.skip_markers = *sync.markers;
  }
  std::optional<std::array<float, 4>> mini_rect() override { return live_or_kept_mini_rect(page_.view); }

 private:
  vplayer::LockedView& page_;
  player::PlayerViewHandle view_;
  player::PlayerViewHandle made_;
  const std::unique_lock<std::mutex>& held_;
};

// One port for two players. Most commands go to the mpv_ functions with the front; calls that only
// the built-in player understands take its handle from the front and do nothing, or return an
// empty answer, when there is none.
class FrontPlayerPort final : public PlayerPort {
 public:
  // Members are initialised in the order they are declared, so the read-ahead flag is copied
  // before the server is moved into the stream source. Changing the order of the fields below
  // would read from a moved-from server.
  FrontPlayerPort(player::MpvFront front, torrent::engine::StreamServer streams)
      : front_(std::move(front)),
        read_ahead_to_end_(streams.read_ahead_to_end),
        stream_source_(make_playing_stream_source(std::move(streams))) {}
  rt::Task<void> set_volume(double v) override { return ignore(player::mpv_set_volume(front_, v)); }
  rt::Task<void> set_mute(bool m) override { return ignore(player::mpv_set_mute(front_, m)); }
  rt::Task<void> set_speed(double s) override { return ignore(player::mpv_set_speed(front_, s)); }
  rt::Task<void> set_ontop(bool on) override { return ignore(player::mpv_set_ontop(front_, on)); }
  rt::Task<void> set_sub_delay(double s) override { return ignore(player::mpv_set_sub_delay(front_, s)); }
  rt::Task<void> set_pause(bool paused, UiSender ui) override {
    return report_failure(player::mpv_set_pause(front_, paused), "mpv set_pause failed", std::move(ui));
  }
  rt::Task<void> toggle_pause(UiSender ui) override { return toggle(front_, std::move(ui)); }
  rt::Task<void> seek_absolute(double s) override { return log_seek_failure(player::mpv_seek_absolute(front_, s)); }
  // The same command as seek_absolute, but a failure is dropped without even a log line.
  rt::Task<void> resume_seek(double s) override { return ignore(player::mpv_seek_absolute(front_, s)); }
  rt::Task<void> seek_relative(double s) override { return seek_by(front_, s); }
  rt::Task<void> show_text(std::string text, uint64_t duration_ms) override {
    return player::mpv_show_text(front_, std::move(text), duration_ms);
  }
  bool uses_builtin() override { return front_->uses_builtin_player(); }
  bool builtin_has_session() override {
    // The front's handle is asked and not builtin_. A built-in player that was made but is not in
    // use therefore does not count as having a session.
    auto v = front_->builtin_player_handle();
    return v && v->with([](player::BuiltinPlayerView& p) { return p.has_session(); });
  }
  bool builtin_paused() override {
    auto v = front_->builtin_player_handle();
    // A session still opening is reported as not paused, so false here does not prove that
    // something is playing.
    return v && v->with([](player::BuiltinPlayerView& p) { return p.has_session() && p.session_opened() && p.session_paused(); });
  }
  rt::Task<void> select_sub_track(std::optional<int64_t> id, UiSender ui) override {
    return report_failure(player::mpv_set_sub_track(front_, id), "Failed to switch subtitle track", std::move(ui));
  }
  rt::Task<void> select_audio_track(int64_t id, UiSender ui) override {
    return report_failure(player::mpv_set_audio_track(front_, id), "Failed to switch audio track", std::move(ui));
  }
  rt::Task<void> apply_track_choice(TrackChoice c) override { return track_choice(front_, c); }
  rt::Task<void> poll_status(StatusPollRequest r, std::shared_ptr<std::atomic<bool>> busy, UiSender ui) override {
    // Everything the poll needs is copied or moved into this one struct, so the request itself
    // need not live as long as the task does.
    player::PollInputs in{.front = front_,
                          .streams = stream_source_,
                          .generation = r.generation,
                          .stream_url = std::move(r.stream_url),
                          .skip_segments = std::move(r.skip_segments),
                          .skip_openings = r.skip_openings,
                          .skip_endings = r.skip_endings,
                          .resume_pending = r.resume_pending,
                          .want_duration = r.want_duration,
                          .want_tracks = r.want_tracks};
    // The poll decides the repaint: a quiet report of the built-in player asks for none.
    auto report = [tx = ui.tx](player::PlayerStatus s) {
      // The figures stay absent when the poll had none, which lets the receiver tell no figures
      // from figures that are zero.
      std::optional<StreamStats> stats;
      if (s.stats) {
        stats = StreamStats{.status_text = s.stats->status_text,
                            .torrent_name = s.stats->torrent_name,
                            .error = s.stats->error,
                            .download_mbps = s.stats->download_mbps,
                            .progress_percent = s.stats->progress_percent,
                            .peers = s.stats->peers,
                            .seeds = s.stats->seeds};
      }
      // The generation travels with the status, so the receiver can match the report to the
      // playback it was asked for.
      tx.send(msg::PlayerStatus{.position = s.position,
                                .duration = s.duration,
                                .skipped = s.skipped,
                                .tracks = std::move(s.tracks),
                                .stats = std::move(stats),
                                .generation = s.generation,
                                .connected = s.connected,
                                .loaded = s.loaded,
                                .eof = s.eof,
                                .paused = s.paused});
    };
    return player::mpv_poll_status(std::move(in), std::move(report), std::move(busy), ui.repaint);
  }
  rt::Task<void> apply_track_prefs(std::string audio, std::string subs, std::string anime4k) override {
    return track_prefs(front_, std::move(audio), std::move(subs), std::move(anime4k));
  }
  rt::Task<void> launch(PlayerLaunch l, UiSender ui) override { return launch_task(front_, std::move(l), std::move(ui)); }
  // The built-in player is made the first time it is asked for and FFmpeg loads.
  bool builtin_available() override {
    // A failed attempt is not remembered: each call tests availability again until the player has
    // been made, and later calls return the same one.
    if (!builtin_ && vplayer::builtin_player_available()) {
      page_ = vplayer::vp_view_new();
      std::function<void()> repaint;
      // The callback holds the waker and not the GUI context. Without an attached window the
      // callback stays empty.
      if (gui_ != nullptr) repaint = [w = gui_->waker()] { w->request_repaint(); };
      builtin_ = make_builtin_player_view(page_, std::move(repaint));
      if (gui_ != nullptr) builtin_->with([&](player::BuiltinPlayerView& p) { p.attach_gui(gui_); });
      // Settings that arrived before the player existed are replayed now. builtin_ has to be set
      // by this point, because apply_start_settings returns before touching the page when it is
      // empty.
      if (start_) apply_start_settings(*start_);
    }
    return builtin_ != nullptr;
  }
  void use_builtin(bool on) override {
    if (!on && page_) {
      // mpv takes over: the built-in player's media closes first, or it would keep decoding.
      std::lock_guard lock(page_->mu);
      vplayer::vp_ui_close_player(page_->view);
    }
    // An empty handle makes mpv the backend. The player and its page are kept, so switching back
    // uses the same ones instead of making new ones.
    front_->set_builtin_player(on ? builtin_ : nullptr);
  }
  void set_builtin_media_path(std::optional<std::string> path) override { front_->set_builtin_media_path(std::move(path)); }
  void apply_start_settings(const PlayerStartSettings& s) override {
    front_->set_buffer_whole_episode(s.buffer_whole_episode);
    // The stream server keeps fetching to the end of the file for either player.
    if (read_ahead_to_end_) read_ahead_to_end_->store(s.buffer_whole_episode);
    // Kept even when a built-in player exists, and before the early return below, so that a player
    // made later can be given the same settings.
    start_ = s;
    if (!builtin_) return;
    std::lock_guard lock(page_->mu);
    apply_builtin_start_settings(page_->view, s);
  }
  void apply_saved_settings(bool night_mode_audio, bool buffer_whole_episode) override {
    // The built-in player takes the new flags first, under its lock; the front's and the stream
    // server's copies follow it.
    if (builtin_) {
      builtin_->with([&](player::BuiltinPlayerView& p) {
        p.set_night_mode(night_mode_audio);
        p.set_whole_episode_buffering(buffer_whole_episode);
      });
    }
    front_->set_buffer_whole_episode(buffer_whole_episode);
    if (read_ahead_to_end_) read_ahead_to_end_->store(buffer_whole_episode);
    // A built-in player made later starts with these too.
    if (start_) {
      start_->night_mode_audio = night_mode_audio;
      start_->buffer_whole_episode = buffer_whole_episode;
    }
  }
  std::optional<std::string> open_builtin_media(const std::string& media, const std::string& title,
                                                const std::string& subtitle, double start) override {
    // With no built-in player in charge the caller gets the reason as text. Otherwise title, label
    // and opening happen under one hold, so no frame can draw the new film under the old title.
    auto v = front_->builtin_player_handle();
    if (!v) return std::string("the built-in player is not running");
    return v->with([&](player::BuiltinPlayerView& p) {
      p.set_title(title);
      p.set_episode_label(subtitle);
      return p.vp_ui_open_media(media, start, false);
    });
  }
  void builtin_series_prefs(const BuiltinSeriesPrefs& prefs) override {
    auto v = front_->builtin_player_handle();
    if (!v) return;
    v->with([&](player::BuiltinPlayerView& p) {
      // The delays are set every time, whereas a language list is touched only when the
      // preferences carry one. A missing list leaves the player's current choice alone.
      p.set_delays(prefs.sub_delay, prefs.audio_delay);
      if (prefs.audio_langs) p.vp_set_audio_langs(*prefs.audio_langs);
      if (prefs.sub_langs) p.vp_set_sub_langs(*prefs.sub_langs);
    });
  }
  BuiltinSnapshot builtin_snapshot() override {
    auto v = front_->builtin_player_handle();
    if (!v) return {};
    // All the flags are read in one hold, so they describe the same moment. Separate calls could
    // pair the pause state of one medium with the end of another.
    return v->with([](player::BuiltinPlayerView& p) {
      BuiltinSnapshot s;
      s.has_session = p.has_session();
      // Without a session the remaining fields keep their defaults and are not asked for.
      if (!s.has_session) return s;
      s.opened = p.session_opened();
      s.paused = p.session_paused();
      s.session_hibernated = p.hibernated();
      s.ended = p.vp_at_end();
      s.wants_repaint = p.vp_wants_repaint();
      s.renderer_busy = p.renderer_busy();
      s.mini_active = p.mini_active();
      s.open_failed = p.session_open_failed();
      return s;
    });
  }
  void builtin_hibernate(bool full) override {
    if (auto v = front_->builtin_player_handle()) v->with([&](player::BuiltinPlayerView& p) { p.vp_hibernate(full); });
  }
  void builtin_wake() override {
    if (auto v = front_->builtin_player_handle()) v->with([](player::BuiltinPlayerView& p) { p.wake_from_hibernate(); });
  }
  std::function<bool()> builtin_settled() override {
    // The handle is captured now, so the test goes on watching this player even if the backend
    // changes later. It is settled when there is no player, no session, or a hibernated session
    // whose renderer is idle; hibernated alone is not enough.
    return [v = front_->builtin_player_handle()] {
      return !v || v->with([](player::BuiltinPlayerView& p) { return !p.has_session() || (p.hibernated() && !p.renderer_busy()); });
    };
  }
  std::optional<double> builtin_buffer_ahead() override {
    auto v = front_->builtin_player_handle();
    if (!v) return std::nullopt;
    return v->with([](player::BuiltinPlayerView& p) { return p.settled_buffer_ahead(); });
  }
  void builtin_video_surface(float min_x, float min_y, float max_x, float max_y) override {
    if (auto v = front_->builtin_player_handle())
      v->with([&](player::BuiltinPlayerView& p) { p.video_surface(min_x, min_y, max_x, max_y); });
  }
  void attach_gui(platform::GuiContext& ctx) override {
    // The order of attaching and making does not matter for this step: an existing player is
    // attached here, and one made later is attached in builtin_available from the pointer kept
    // now.
    gui_ = &ctx;
    if (builtin_) builtin_->with([&](player::BuiltinPlayerView& p) { p.attach_gui(gui_); });
  }
  void builtin_mini_window() override {
    // With mpv playing the built-in player has nothing to show in a window of its own.
    if (gui_ != nullptr && page_ && front_->builtin_player_handle()) vplayer::vp_mini_player_window(*gui_, page_);
  }
  void with_builtin_frame(const std::function<void(BuiltinFrame&)>& f) override {
    if (!page_) {
      NoBuiltinFrame none;
      // The callback runs in either case, so the caller needs no separate path for a missing page.
      f(none);
      return;
    }
    // The page's lock is the view's: one hold covers the view's calls and the page's fields.
    std::unique_lock lock(page_->mu);
    // Two handles go in: the front's, which is empty while mpv plays, and the player that was
    // made, which is needed for its last status report.
    HeldBuiltinFrame frame(*page_, front_->builtin_player_handle(), builtin_, lock);
    f(frame);
  }
  std::vector<vplayer::PlayerAction> builtin_take_actions() override {
    if (!page_) return {};
    std::lock_guard lock(page_->mu);
    // Takes the list and leaves an empty one in its place under the lock, so each action is handed
    // out once and one added afterwards waits for the next call.
    return std::exchange(page_->view.actions, {});
  }
  std::optional<std::vector<MpvTrack>> builtin_tracks() override {
    // None means that the built-in player is not the one in charge, which differs from an empty
    // list of a medium without tracks.
    if (!page_ || !front_->builtin_player_handle()) return std::nullopt;
    std::lock_guard lock(page_->mu);
    const vplayer::VPlayer& p = page_->view.player;
    vplayer::TrackSelection sel;
    sel.audio_stream = vplayer::vp_audio_track_index(p);
    sel.subtitles_visible = p.shared->subtitles_visible.load();
    // Without a session the subtitle stream is passed as -1, so that no stream index from 0
    // upwards is taken as the selected one.
    sel.subtitle_stream = p.session ? p.session->subtitle_track.load() : -1;
    return vplayer::vp_tracks_filtered(p, sel);
  }
  BuiltinDebugState builtin_debug_state() override {
    if (!page_ || !front_->builtin_player_handle()) return {};
    std::lock_guard lock(page_->mu);
    const vplayer::PlayerView& v = page_->view;
    const vplayer::VPlayer& p = v.player;
    BuiltinDebugState s;
    s.position = vplayer::vp_position(p);
    s.duration = vplayer::vp_duration(p);
    s.mini = v.mini;
    s.anime4k_mode = p.anime4k_mode;
    s.stats = vplayer::vp_stats_text(p);
    // The session's flags are atomics read through a pointer that may be empty. When it is,
    // has_session and the three flags keep their defaults, while position, duration and statistics
    // are still filled from the player.
    if (p.session) {
      s.has_session = true;
      s.opened = p.session->opened.load();
      s.paused = p.session->paused.load();
      s.hibernated = p.session->hibernated.load();
    }
    return s;
  }
  rt::Task<void> autotest_load(std::string path) override { return tasks::autotest_load_task(front_, std::move(path)); }
  rt::Task<void> autotest_probe() override { return tasks::autotest_probe_task(front_); }
  rt::Task<void> autotest_seek_pause() override { return tasks::autotest_seek_pause_task(front_); }
  void set_power_mode(bool on) override { platform::vp_set_power_mode(on); }
  // The live rectangle of an open mini window, else the remembered one.
  std::optional<std::array<float, 4>> mini_rect() override {
    if (!page_) return std::nullopt;
    std::lock_guard lock(page_->mu);
    return live_or_kept_mini_rect(page_->view);
  }
  rt::Task<void> close_builtin() override {
    if (page_) {
      std::lock_guard lock(page_->mu);
      // Closes the medium but keeps the page and the player, so another medium can be opened on
      // them. The lock is released before the coroutine ends and is not held across a wait.
      vplayer::vp_ui_close_player(page_->view);
    }
    co_return;
  }
  rt::Task<void> quit() override { return player::mpv_quit(front_); }
  rt::Task<void> stop_media() override { return stop_media_task(front_, page_); }

 private:
  // This helper and the ones below are static and take the front by value. A task that has been
  // started holds its own copy and does not reach back into the port.
  static rt::Task<void> track_choice(player::MpvFront front, TrackChoice c) {
    // The general preferences are applied first and the tracks after them, one command at a time,
    // each waiting for the one before.
    co_await tasks::apply_player_prefs_task(
        front, tasks::PlayerPrefs{.volume = c.volume, .speed = c.speed, .sub_delay = c.sub_delay, .muted = c.muted, .on_top = c.on_top});
    // A choice without an audio track leaves the player's own selection as it is. A failed switch
    // is ignored and the subtitles are still handled.
    if (c.audio) (void)co_await player::mpv_set_audio_track(front, *c.audio);
    // Off and select both decide the track outright. Only when neither applies does make_visible
    // count, and then the current track is shown without being changed; with off it has no effect.
    if (c.subs == TrackChoice::Subs::off) {
      (void)co_await player::mpv_set_sub_track(front, std::nullopt);
    } else if (c.subs == TrackChoice::Subs::select) {
      (void)co_await player::mpv_set_sub_track(front, c.sub_id);
    } else if (c.make_visible) {
      co_await player::mpv_set_sub_visibility(front, true);
    }
  }
  static rt::Task<void> stop_media_task(player::MpvFront front, std::shared_ptr<vplayer::LockedView> page) {
    // The built-in player is closed directly and its media path cleared, so the front no longer
    // names a file that is not open. mpv gets a stop command instead, which ends the file; ending
    // the program is left to quit.
    if (front->builtin_player_handle()) {
      {
        // The inner block gives the page's lock back before the front is called on the following
        // line.
        std::lock_guard lock(page->mu);
        vplayer::vp_ui_close_player(page->view);
      }
      front->set_builtin_media_path(std::nullopt);
      co_return;
    }
    player::MpvArgs args{std::string("stop")};
    (void)co_await player::mpv_command(front, std::move(args));
  }
  // Only a running player takes them; the next launch applies the settings anyway.
  static rt::Task<void> track_prefs(player::MpvFront front, std::string audio, std::string subs, std::string anime4k) {
    // The answer is checked once, before both steps. If mpv ends in between, the later calls have
    // to cope with that themselves.
    const bool running = co_await player::mpv_is_running(front);
    if (!running) co_return;
    co_await player::mpv_apply_track_prefs(front, std::move(audio), std::move(subs));
    co_await player::mpv_apply_anime4k_mode(front, std::move(anime4k));
  }
  // No coroutine of its own: it sorts the launch data into the form one of two tasks needs and
  // returns that task for the caller to run.
  static rt::Task<void> launch_task(player::MpvFront front, PlayerLaunch l, UiSender ui) {
    tasks::LaunchSettings launch{.mpv_path = std::move(l.player_path),
                                 .mpv_config_dir = std::move(l.mpv_config_dir),
                                 .audio_langs = std::move(l.audio_langs),
                                 .sub_langs = std::move(l.sub_langs),
                                 .anime4k_mode = std::move(l.anime4k_preset)};
    // A local file takes along only the launch settings, its path and the start position. Heading,
    // detail, paused state, volume, speed and the other preferences are passed on the other path
    // alone.
    if (l.local_file)
      return tasks::open_local_video_task(std::move(front), std::move(launch), std::move(l.media), l.start, std::move(ui));
    // An empty media text becomes no stream address at all, so the launch task can tell a player
    // started without a stream from one given an address. The emptiness test comes before the move
    // within the same expression.
    tasks::MpvLaunchRequest r{.launch = std::move(launch),
                              .stream_url = l.media.empty() ? std::nullopt : std::optional(std::move(l.media)),
                              .media_title = std::move(l.heading),
                              .osd_text = std::move(l.detail),
                              .start_position = l.start,
                              .start_paused = l.paused,
                              .prefs = {.volume = l.volume, .speed = l.speed, .sub_delay = l.sub_delay, .muted = l.muted, .on_top = l.on_top}};
    return tasks::mpv_launch_task(std::move(front), std::move(r), std::move(ui));
  }
  static rt::Task<void> seek_by(player::MpvFront front, double s) {
    // The built-in player is asked directly and has no failure to report here. mpv gets the same
    // step as a command: for -10 that is seek, -10, relative.
    if (auto v = front->builtin_player_handle()) {
      v->with([s](player::BuiltinPlayerView& p) { p.vp_seek_relative(s); });
      co_return;
    }
    player::MpvArgs args{std::string("seek"), s, std::string("relative")};
    auto r = co_await player::mpv_command(front, std::move(args));
    if (!r) rt::log::log(rt::log::Level::warn, kUiLogTarget, "mpv seek failed: {}", r.error().message);
  }
  static rt::Task<void> toggle(player::MpvFront front, UiSender ui) {
    if (auto v = front->builtin_player_handle()) {
      // Without a session there is nothing to pause: the toggle resumes.
      v->with([](player::BuiltinPlayerView& p) { p.set_pause(p.has_session() && !p.session_paused()); });
      co_return;
    }
    // mpv flips its own pause property, so the current state need not be fetched first and cannot
    // be out of date.
    player::MpvArgs args{std::string("cycle"), std::string("pause")};
    auto r = co_await player::mpv_command(front, std::move(args));
    if (!r) ui.post(msg::Error{fmt::format("mpv play/pause failed: {}", r.error().message)});
  }
  player::MpvFront front_;
  std::shared_ptr<std::atomic<bool>> read_ahead_to_end_;
  std::shared_ptr<player::PlayingStreamSource> stream_source_;
  player::PlayerViewHandle builtin_;  // none until asked for and available
  std::shared_ptr<vplayer::LockedView> page_;  // the built-in player's page, under builtin_
  platform::GuiContext* gui_ = nullptr;        // the main window's, once the shell attached it
  std::optional<PlayerStartSettings> start_;
};

rt::Task<void> offline_usage_task(std::filesystem::path folder, std::optional<std::filesystem::path> covers, UiSender ui) {
  // The job owns both paths and a copy of the sender, because it runs on a blocking thread while
  // this coroutine is suspended. Walking the folders on the executor would hold up other tasks.
  auto job = [folder = std::move(folder), covers = std::move(covers), ui] {
    offline_usage_job(folder, covers, [ui](uint64_t bytes) { ui.tx.send(msg::OfflineUsage{bytes}); }, ui.repaint);
  };
  co_await rt::spawn_blocking(std::move(job));
}

// Saves the watched episode on the AniList account and answers with one message in either case. An
// empty error means it was saved; id and episode are sent back so that the receiver knows which
// save is meant.
rt::Task<void> send_progress(anilist::AniListClient client, std::string token, uint32_t id, uint32_t episode,
                             std::optional<uint32_t> count, UiSender ui) {
  auto r = co_await anilist::save_media_list_progress(std::move(client), std::move(token), id, episode, count);
  msg::ProgressSynced m{id, episode, std::nullopt};
  if (!r) m.error = r.error().message;
  ui.send(std::move(m));
}

rt::Task<void> search_task(anilist::AniListClient client, anilist::BrowseFilters filters, uint64_t generation, UiSender ui) {
  anilist::Reporter<anilist::SearchMessage> reporter{
      [ui, generation](anilist::SearchMessage m) {
        // Translates the search's two outcomes into the app's own messages. Results bring the
        // generation they were made for, while a failure has none and takes the one this task was
        // started with.
        if (auto* r = std::get_if<anilist::SearchResults>(&m)) {
          ui.tx.send(msg::SearchResults{std::move(r->results), r->generation, r->has_next_page});
        } else {
          // Tagging the failure with its kind and generation lets the receiver tell a failed
          // current search from one that a newer search has already replaced.
          ui.tx.send(msg::Error{std::get<anilist::SearchFailed>(m).text, msg::FailedLoad{msg::FailedLoad::Kind::Search, generation}});
        }
      },
      ui.repaint};
  co_await anilist::anilist_search_task(std::move(client), std::move(filters), generation, std::move(reporter));
}

rt::Task<void> verify_token_task(anilist::AniListClient client, std::string token, UiSender ui) {
  auto viewer = co_await anilist::verify_anilist_token(std::move(client), std::move(token));
  if (viewer) {
    // Index 0 carries the viewer's name and index 1, below, the error text. The alternative is
    // chosen by its index because both are plain text and the type alone could not tell them
    // apart.
    ui.send(msg::TokenChecked{TextResult<std::string>(std::in_place_index<0>, std::move(viewer->name))});
  } else {
    ui.send(msg::TokenChecked{TextResult<std::string>(std::in_place_index<1>, viewer.error().message)});
  }
}

// Starts the app's network and cache tasks. Each method combines the stored client with the
// caller's arguments and passes them to a task function; where that function speaks its own
// message types, a Reporter in between turns them into the app's messages.
class AniListTasks final : public AppTasks {
 public:
  AniListTasks(anilist::AniListClient client, rt::http::Client http, player::AniSkipClient aniskip)
      : client_(std::move(client)),
        http_(std::move(http)),
        cover_permits_(std::make_shared<rt::Semaphore>(6)),
        aniskip_(std::move(aniskip)) {}
  rt::Task<void> refresh_feeds(CachedHomeFeeds previous, UiSender ui) override {
    return refresh_feeds_task(client_, std::move(previous), std::move(ui));
  }
  rt::Task<void> save_progress(std::string token, uint32_t id, uint32_t ep, std::optional<uint32_t> count, UiSender ui) override {
    return send_progress(client_, std::move(token), id, ep, count, std::move(ui));
  }
  rt::Task<void> search(anilist::BrowseFilters f, uint64_t generation, UiSender ui) override {
    return search_task(client_, std::move(f), generation, std::move(ui));
  }
  rt::Task<void> section_page(HomeSection section, uint32_t page, uint64_t generation, UiSender ui) override {
    return tasks::home_sections_task(client_, section, page, generation, std::move(ui));
  }
  rt::Task<void> calendar(UiSender ui) override { return tasks::calendar_task(client_, std::move(ui)); }
  rt::Task<void> latest_releases(UiSender ui) override { return tasks::latest_releases_task(client_, std::move(ui)); }
  rt::Task<void> clear_reply_cache() override { return anilist::anilist_cache_clear(client_); }
  rt::Task<void> refresh_details(uint32_t id, bool with_schedule, UiSender ui) override {
    // The catalogue loader is passed in as a function, so the details task does not itself depend
    // on where episode catalogues come from.
    return tasks::refresh_details_task(client_, torrent::provider::load_episode_catalog, id, with_schedule, std::move(ui));
  }
  rt::Task<void> fetch_cover(std::string url, std::optional<std::filesystem::path> file, uint32_t width, UiSender ui) override {
    return tasks::cover_images_task(http_, cover_permits_, std::move(url), std::move(file), width, std::move(ui));
  }
  rt::Task<void> save_list_entry(std::string token, uint32_t id, std::string status, std::optional<float> score,
                                 UiSender ui) override {
    return tasks::save_list_entry_task(client_, std::move(token), id, std::move(status), score, std::move(ui));
  }
  rt::Task<void> clear_caches(std::optional<std::filesystem::path> covers, std::optional<std::filesystem::path> cache,
                              UiSender ui) override {
    return tasks::clear_caches_task(client_, std::move(covers), std::move(cache), std::move(ui));
  }
  rt::Task<void> franchise(uint32_t id, UiSender ui) override {
    // The reporter keeps the sender's channel and its repaint callback apart: the closure only
    // delivers the message, and the task decides when to ask for a repaint.
    anilist::Reporter<anilist::FranchiseOrder> reporter{
        [tx = ui.tx](anilist::FranchiseOrder o) { tx.send(msg::Franchise{std::move(o)}); }, ui.repaint};
    return anilist::anilist_franchise_task(client_, id, std::move(reporter));
  }
  rt::Task<void> load_list_entry(std::string token, uint32_t id, UiSender ui) override {
    anilist::Reporter<anilist::ListEntryLoaded> reporter{
        [tx = ui.tx](anilist::ListEntryLoaded m) { tx.send(msg::ListEntryLoaded{m.anime_id, std::move(m.entry)}); },
        ui.repaint};
    return anilist::anilist_list_entry_task(client_, std::move(token), id, std::move(reporter));
  }
  rt::Task<void> early_release_probe(EarlyProbe probe, UiSender ui) override {
    // Probes draw on a smaller set of permits of their own, so they do not compete with the covers
    // for theirs.
    return velmora_anime::early_release_probe(std::move(probe), probe_permits_, std::move(ui));
  }
  rt::Task<void> offline_usage(std::filesystem::path folder, std::optional<std::filesystem::path> covers,
                               UiSender ui) override {
    return offline_usage_task(std::move(folder), std::move(covers), std::move(ui));
  }
  rt::Task<void> aniskip_requery(uint32_t mal_id, uint32_t anime_id, uint32_t episode, double duration,
                                 UiSender ui) override {
    return tasks::aniskip_fetch_task(aniskip_, mal_id, anime_id, episode, duration, std::move(ui));
  }
  rt::Task<void> archive_episode_search(Anime anime, uint32_t episode, std::string language, uint64_t generation,
                                        UiSender ui) override {
    return tasks::internet_archive_episode_task(http_, std::move(anime), episode, std::move(language), generation,
                                                std::move(ui));
  }
  rt::Task<void> keep_offline(tasks::OfflineSave save, UiSender ui) override {
    // A whole episode outlasts the App client's 10 s request limit; this one gives up only on 30 s of silence.
    return tasks::keep_offline_task(offline_download_client(), std::move(save), std::move(ui));
  }
  rt::Task<void> verify_token(std::string token, UiSender ui) override {
    return verify_token_task(client_, std::move(token), std::move(ui));
  }
  rt::Task<void> sync_watchlist(std::string token, UiSender ui) override {
    anilist::Reporter<anilist::ListSynced> reporter{
        [tx = ui.tx](anilist::ListSynced m) {
          // The result is either an error text or a list. The error case returns at once, because
          // the std::get below would throw if the list were not there.
          if (auto* failed = std::get_if<std::string>(&m.result)) {
            tx.send(msg::ListSynced{TextResult<msg::SyncedList>(std::in_place_index<1>, std::move(*failed))});
            return;
          }
          auto& list = std::get<anilist::SyncedList>(m.result);
          msg::SyncedList out{std::move(list.user_name), {}};
          // Each entry becomes a pair of anime and watched episodes, in the order it arrived.
          // Anime are moved and not copied, which is fine because the message belongs to this
          // call.
          for (auto& e : list.entries) out.entries.emplace_back(std::move(e.anime), e.progress);
          tx.send(msg::ListSynced{TextResult<msg::SyncedList>(std::in_place_index<0>, std::move(out))});
        },
        ui.repaint};
    return anilist::watchlist_sync_task(client_, std::move(token), std::move(reporter));
  }

 private:
  anilist::AniListClient client_;
  rt::http::Client http_;
  std::shared_ptr<rt::Semaphore> cover_permits_;
  std::shared_ptr<rt::Semaphore> probe_permits_ = std::make_shared<rt::Semaphore>(2);  // feed probes at once
  player::AniSkipClient aniskip_;
};

class FileStorage final : public StoragePort {
 public:
  // The members share their names with the free functions, hence the spelled-out namespace. This
  // save drops its status, so a caller that has to know whether the settings were written uses
  // write_config instead.
  void save_config(const AppConfig& c, SaveTicket t) override { (void)velmora_anime::save_config(c, t); }
  rt::Status write_config(const AppConfig& c) override {
    // Without a settings folder nothing would be written; that is not a saved setting.
    if (!config_path()) return rt::Error("no settings folder");
    return velmora_anime::save_config(c);
  }
  void save_watch_history(const std::vector<WatchProgress>& h, SaveTicket t) override { (void)velmora_anime::save_watch_history(h, t); }
  void save_watchlist(const std::vector<Anime>& l, SaveTicket t) override { (void)velmora_anime::save_watchlist(l, t); }
  void save_offline_library(const std::vector<OfflineEpisode>& l, SaveTicket t) override {
    (void)velmora_anime::save_offline_library(l, t);
  }
  void save_early_releases(const std::vector<PersistedEarlyRelease>& r, SaveTicket t) override {
    // Early releases are saved by the AniList module and not by the user-data functions; the save
    // ticket is handed on in the same way.
    anilist::save_early_releases(r, t);
  }
  rt::Result<std::filesystem::path> export_backup(const AppConfig& c, const std::vector<WatchProgress>& h,
                                                  const std::vector<Anime>& l) override {
    return velmora_anime::export_backup(c, h, l);
  }
  rt::Result<ImportedBackup> import_backup() override { return velmora_anime::import_backup(); }
  std::filesystem::path default_streams_dir() override { return streams_dir(); }
  std::optional<std::filesystem::path> cache_dir() override { return velmora_anime::cache_dir(); }
};

class DiscordPort final : public PresencePort {
 public:
  // The worker is started with the port even when presence is disabled. It is told so through the
  // flag, and send always has a channel to write to.
  explicit DiscordPort(bool enabled) : tx_(player::start_discord_worker(enabled)) {}
  void send(player::DiscordCommand c) override { tx_.send(std::move(c)); }

 private:
  player::DiscordSender tx_;
};

// Keeps cover pictures as OpenGL textures. Both methods need the window's GL context to be current
// on the calling thread, and each uploaded name stays in use until release is called for it.
class GlTextures final : public TextureStore {
 public:
  Id upload(const CoverImage& image) override {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // OpenGL's default for shrinking expects mipmaps, and only level 0 is uploaded. Without this
    // line the texture would be incomplete and could not be sampled properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // With the default wrap mode, linear filtering would blend in pixels from the opposite side
    // and leave a seam along the picture's edge.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are read one straight after another without padding, at four bytes a pixel: a picture 3
    // wide and 2 high needs 24 bytes in rgba. The buffer must hold width times height times 4,
    // since OpenGL cannot check its size.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    platform::gui_frame_cache_invalidate();  // the name may be one a released picture had
    return tex;
  }
  void release(Id id) override {
    GLuint tex = static_cast<GLuint>(id);
    glDeleteTextures(1, &tex);
  }
};

}  // namespace

// Fetches the three home feeds together, fills gaps from the previous lists, writes the cache file
// and then hands the result to the page.
rt::Task<void> refresh_feeds_task(anilist::AniListClient client, CachedHomeFeeds previous, UiSender ui) {
  const auto season = anilist::current_media_season();
  // Named tasks: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  auto trending_page = anilist::anilist_trending_page(client, 1, 18, true);
  auto seasonal_page = anilist::anilist_seasonal_page(client, season.season, season.year, 1, 18, true);
  auto airing_page = anilist::anilist_airing_page(client, 1, 18, true);
  auto all = rt::join_all(std::move(trending_page), std::move(seasonal_page), std::move(airing_page));
  auto pages = co_await std::move(all);
  // These names are references into pages, so the moves further down take the lists out of it
  // without a copy.
  auto& [trending, seasonal, airing] = pages;
  // Only a complete failure is shown as an error, with all three reasons in one text. The cache
  // file is then left untouched. If one or two feeds fail, the refresh carries on and the user
  // gets no message about them.
  if (!trending && !seasonal && !airing) {
    ui.send(msg::Error{fmt::format("{}{}; {}; {}", kFeedsFailedText, trending.error().message,
                                   seasonal.error().message, airing.error().message)});
    co_return;
  }
  // A feed that failed this time keeps the list it had, on the page and in the cache file.
  msg::HomeFeeds m;
  // Say trending fails while the other two arrive: the page shows the old trending list next to
  // the new seasonal and airing ones. Without an earlier list the failed feed is simply empty.
  m.trending = trending ? std::move(*trending) : std::move(previous.trending);
  m.seasonal = seasonal ? std::move(*seasonal) : std::move(previous.seasonal);
  m.airing = airing ? std::move(*airing) : std::move(previous.airing);
  // The lists are copied because m is still sent to the page afterwards. The save ticket is taken
  // while the job is being built and not when a blocking thread gets round to it, so it belongs to
  // the moment these lists were settled.
  auto write = [t = m.trending, s = m.seasonal, a = m.airing, ticket = take_save_ticket()] {
    anilist::save_home_feed_cache(t, s, a, ticket);
  };
  // The write is awaited before the message goes out, so the page gets the new feeds only after
  // the cache job has finished.
  co_await rt::spawn_blocking(std::move(write));
  // Logged before the send below, which moves the lists away and would leave nothing reliable to
  // count.
  rt::log::log(rt::log::Level::info, kUiLogTarget, "Loaded fresh AniList feeds: trending={}, seasonal={}, airing={}",
               m.trending.size(), m.seasonal.size(), m.airing.size());
  ui.send(std::move(m));
}

std::shared_ptr<ShellPort> make_shell_port(platform::GuiContext& ctx, rt::Executor ex) {
  return std::make_shared<GuiShellPort>(ctx, std::move(ex));
}
std::shared_ptr<player::PlayingStreamSource> make_playing_stream_source(torrent::engine::StreamServer streams) {
  return std::make_shared<RegistryStreamSource>(std::move(streams));
}

// Give this and make_stream_port copies of the same server. The port sets the server's shared
// read-ahead flag and reads its registry, and with a different server both would concern streams
// that nobody is playing.
std::shared_ptr<PlayerPort> make_player_port(player::MpvFront front, torrent::engine::StreamServer streams) {
  return std::make_shared<FrontPlayerPort>(std::move(front), std::move(streams));
}
// The engine's HTTP traffic uses the program's default client, and program_engine_side supplies
// the hooks into the rest of the program.
torrent::engine::StreamServer make_program_stream_server() {
  return torrent::engine::make_stream_server(default_client(), {}, program_engine_side());
}
std::shared_ptr<StreamPort> make_stream_port(torrent::engine::StreamServer streams) {
  return make_engine_stream_port(std::move(streams));
}
std::shared_ptr<AppTasks> make_app_tasks(anilist::AniListClient anilist, rt::http::Client http, player::AniSkipClient aniskip) {
  return std::make_shared<AniListTasks>(std::move(anilist), std::move(http), std::move(aniskip));
}
std::shared_ptr<StoragePort> make_file_storage() { return std::make_shared<FileStorage>(); }
std::shared_ptr<PresencePort> make_presence_port(bool enabled) { return std::make_shared<DiscordPort>(enabled); }
std::shared_ptr<TextureStore> make_gl_texture_store() { return std::make_shared<GlTextures>(); }

// Clears leftover temporary files and then reads the saved lists. The settings are not part of the
// result.
AppStartData load_start_data() {
  // What an earlier run's writes left behind when it was killed mid-save.
  std::vector<std::filesystem::path> folders;
  // config_path names the settings file, so its parent is the folder to clean. A folder the
  // platform cannot supply is skipped, and the rest are still handled.
  if (auto c = config_path()) folders.push_back(c->parent_path());
  if (auto d = data_dir()) folders.push_back(*d);
  if (auto c = cache_dir()) {
    folders.push_back(*c);
    // The covers have a folder of their own inside the cache folder, so it is listed separately
    // for cleaning.
    folders.push_back(*c / "covers1");
  }
  for (const auto& f : folders) remove_stale_temp_files(f);

  AppStartData d;
  d.history = load_watch_history();
  d.my_list = load_watchlist();
  d.offline_library = load_offline_library();
  d.home_feeds = anilist::load_home_feed_cache();
  // Without a cache folder the early releases stay at their default, and the start goes on without
  // them.
  if (auto cache = cache_dir()) d.early_releases = anilist::load_early_releases_in(*cache);
  return d;
}

}  // namespace velmora_anime
