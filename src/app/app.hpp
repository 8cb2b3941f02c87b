#pragma once
// The application object: everything the interface shows and changes, one per process, touched
// only on the GUI thread. Background work gets copies of what it needs and reports back through
// the UI message channel, which the frame drains (pump_ui_messages). User actions change the
// App's own state first, so the interface shows the result in the same frame, and then hand the
// command to a port in a task that nobody waits for.
//
// Time comes from the run time's clock, so tests drive every timer rule (debounce, throttles,
// retry pauses) on a virtual clock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <set>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "anilist/browse.hpp"
#include "app/airing.hpp"
#include "app/app_ports.hpp"
#include "app/browse_pages.hpp"
#include "app/cover_cache.hpp"
#include "app/navigation.hpp"
#include "app/playback_port.hpp"
#include "app/playback_state.hpp"
#include "platform/frame_input.hpp"
#include "records/config.hpp"
#include "records/types.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "tasks/autotest.hpp"
#include "tasks/idle_tasks.hpp"
#include "tasks/ui_message.hpp"
#include "torrent/provider/title_match.hpp"
#include "ui/shell.hpp"

namespace velmora_anime {

inline constexpr std::string_view kUiLogTarget = "velmora_anime::ui";

// The now-playing record.
struct PlayerState {
  std::optional<size_t> source_index;
  std::optional<Anime> anime;
  std::string title = "No Active Stream";
  std::string subtitle = "Select an anime to begin streaming";
  std::vector<TorrentSource> sources;
  std::vector<torrent::provider::SourceRow> source_rows;  // one per source, rebuilt by sync_source_list_view
  std::vector<player::SkipSegment> skip_segments;
  std::vector<player::MpvTrack> tracks;
  double sub_delay = 0.0;
  double speed = 1.0;
  double position = 0.0;
  double duration = 1440.0;  // placeholder until a player reports the length
  double volume = 100.0;
  uint32_t episode = 1;
  bool muted = false;
  bool connected = false;
  bool playing = false;
  bool on_top = false;
  bool searching = false;
  bool series_delay = false;
  bool fullscreen = false;
  bool offline_saving = false;
  bool rate_prompt = false;
  std::optional<std::string> stream_url;
  std::optional<StreamStats> stream_stats;
  std::optional<std::string> sleep_label;
  std::optional<uint32_t> sleep_timer;  // minutes; 0 = at the end of the episode
  std::optional<std::pair<uint32_t, float>> up_next;  // next episode, seconds left
  std::optional<Anime> next_season;
};

// Replaces the source list and drops the rows: the sync compares only lengths, so a new list of
// the same length would keep the old rows.
void set_player_sources(PlayerState& player, std::vector<TorrentSource> sources);
// Rebuilds the rows, one per source in order, when their count differs from the sources'.
void sync_source_list_view(PlayerState& player);

// The two now-playing labels.
struct NowPlayingLabels {
  std::string heading;
  std::string detail;
};

// What start-up read from the user's files (empty lists when missing).
struct AppStartData {
  std::vector<WatchProgress> history;
  std::vector<Anime> my_list;
  std::vector<OfflineEpisode> offline_library;
  std::optional<CachedHomeFeeds> home_feeds;
  std::vector<PersistedEarlyRelease> early_releases;
};

struct AppDeps {
  rt::Runtime* runtime = nullptr;  // outlives the App
  std::shared_ptr<ShellPort> shell;
  std::shared_ptr<PlayerPort> player;
  std::shared_ptr<StreamPort> streams;
  std::shared_ptr<AppTasks> tasks;
  std::shared_ptr<StoragePort> storage;
  std::shared_ptr<PresencePort> presence;
  std::shared_ptr<TextureStore> textures;
  std::shared_ptr<PlaybackPort> playback;
  std::optional<std::filesystem::path> covers_dir;
  std::optional<std::filesystem::path> offline_dir;  // none: no offline file is ever deleted
  bool auto_test = false;
  // The player self-test: the media file it plays (none: no script), and whether it holds the
  // paused picture instead of closing after its last step.
  std::optional<std::string> autotest_file;
  bool autotest_hold_pause = false;
  // The program picks the player backend itself once FFmpeg has loaded (set_player_backend), so
  // that loading it does not hold up the first frame; until then ensure_player_backend picks it
  // before anything is sent to a player.
  bool choose_backend_later = false;
};

// The state of the window in this frame.
struct FrameInput {
  bool minimized = false;
  bool text_field_focused = false;  // a text field has the keyboard
  platform::FrameInput input;       // keys, buttons and focus changes since the last frame
};

class App {
 public:
  App(AppDeps deps, AppConfig config, AppStartData data);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- the frame (GUI thread) ----
  // The frame up to the drawing of the shell and its pages.
  void update(const FrameInput& frame);
  // True when this frame draws only the built-in player over the whole window (its fullscreen on
  // the Player page): no other panel, timed repaint or overlay.
  [[nodiscard]] bool full_window_player();
  // The frame after the pages were drawn: the covers they asked for start downloading.
  void finish_frame(bool minimized);
  void pump_ui_messages();
  void apply_message(UiMessage message);
  void on_exit();

