#pragma once
// What the application object needs of its neighbours, as small interfaces. The App holds only
// these: the real program plugs in the GUI shell, the player front, the stream service, the task
// bodies over the AniList client and the user's files (app_adapters.hpp); tests plug in fakes and
// drive the App by feeding `UiMessage` values on a virtual clock, without a window.
//
// Every method is called on the GUI thread. Methods returning a task only build it: the App
// spawns it on its run time and never waits for it, except in the exit sequence.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "anilist/browse.hpp"
#include "app/navigation.hpp"
#include "app/playback_port.hpp"
#include "player/builtin_player.hpp"
#include "player/discord_presence.hpp"
#include "player/media_keys.hpp"
#include "player_view/player_view.hpp"
#include "records/atomic_file.hpp"
#include "records/config.hpp"
#include "records/types.hpp"
#include "records/user_data.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "tasks/offline_task.hpp"
#include "tasks/ui_message.hpp"

namespace velmora_anime {

// The GUI context as the App uses it.
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // Closes the main window (the exit hook then runs).
  virtual void close_window() = 0;
  // Closes the main window `delay` from now, from a thread of its own.
  virtual void close_window_after(std::chrono::milliseconds delay) = 0;
  // The system's keep-awake request for this thread, on or off.
  virtual void set_keep_awake(bool on) = 0;
  // The foreground window belongs to this process.
  virtual bool app_is_foreground() = 0;
  // A repaint request that any thread may call, for the tasks' reports.
  virtual std::function<void()> repainter() = 0;
  // Opens `dir` in the desktop's file manager without waiting for it.
  virtual rt::Status open_folder(const std::filesystem::path& dir) = 0;
  // The fullscreen command to the main window's viewport.
  virtual void set_fullscreen(bool on) = 0;
  // Brings the main window back when it is minimised (nothing otherwise).
  virtual void restore_window() = 0;
  // Starts the detached media-keys thread; it polls while `state` is on and hands presses to `sink`.
  virtual void start_media_keys(player::MediaKeySink sink, std::shared_ptr<player::MediaKeysState> state) = 0;
  // Whether a click completed in this frame counts: the click that only brings the window back to
  // the front does not (the main window's focus guard, shared with the built-in player's view).
  virtual bool clicks_act() = 0;
  // The show whose card the pointer rested on in the last frame drawn, taken (once per frame).
  virtual std::optional<Anime> take_hovered_anime() = 0;
};

// The saved player settings that start-up hands to the built-in player and the front.
struct PlayerStartSettings {
  double volume = 100.0;
  double speed = 1.0;
  double sub_scale = 1.0;
  bool muted = false;
  bool night_mode_audio = false;
  bool buffer_whole_episode = false;
  std::optional<std::string> audio_device;
  std::optional<std::string> anime4k_mode;           // a mode code, when the setting names one
  std::optional<std::array<float, 4>> mini_rect;     // min x, min y, max x, max y
};

// What a player start needs: the settings, the media and where to begin.
struct PlayerLaunch {
  std::string player_path;
  std::string mpv_config_dir;
  std::string anime4k_preset;
  std::string audio_langs;
  std::string sub_langs;
  std::string media;  // stream URL or local file; empty when nothing streams: only the player starts
  std::string heading;
  std::string detail;
  std::optional<double> start;  // resume point, seconds
  double volume = 100.0;
  double speed = 1.0;
  double sub_delay = 0.0;
  bool muted = false;
  bool on_top = false;
  bool paused = false;
  bool local_file = false;  // a local video: a running player is reused
};

// The tracks chosen from a playback's first track list, with the player settings restored with them.
struct TrackChoice {
  enum class Subs { off, select, leave };
  double volume = 100.0;
  double speed = 1.0;
  double sub_delay = 0.0;
  bool muted = false;
  bool on_top = false;
  std::optional<int64_t> audio;  // the audio track to switch to
  Subs subs = Subs::leave;
  int64_t sub_id = 0;            // with Subs::select
  bool make_visible = false;     // with Subs::leave: turn subtitle visibility on
};

// What one status poll asks the player and reports as PlayerStatus.
struct StatusPollRequest {
  uint64_t generation = 0;
  std::optional<std::string> stream_url;  // while a playback is active
  std::vector<player::SkipSegment> skip_segments;
  bool skip_openings = false;
  bool skip_endings = false;
  bool resume_pending = false;
  bool want_duration = false;  // the length is asked this time
  bool want_tracks = false;    // the track list is asked this time
};