  // A clone of the UI channel's sending end, for tasks and threads.
  [[nodiscard]] UiSender ui_sender() const;

  // ---- feeds, navigation, covers ----
  void refresh_home_feeds();
  void navigate_to(Page page);
  bool navigate_back();
  void open_anime_details(const Anime& anime, Page origin);
  void prefetch_episode_sources(const Anime& anime, bool forced);
  void open_section_page(HomeSection section);
  void load_section_page(HomeSection section, uint32_t page);
  void load_calendar();
  void refresh_anime_details(uint32_t anime_id);
  void fetch_cover_image(const std::string& url, uint32_t box_width);
  // Navigation keys, the global shortcuts and the open palette's keys of one frame.
  void handle_navigation_input(const platform::FrameInput& in, bool text_field_focused);
  // Shows `kind` with what it needs loaded: Settings its disk usage, the calendar its shows,
  // Discover a search unless one ran or runs (and, from the rail, the focus of its search field).
  void show_page(Page::Kind kind, bool from_rail = false);
  [[nodiscard]] ui::PaletteSources palette_sources() const;
  void activate_palette_entry(const ui::PaletteEntry& entry);
  // Discover with `query` from its first result page.
  void search_for(std::string_view query);
  // The top bar's quick search: Discover's query and "Relevance" order, its first page, searched
  // where the user is (the page does not change).
  void submit_quick_search(std::string_view query);
  // The rail's Refresh Feeds: the AniList reply cache is emptied and the feeds fetched again.
  void refresh_feeds_from_rail();
  // The update log was opened: the running version's notes count as seen from now on.
  void mark_changelog_seen();
  void toggle_fullscreen();

  // ---- the page router ----
  // Carries out the action that `from`, the page drawn this frame, returned.
  void route_page_action(ui::PageAction action, Page from);
  // Makes the Details view state the current Details page's: a show still on the page history
  // gets back its own, another one starts fresh.
  void sync_details_view();

  // ---- watch progress ----
  void record_playback_progress(bool force);
  // The episode's sources listed for the user to choose from, resuming where it was left.
  void play_episode(const Anime& anime, uint32_t episode);
  [[nodiscard]] std::optional<double> has_resume_point(uint32_t anime_id, uint32_t episode) const;
  void recount_my_list_episodes();
  void toggle_episode_watched(const Anime& anime, uint32_t episode, bool watched);
  void mark_watched_through(const Anime& anime, uint32_t last_episode);
  void clear_watched_status(const Anime& anime);
  void clear_watch_history();
  void remove_from_continue_watching(uint32_t anime_id, uint32_t episode);

  // ---- library, list, backups, settings ----
  void toggle_my_list(const Anime& anime);
  // Drops the offline-library entries of `path`; the file goes only when it lies in the offline folder.
  void delete_offline_episode(const std::string& path);
  void start_search(bool go_to_discover);
  void browse_season(std::string_view keyword);
  void sync_anilist_entry(uint32_t anime_id, std::string status, float score);
  void forget_series_prefs();
  void export_backup_action();
  void import_backup_action();
  void test_debrid_key();
  void clear_caches();
  void open_folder_in_explorer();
  void refresh_offline_usage();
  void open_local_video(const std::filesystem::path& path, std::optional<std::string> title,
                        std::optional<Anime> anime, uint32_t episode);
  // The actions of the Settings page and the Player page, after the page was drawn.
  void run_settings_action(ui::SettingsAction action);
  void run_player_page_action(ui::PlayerPageAction action);
  // Opens a web address in the user's browser.
  void open_web_address(const std::string& url);
  // The built-in player is the backend in use (the setting changes it only with Save & Apply).
  [[nodiscard]] bool builtin_backend_active() const { return deps_.player->uses_builtin(); }
  [[nodiscard]] bool builtin_has_session() const { return deps_.player->builtin_has_session(); }
  // The built-in player's picture in the page's video area (GUI coordinates).
  void builtin_video_surface(float min_x, float min_y, float max_x, float max_y) {
    deps_.player->builtin_video_surface(min_x, min_y, max_x, max_y);
  }

  // ---- player controls ----
  void set_volume(double volume);
  void toggle_mute();
  void toggle_always_on_top();
  void set_speed(double speed);
  void seek_to(double position);
  void seek_by(double offset);
  bool defer_seek_until_ready(double target);
  // The caller's file and line go to the log. (The builtins, not std::source_location, which
  // clang 14 cannot build.)
  void toggle_play_pause(const char* from_file = __builtin_FILE(), unsigned from_line = __builtin_LINE());
  void set_playback_paused(bool paused, const char* from_file = __builtin_FILE(),
                           unsigned from_line = __builtin_LINE());
  [[nodiscard]] bool is_playback_paused();
  void skip_current_segment();
  void set_sleep_timer(std::optional<uint32_t> minutes);
  void set_sub_delay(double delay);
  void select_subtitle_track(std::optional<int64_t> id);
  void select_audio_track(int64_t id);
  void cancel_auto_next();
  void set_player_backend();
  // Picks the backend now when it was left for later and is not picked yet: what the App sends to
  // a player goes to the backend the settings name, never to mpv while the built-in player is
  // still to come.
  void ensure_player_backend();
  [[nodiscard]] bool player_backend_chosen() const { return backend_chosen_; }
  void apply_track_language_prefs();
  void reopen_in_mpv();
  void remember_release_group(uint32_t anime_id, const TorrentSource& source);
  [[nodiscard]] NowPlayingLabels now_playing_labels(std::string_view release_title,
                                                    const std::optional<std::string>& quality) const;
  [[nodiscard]] bool episode_is_available(const Anime& anime, uint32_t episode) const;
  [[nodiscard]] uint32_t last_seen_episode_count(uint32_t anime_id) const;

  // ---- episode starts ----
  void start_episode(const Anime& anime, uint32_t episode);
  void find_episode_sources(const Anime& anime, uint32_t episode, bool auto_pick, bool force_refresh,
                            std::optional<double> resume);
  void rescan_episode_sources(const Anime& anime, uint32_t episode);
  void launch_playback(size_t index, bool start_paused);
  void apply_series_playback_prefs(uint32_t anime_id);
  void play_next_episode();
  void play_previous_episode();
  void resume_continue_watching(const WatchProgress& entry);
  void prepare_next_episode_stream(const Anime& anime, uint32_t episode);
  // The preferences and the history's source for picking an episode's stream ahead of its play
  // (the Details page's prewarm and the next episode's preparation).
  [[nodiscard]] EpisodeStreamChoice episode_stream_choice(const Anime& anime, uint32_t episode) const;
  [[nodiscard]] std::optional<Anime> next_in_franchise(uint32_t anime_id) const;

  // ---- offline copy, subtitle choice and fallback ----
  void save_episode_offline();
  // (the episode has not aired yet, the next airing time in Unix seconds or 0 without a schedule)
  [[nodiscard]] std::pair<bool, int64_t> episode_airs_later(uint32_t episode) const;
  void on_sources_found(msg::SourcesFound m);
  // An episode to play turned out to have no sources: the one that was playing before stops with
  // its stream instead of playing on under the new episode's labels.
  void stop_left_playback();
  void on_subtitle_sources(msg::SubtitleSources m);
  // The first track list of a playback chooses the tracks; later ones only replace the list.
  // True when the missing subtitles switched to another source.
  bool apply_player_tracks(std::vector<player::MpvTrack> tracks);
  void switch_source_for_missing_subs(size_t index, const std::string& language);
  bool subtitle_source_fallback();
  bool play_best_quality_without_subs(size_t current, const TorrentSource& source, const std::string& language);

  // ---- the player self-test ----
  // The state line of the self-test's log: the page, the built-in player and the status reports.
  [[nodiscard]] std::string vp_debug_status_text();

  // ---- saving ----
  void mark_config_dirty();
  void flush_dirty_state(bool force);