// What the built-in player's open medium says about skipping: its length and the skip intervals
// its chapters name.
struct BuiltinMediaFacts {
  double duration = 0;
  std::vector<player::SkipSegment> chapter_segments;
  bool explicit_opening = false;  // a chapter is titled as an opening
};

// A series' remembered playback settings as the built-in player takes them at an episode's start.
struct BuiltinSeriesPrefs {
  double sub_delay = 0;    // seconds
  double audio_delay = 0;  // seconds
  std::optional<std::string> audio_langs;  // preferred audio languages, when the series has some
  std::optional<std::string> sub_langs;    // preferred subtitle languages; empty: no subtitles
};

// The built-in player's state, read once per frame under its lock.
struct BuiltinSnapshot {
  bool has_session = false;
  bool opened = false;             // the session's media is open
  bool paused = true;              // true without a session
  bool session_hibernated = false;
  bool ended = false;              // the end of the media was reached
  bool wants_repaint = false;
  bool mini_active = false;        // the player is in its mini window
  bool renderer_busy = false;      // the renderer still holds a frame or has work pending
  bool open_failed = false;        // the session's media could not be opened
};

// What the self-test's state line shows of the built-in player, read under its lock; the
// defaults without a session.
struct BuiltinDebugState {
  bool has_session = false;
  bool opened = false;
  double position = 0;  // seconds
  double duration = 0;  // seconds
  bool paused = true;
  bool hibernated = false;
  bool mini = false;         // the player is in its mini window
  std::string anime4k_mode;  // the mode code the player holds
  std::string stats;         // the statistics text, one item per line
};

// What the App writes into the built-in player's page every frame; the optional parts only when
// they changed.
struct OverlaySync {
  bool has_prev = false;
  bool has_next = false;
  bool auto_skip_op = false;
  bool auto_skip_ed = false;
  std::optional<std::string> next_notice;  // the up-next card's label
  float next_notice_remaining = 0;
  float next_notice_total = 0;
  std::optional<std::optional<std::string>> badge;
  // The window's fullscreen state after the App changed it (a key outside the player's own keys).
  std::optional<bool> fullscreen;
  std::optional<std::vector<vplayer::SkipMarker>> markers;
  // Leaving the Player page while the built-in player plays opens the mini player; coming back
  // closes it. Applied by the mini window's next frame.
  enum class AutoMini { none, enter_if_playing, leave };
  AutoMini auto_mini = AutoMini::none;
};

// The built-in player as the frame's step sees it while it holds the player's lock: the skip
// check, the page's fields and the mini player's switch read and write it in one hold, so the
// player's threads never see half a frame's changes. Nothing here takes the lock again.
class BuiltinFrame {
 public:
  virtual ~BuiltinFrame() = default;
  // The open medium's facts; none without one.
  virtual std::optional<BuiltinMediaFacts> media_facts() = 0;
  // The dialogue the selected subtitles show between two times; none without a session.
  virtual std::optional<player::DialogueCoverage> dialogue(double start, double end) = 0;
  virtual bool has_session() = 0;
  // The title and episode label the built-in player shows.
  virtual void set_labels(const std::string& title, const std::string& label) = 0;
  // What the built-in player finished for the status line (a screenshot written or failed): the
  // text and whether it is an error; taken once.
  virtual std::optional<std::pair<std::string, bool>> take_status_report() = 0;
  // Writes the App's fields into the built-in player's page.
  virtual void sync_overlay(const OverlaySync& sync) = 0;
  // The mini window's rectangle as (min x, min y, max x, max y), the live one when set.
  virtual std::optional<std::array<float, 4>> mini_rect() = 0;
};