  // ---- state (the pages read it; tests check it) ----
  AppConfig config;
  std::vector<WatchProgress> history;
  std::vector<Anime> my_list;
  std::unordered_set<uint32_t> my_list_ids;
  uint64_t my_list_unwatched_count = 0;
  std::vector<OfflineEpisode> offline_library;
  std::set<std::pair<uint32_t, uint32_t>> synced_episodes;
  std::map<std::pair<uint32_t, uint32_t>, uint8_t> progress_sync_attempts;

  std::vector<Anime> trending, seasonal, airing;
  std::vector<Anime> search_results;
  anilist::BrowseFilters search_page;
  uint64_t search_generation = 0;
  uint64_t section_generation = 0;
  std::vector<LatestRelease> section_latest;
  std::vector<Anime> section_anime;
  uint32_t section_page = 1;
  bool section_has_next = false, section_loading = false;
  // An error arrived while the section page loaded; cleared by the next load and by a page.
  bool section_failed = false;
  bool search_has_next = false, search_loading = false, search_done = false;
  bool calendar_loading = false, calendar_loaded = false;
  std::vector<Anime> calendar;
  std::string offline_usage_text;
  uint32_t details_next_episode = 1;
  PageViews views;  // the pages' own view state, for the run
  std::shared_ptr<std::atomic<uint64_t>> prewarm_generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<LatestRelease> latest_releases;
  EarlyReleaseMap early_releases;
  std::unordered_map<uint32_t, uint32_t> known_episodes;
  std::unordered_map<uint32_t, EpisodeDates> episode_dates;
  std::unordered_map<uint32_t, rt::Instant> episode_dates_fetched_at;
  std::unordered_map<uint32_t, ListEntry> list_entries;
  std::unordered_map<uint32_t, std::shared_ptr<const anilist::FranchiseOrder>> franchises;
  std::unordered_set<uint32_t> early_probe_in_flight;
  std::unordered_set<uint32_t> details_refresh_in_flight, details_refresh_due;
  bool home_loading = false, home_loaded = false, home_refresh_in_flight = false;
  bool latest_releases_loading = false;
  std::optional<rt::Instant> latest_releases_at;  // the start of the last latest-releases fetch
  rt::Instant home_refreshed_at{}, details_refreshed_at{};

  // What the shell draws: the page history, the palette, shortcut sheet and update log, the status
  // line and the rail's counts. The App changes it; the shell reads it and changes only pages and
  // overlays, as the App would.
  ui::ShellState shell;
  Navigation& nav = shell.nav;
  bool search_focus_request = false;
  // The status line lives in the shell's state, so that its dismiss button clears the App's text.
  std::optional<std::string>& status_text = shell.status.text;
  bool& status_is_error = shell.status.is_error;

  // The frame's play-toggle gate: a click on a play toggle counts (see ShellPort::clicks_act).
  bool play_toggle_gate = true;
  // The hover prefetch: the card hovered and since when, the last prefetch per show, and the
  // permits that bound the prefetches running at once.
  uint32_t hover_anime_id = 0;
  std::optional<rt::Instant> hover_started_at;
  std::unordered_map<uint32_t, rt::Instant> hover_prefetch_times;
  std::shared_ptr<rt::Semaphore> hover_prefetch_permits = std::make_shared<rt::Semaphore>(2);

  PlayerState player;
  uint64_t playback_generation = 0;
  // Increased at each player launch; the exit watcher reads it.
  std::shared_ptr<std::atomic<uint64_t>> player_epoch = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<player::MediaKeysState> media_keys_state = std::make_shared<player::MediaKeysState>();
  bool media_keys_active = false;
  std::optional<double> pending_seek, pending_resume;
  rt::Instant pending_seek_deadline{};
  uint8_t resume_retry_count = 0;
  bool playback_active = false, playback_loaded = false, hibernated = false;
  // mpv closed, or every source failed, and the streams were stopped: no source plays and the
  // stream address is dead until the next launch, which the source index and the address are kept for.
  bool player_closed = false;
  // player.duration is the episode's own (a status reported it, or an earlier watch recorded it),
  // not the 24-minute stand-in a start begins with.
  bool duration_known = false;
  std::optional<rt::Instant> sleep_deadline;
  std::optional<std::pair<std::string, bool>> pending_notice;
  std::optional<rt::Instant> auto_next_deadline, paused_since, presence_updated_at;
  std::optional<uint64_t> auto_next_cancelled_for, skips_validated_for, aniskip_requery_for;
  std::optional<uint32_t> up_next_osd_second;
  std::optional<msg::NextStreamReady> prepared_next;  // the ready preparation
  PlaybackRun playback;
  std::vector<player::SkipSegment> aniskip_segments;
  std::pair<uint64_t, uint32_t> overlay_title_key{UINT64_MAX, 0};
  // What went to the built-in player's page last: (generation, count, first start, last end) of
  // the skip segments; the sleep label; the largest up-next countdown seen (0 without one).
  using OverlaySegmentsKey = std::tuple<uint64_t, uint64_t, double, double>;
  OverlaySegmentsKey overlay_segments_key{UINT64_MAX, UINT64_MAX, 0.0, 0.0};
  bool was_on_player_page = false;  // as of the last frame's action drain
  std::optional<std::string> overlay_sleep_label;
  std::optional<bool> overlay_fullscreen;  // changed by the App, not yet written to the page
  float up_next_total = 0;
  std::string now_playing_heading, now_playing_detail;
  bool tracks_applied = false, media_title_sent = false, chapters_explicit_op = false;
  // Sources left by the failover and the subtitle fallback, and the fallback's progress in this episode.
  std::set<size_t> tried_sources;
  std::set<std::string> tried_titles;
  uint8_t sub_switch_count = 0;
  bool sub_web_search_started = false, sub_fallback_done = false, sub_recheck_pending = false;
  bool source_picked_by_user = false;

  // The frame's clocks: the status poll and the two-second scan of the airing schedules.
  rt::Instant status_polled_at{}, feed_scan_at{};
  uint64_t status_poll_count = 0;
  std::shared_ptr<std::atomic<bool>> status_poll_busy = std::make_shared<std::atomic<bool>>(false);
  std::unordered_map<uint32_t, uint32_t> aired_seen;  // highest episode seen airing within the hour
  rt::Instant skip_checked_at{};  // last live subtitle check of the openings
  // Read by tasks: the playback is hibernated; the count of hibernates, wakes and trim requests;
  // a delayed memory trim runs.
  std::shared_ptr<std::atomic<bool>> hibernated_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> hibernate_generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> trim_in_flight = std::make_shared<std::atomic<bool>>(false);
  // The three above, and the steps of the idle clean-up tasks, for spawning them.
  [[nodiscard]] tasks::IdleFlags idle_flags() const;
  [[nodiscard]] tasks::IdleSteps idle_steps() const;
  // Bumps the generation and starts the delayed trim unless one runs.
  void request_memory_trim();
  void trim_while_parked();

  rt::Instant history_saved_at{};
  std::optional<rt::Instant> config_dirty_since, history_dirty_since;
  bool auto_test = false;

  CoverCache covers;
  std::optional<std::filesystem::path> covers_dir;


 private:
  // Pump handlers by message.
  void on_home_feeds(msg::HomeFeeds m);
  void on_anime_details(msg::AnimeDetails m);
  void on_early_release_check(msg::EarlyReleaseCheck m);
  void on_player_exited(const msg::PlayerExited& m);
  void on_skip_segments(msg::SkipSegments m);
  void on_playback_started(msg::PlaybackStarted m);
  void on_player_connected(const msg::PlayerConnected& m);
  void on_player_status(msg::PlayerStatus m);
  // The status tick's download supervision: whether it stopped the playback.
  // `session_parked`: the built-in player's session sleeps; `media_in_hand`: it holds enough media
  // ahead of its clock to skip the stall and slow checks; `open_failed`: it could not open the
  // current source's stream, which is then left as a failed one.
  bool supervise_download(bool paused, bool session_parked, bool media_in_hand, bool open_failed);
  // The source at `current` failed and no other is taken for it: the player stops with its
  // streams, and the page says so.
  void stop_failed_playback(size_t current);
  // Closes what the player has open and stops every stream (their torrents linger).
  void stop_player_and_streams();
  void on_episode_end(bool eof, bool paused);
  void on_next_stream_ready(msg::NextStreamReady m);
  void on_next_stream_failed(const msg::NextStreamFailed& m);
  void cancel_auto_next_countdown();
  void drop_prepared_next();
  void start_discovery(const Anime& anime, uint32_t episode, uint64_t generation, bool auto_pick, bool force_refresh);
  void start_skip_times(const Anime& anime, uint32_t episode);
  void reset_for_new_stream();
  // Plays `source`, already known to hold the episode, then finds the episode's other sources.
  void play_known_source(const Anime& anime, uint32_t episode, TorrentSource source, std::optional<double> resume,
                         std::optional<double> duration);
  [[nodiscard]] PlaybackStart playback_start(const TorrentSource& source, uint64_t generation, size_t index,
                                             uint64_t epoch) const;
  // Once per frame after the pump: pause on minimise and the parking of the player.
  void supervise_playback(bool minimized);
  void supervise_external_player(bool minimized, bool just_minimized);
  void supervise_builtin_player(const BuiltinSnapshot& vp, bool minimized, bool just_minimized, bool just_restored);
  void hibernate_builtin_player(const BuiltinSnapshot& vp, bool minimized);
  void wake_playback();
  // A frame once `left` has passed, but not sooner than 16 ms from now: a wait about to end does
  // not make frames back to back.
  void repaint_after_remainder(rt::Duration left);
  enum class PresenceKind { idle, playing, paused };
  [[nodiscard]] player::DiscordActivity presence_activity(PresenceKind kind) const;
  void send_presence(PresenceKind kind);
  // Every 4 s while the built-in player is the backend and awake.
  void refresh_presence();
  void on_media_key(player::MediaKey key);
  void on_list_synced(msg::ListSynced m);