// The player front (mpv or the built-in player) and the built-in player's view.
class PlayerPort {
 public:
  virtual ~PlayerPort() = default;
  virtual rt::Task<void> set_volume(double percent) = 0;
  virtual rt::Task<void> set_mute(bool muted) = 0;
  virtual rt::Task<void> set_speed(double speed) = 0;
  virtual rt::Task<void> set_ontop(bool on) = 0;
  virtual rt::Task<void> set_sub_delay(double seconds) = 0;
  virtual rt::Task<void> set_pause(bool paused, UiSender ui) = 0;
  virtual rt::Task<void> toggle_pause(UiSender ui) = 0;
  // The user's seeks; a failure of mpv's is logged ("mpv seek failed: {}").
  virtual rt::Task<void> seek_absolute(double seconds) = 0;
  virtual rt::Task<void> seek_relative(double seconds) = 0;
  // The status tick's seek to a resume point, retried by the tick itself: failures are dropped.
  virtual rt::Task<void> resume_seek(double seconds) = 0;
  // A text on the video for `duration_ms`; failures are ignored.
  virtual rt::Task<void> show_text(std::string text, uint64_t duration_ms) = 0;
  // Subtitle track by id, none = subtitles off; the audio track by id. Failures are reported as
  // "Failed to switch subtitle track: {}" / "Failed to switch audio track: {}".
  virtual rt::Task<void> select_sub_track(std::optional<int64_t> id, UiSender ui) = 0;
  virtual rt::Task<void> select_audio_track(int64_t id, UiSender ui) = 0;
  // The settings, then the audio track, then the subtitle choice; failures are ignored.
  virtual rt::Task<void> apply_track_choice(TrackChoice choice) = 0;
  // One status poll; clears `busy` when done.
  virtual rt::Task<void> poll_status(StatusPollRequest request, std::shared_ptr<std::atomic<bool>> busy, UiSender ui) = 0;
  // The language code lists and the Anime4K preset of the playing show.
  virtual rt::Task<void> apply_track_prefs(std::string audio_langs, std::string sub_langs, std::string anime4k) = 0;
  // Starts a fresh player with `launch` and loads its media, or plays a local file in the running
  // player; reports the start as PlayerConnected or the failure as an error ("mpv launch failed:
  // {}"; for a local file a failed load too, "Failed to open local video: {}").
  virtual rt::Task<void> launch(PlayerLaunch launch, UiSender ui) = 0;

  // The built-in player is the backend.
  virtual bool uses_builtin() = 0;
  // The built-in player has a playback session open.
  virtual bool builtin_has_session() = 0;
  // The built-in player's session is open, ready and paused (a session parked at the end of an
  // episode is not paused).
  virtual bool builtin_paused() = 0;
  // The built-in player can run here (its video runtime loads).
  virtual bool builtin_available() = 0;
  // Hands the built-in player to the front, or takes it away after closing its open media.
  virtual void use_builtin(bool on) = 0;
  // The local file the built-in player opened through the front.
  virtual void set_builtin_media_path(std::optional<std::string> path) = 0;
  // Gives the built-in player the labels and opens `media` at `start` seconds; the error text on
  // failure.
  virtual std::optional<std::string> open_builtin_media(const std::string& media, const std::string& title,
                                                        const std::string& subtitle, double start) = 0;

  // Sets the series' settings on the built-in player, under its lock; nothing without one.
  virtual void builtin_series_prefs(const BuiltinSeriesPrefs& prefs) = 0;
  // The built-in player's state for this frame; the defaults without a built-in player.
  virtual BuiltinSnapshot builtin_snapshot() = 0;
  // Puts the built-in session to sleep (`full` also drops the renderer's frame), or wakes it.
  virtual void builtin_hibernate(bool full) = 0;
  virtual void builtin_wake() = 0;
  // Asked by the parking task from any thread: the sleeping built-in player let go of its
  // decoding resources (true when there is no built-in player).
  virtual std::function<bool()> builtin_settled() = 0;
  // Media ahead of the built-in session's clock, in seconds, while it is paused or ready and not
  // buffering; none otherwise.
  virtual std::optional<double> builtin_buffer_ahead() = 0;
  // Runs `f` with the built-in player's lock held once for all it does; without a built-in
  // player `f` sees no medium, no session and no page.
  virtual void with_builtin_frame(const std::function<void(BuiltinFrame&)>& f) = 0;
  // Takes the actions the page queued (the queue is left empty).
  virtual std::vector<vplayer::PlayerAction> builtin_take_actions() { return {}; }
  // The built-in player's tracks as the menus show them, filtered to the current choice; none
  // without a built-in player.
  virtual std::optional<std::vector<player::MpvTrack>> builtin_tracks() { return std::nullopt; }
  // The built-in player's picture and controls in the area (GUI coordinates) of the frame being built.
  virtual void builtin_video_surface(float min_x, float min_y, float max_x, float max_y) {
    (void)min_x, (void)min_y, (void)max_x, (void)max_y;
  }
  // The main window's context, kept for the page's controls and the mini player window.
  virtual void attach_gui(platform::GuiContext& ctx) { (void)ctx; }
  // The mini player window, once per main frame, after the overlay was synchronised and before
  // the page's actions are taken.
  virtual void builtin_mini_window() {}