  void notice(std::string text);
  void error(std::string text);
  [[nodiscard]] rt::Instant now() const;
  [[nodiscard]] int64_t unix_now() const;
  void spawn(rt::Task<void> task);
  // Runs `job` on the blocking pool; the exit waits for it.
  void spawn_save(std::function<void()> job);
  void save_history_now();
  void save_watchlist_now();
  void save_config_now();
  void save_early_releases_later();
  uint32_t new_episode_count(const Anime& anime) const;
  // The known-episodes rule: a rise is stored and reported (true); a first sighting is stored.
  bool known_episode_rises(uint32_t id, uint32_t count);
  void refresh_copies(const Anime& anime);
  void drain_cover_requests(bool minimized);
  // Warms the source search of a card the pointer rested on for 350 ms.
  void hover_prefetch(std::optional<Anime> hovered);
  void schedule_repaint(bool minimized);
  // One frame of the self-test script while the built-in player is the backend.
  void run_autotest_script();
  void run_timers(const FrameInput& frame);
  void poll_player_status(bool minimized);
  void scan_airing(bool minimized);
  // The frame's step for the built-in player: the skip intervals checked against the file and
  // the labels it shows.
  void bridge_builtin_player();
  // Writes the App's per-frame fields into the built-in player's page.
  void sync_builtin_overlay(BuiltinFrame& frame);
  // One action the page queued (the page's lock is not held).
  void apply_player_action(const vplayer::PlayerAction& action);
  // The track list from the built-in player, when it gives a non-empty one.
  void refresh_player_tracks();
  // The openings of `player.skip_segments` that the subtitles contradict are dropped.
  void drop_contradicted_openings(BuiltinFrame& frame, std::vector<player::SkipSegment>& segments, bool live);
  void apply_player_start_settings();
  // The Details view state of a freshly opened show: the episode to offer and its page.
  void reset_details_view(const Anime& anime);

  AppDeps deps_;
  rt::mpsc::UnboundedSender<UiMessage> ui_tx_;
  rt::mpsc::UnboundedReceiver<UiMessage> ui_rx_;
  std::vector<rt::JoinHandle<void>> pending_saves_;
  std::optional<tasks::AutotestSchedule> autotest_;  // from the script's first frame
  // The script's clock starts at its first frame; one App runs per process, on the App's clock so
  // that tests can drive it.
  rt::Instant autotest_started_{};
  bool backend_chosen_ = false;  // set_player_backend ran at least once
  bool exited_ = false;
};

// The self-test's state line from the current page, the built-in player and the App's player
// record: twelve label=value items, then " | " and the statistics lines joined by " / ".
std::string debug_status_line(Page::Kind page, const BuiltinDebugState& vp, const PlayerState& player);

// The AniList token without surrounding white space; none when absent or blank.
std::optional<std::string> trimmed_token(const AppConfig& config);

// The defaults of the Discover state.
anilist::BrowseFilters search_page_state_new();
// The exit: the built-in player closes its media, mpv quits, and every stream stops.
rt::Task<void> shutdown_task(std::shared_ptr<PlayerPort> player, std::shared_ptr<StreamPort> streams);

}  // namespace velmora_anime