  // The state line's view of the built-in player.
  virtual BuiltinDebugState builtin_debug_state() = 0;
  // The self-test's tasks on the front: open `path` from its start; switch the Anime4K mode and
  // log the track count and position; seek to 30 s and pause.
  virtual rt::Task<void> autotest_load(std::string path) = 0;
  virtual rt::Task<void> autotest_probe() = 0;
  virtual rt::Task<void> autotest_seek_pause() = 0;

  // Start-up: the saved settings.
  virtual void apply_start_settings(const PlayerStartSettings& settings) = 0;
  // Save & Apply: the two player settings of the Settings page that the players keep copies of;
  // the rest (volume, mute, speed, the upscaling mode, the mini window) stays as it is.
  virtual void apply_saved_settings(bool night_mode_audio, bool buffer_whole_episode) = 0;

  // Exit: the playback power mode off; the built-in player's mini-window rectangle as (min x,
  // min y, max x, max y), the live one when set; closing whatever media the built-in player has
  // open (the backend or not); quitting mpv (at most 2 s and 1 s more).
  virtual void set_power_mode(bool on) = 0;
  virtual std::optional<std::array<float, 4>> mini_rect() = 0;
  virtual rt::Task<void> close_builtin() = 0;
  virtual rt::Task<void> quit() = 0;
  // Stops what the player plays and leaves it open: the built-in player closes its media, mpv
  // goes idle.
  virtual rt::Task<void> stop_media() = 0;
};

// One early-release probe: whether `episode` is out at the sources before it airs.
struct EarlyProbe {
  Anime anime;
  uint32_t episode = 0;
  std::optional<uint32_t> episode_count;
  std::string preferred_quality;
  std::string preferred_sub_type;
  std::string language;
  bool bounded = false;  // waits for one of the two probe permits
};

// The stream service.
class StreamPort {
 public:
  virtual ~StreamPort() = default;
  // Stops every stream; with `linger` the most recent torrent stays paused for a quick reopen.
  virtual rt::Task<void> stop_all_streams(bool linger) = 0;
  // Exit only, after stop_all_streams: ends the torrent engine with its fast-resume state written.
  virtual rt::Task<void> stop_engine() = 0;
  // Replaces the process-wide Debrid settings (service keyword as the user typed it).
  virtual void set_debrid_settings(std::string service, std::string api_key) = 0;
  // Reports the Debrid account state or the failure as a status notice.
  virtual rt::Task<void> test_debrid_key(UiSender ui) = 0;
  // Starts the torrent session ahead of the first stream, with the user's download folder.
  virtual rt::Task<void> warm_up(std::optional<std::string> download_dir) = 0;
  // Prepares the stream of an episode; `latest` holds the newest generation handed out.
  virtual rt::Task<void> prewarm(PrewarmRequest request, std::shared_ptr<std::atomic<uint64_t>> latest) = 0;
  // Pauses every torrent of the session (the playback went to sleep).
  virtual rt::Task<void> pause_all_torrents() = 0;
};

// The start of the error the feed refresh reports when all three feeds failed.
inline constexpr std::string_view kFeedsFailedText = "Failed to load AniList feeds: ";

// The background task bodies the App starts. Each reports through `ui` and asks for a repaint.
class AppTasks {
 public:
  virtual ~AppTasks() = default;
  // The three Home feeds; a feed that fails keeps its list in `previous`.
  virtual rt::Task<void> refresh_feeds(CachedHomeFeeds previous, UiSender ui) = 0;
  virtual rt::Task<void> save_progress(std::string token, uint32_t anime_id, uint32_t episode,
                                       std::optional<uint32_t> episode_count, UiSender ui) = 0;
  virtual rt::Task<void> search(anilist::BrowseFilters filters, uint64_t generation, UiSender ui) = 0;
  virtual rt::Task<void> section_page(HomeSection section, uint32_t page, uint64_t generation, UiSender ui) = 0;
  virtual rt::Task<void> calendar(UiSender ui) = 0;
  // The Home row of episodes aired in the last seven days; reports LatestReleases or
  // LatestReleasesFailed.
  virtual rt::Task<void> latest_releases(UiSender ui) = 0;
  // Empties the AniList client's reply cache.
  virtual rt::Task<void> clear_reply_cache() = 0;
  virtual rt::Task<void> refresh_details(uint32_t anime_id, bool with_schedule, UiSender ui) = 0;
  // Reads the cache file when it exists, else downloads (at most 6 at once) and stores it.
  virtual rt::Task<void> fetch_cover(std::string url, std::optional<std::filesystem::path> cache_file,
                                     uint32_t box_width, UiSender ui) = 0;
  // Writes the user's list entry (status, and the score when given) and reports ListEntrySaved.
  virtual rt::Task<void> save_list_entry(std::string token, uint32_t anime_id, std::string status,
                                         std::optional<float> score, UiSender ui) = 0;
  // Deletes and recreates the covers folder, deletes the cached feeds and early releases in
  // `cache_dir`, empties the AniList reply cache, then reports "Feed & cover caches cleared
  // (Offline Library kept safe)".
  virtual rt::Task<void> clear_caches(std::optional<std::filesystem::path> covers_dir,
                                      std::optional<std::filesystem::path> cache_dir, UiSender ui) = 0;
  // The related titles of a show, reported as Franchise.
  virtual rt::Task<void> franchise(uint32_t anime_id, UiSender ui) = 0;
  // The user's list entry of a show, reported as ListEntryLoaded.
  virtual rt::Task<void> load_list_entry(std::string token, uint32_t anime_id, UiSender ui) = 0;
  // Searches the sources for the episode; reports EarlyReleaseCheck.
  virtual rt::Task<void> early_release_probe(EarlyProbe probe, UiSender ui) = 0;
  // The bytes below `folder` and `covers_dir`, reported as OfflineUsage.
  virtual rt::Task<void> offline_usage(std::filesystem::path folder, std::optional<std::filesystem::path> covers_dir,
                                       UiSender ui) = 0;
  // AniSkip asked again with the file's real length; reports SkipSegments.
  virtual rt::Task<void> aniskip_requery(uint32_t mal_id, uint32_t anime_id, uint32_t episode, double duration,
                                         UiSender ui) = 0;
  // The Internet Archive's copies of an episode; reports SubtitleSources with `language`.
  virtual rt::Task<void> archive_episode_search(Anime anime, uint32_t episode, std::string language, uint64_t generation,
                                                UiSender ui) = 0;
  // Downloads the playing stream into the offline folder; reports OfflineSaved.
  virtual rt::Task<void> keep_offline(tasks::OfflineSave save, UiSender ui) = 0;
  // Checks the token with AniList; reports TokenChecked with the user name or the failure.
  virtual rt::Task<void> verify_token(std::string token, UiSender ui) = 0;
  // Reads the user's AniList lists for My List; reports ListSynced.
  virtual rt::Task<void> sync_watchlist(std::string token, UiSender ui) = 0;
};

// The user's files. Blocking; the App calls them on the GUI thread for the writes it must finish
// at once and on the blocking pool for the others. Errors are dropped, as every caller does.
class StoragePort {
 public:
  virtual ~StoragePort() = default;
  virtual void save_config(const AppConfig& config, SaveTicket ticket) = 0;
  // Writes the settings now and says whether that worked; for saves whose outcome the user sees.
  virtual rt::Status write_config(const AppConfig& config) = 0;
  virtual void save_watch_history(const std::vector<WatchProgress>& history, SaveTicket ticket) = 0;
  virtual void save_watchlist(const std::vector<Anime>& list, SaveTicket ticket) = 0;
  virtual void save_offline_library(const std::vector<OfflineEpisode>& library, SaveTicket ticket) = 0;
  virtual void save_early_releases(const std::vector<PersistedEarlyRelease>& releases, SaveTicket ticket) = 0;
  virtual rt::Result<std::filesystem::path> export_backup(const AppConfig& config, const std::vector<WatchProgress>& history,
                                                          const std::vector<Anime>& list) = 0;
  virtual rt::Result<ImportedBackup> import_backup() = 0;
  // The folder the offline episodes and streams go to when `download_dir` is not set.
  virtual std::filesystem::path default_streams_dir() = 0;
  // The per-user cache folder, when there is one.
  virtual std::optional<std::filesystem::path> cache_dir() = 0;
};

// The Discord presence worker.
class PresencePort {
 public:
  virtual ~PresencePort() = default;
  virtual void send(player::DiscordCommand command) = 0;
};

}  // namespace velmora_anime
