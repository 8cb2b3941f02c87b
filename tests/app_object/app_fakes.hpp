/*
 * Records what an App asks of its neighbours as lines of text in one EventLog and feeds it
 * prepared answers from public fields, so a test sets fields, drives the App and compares strings.
 * Fakes that return a task mostly go through log_task; plain calls log on the spot, and bulky
 * arguments are kept in fields beside the log. Rig ties it together: it gives the logging fakes
 * the same EventLog, hands them to the App through AppDeps, and then runs frames and moves the
 * virtual clock. The log is locked because storage writes may come from pool threads while the
 * test reads.
 */
#pragma once
// Fakes of the application object's neighbours. Every call is written into one shared event log,
// so a test sees the order of calls across all of them; commands are logged when their task runs.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "anilist/support.hpp"
#include "support/files.hpp"
#include "app/app.hpp"
#include "rt/runtime.hpp"

namespace app_test {

using namespace std::chrono_literals;
using namespace velmora_anime;

// The per-user folders of this test process: private and fresh (made once per process, removed
// when it exits).
inline const test_support::TempDir kHomeDir{"velmora-app"};
// The lambda runs during static initialization, so the variables are in place before a test body
// builds an App. It reads kHomeDir and therefore has to stay below it. The last argument of 1
// replaces values already set, which keeps the tests out of the real user's folders.
inline const std::filesystem::path kHome = [] {
  const std::filesystem::path& p = kHomeDir.path;
  setenv("HOME", p.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
  // Clients that honour these variables, libcurl among them, read * as every host, so a proxy
  // configured on the machine is bypassed. Both spellings are set because programs differ in which
  // one they look up.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return p;
}();

// All access to events_ goes through m_, and adding wakes the threads blocked in wait_count. The
// mutex and condition variable are mutable so that the const readers can lock and wait.
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard l(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Hands out a copy taken under the lock, so the caller can walk it while other threads keep
  // adding; later events do not show up in it.
  std::vector<std::string> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  // The events without what every frame may start by itself (status polls, the latest releases,
  // the built-in player's labels, the presence refresh, the keep-awake release), for tests of what
  // an input or a message
  // commands.
  std::vector<std::string> commands() const {
    // Some entries are dropped by prefix and some only on an exact match: "poll gen 3 ..." goes by
    // its prefix, while "keep awake true" and "presence clear" stay because only "keep awake
    // false" and "presence update " are filtered.
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.rfind("poll ", 0) != 0 && e != "latest releases" && e.rfind("builtin labels", 0) != 0 &&
          e.rfind("presence update ", 0) != 0 && e != "keep awake false")
        out.push_back(e);
    }
    return out;
  }
  // rfind with position 0 can match only at the start of the string, which makes it a starts-with
  // test; each true adds 1. A short prefix gathers several commands: "seek " counts both "seek to
  // 5.5" and "seek by 5.5".
  size_t count(const std::string& prefix) const {
    std::lock_guard l(m_);
    size_t n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Waits (real time, bounded) until `prefix` was logged `n` times; for writes on pool threads.
  bool wait_count(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 5s) const {
    // The count is repeated here instead of calling count(), which would lock the non-recursive m_
    // a second time. The result is the predicate's last value, so a timeout gives false, and more
    // than n matches also pass.
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] {
      size_t c = 0;
      for (const auto& e : events_) c += e.rfind(prefix, 0) == 0;
      return c >= n;
    });
  }
  // Counting starts again from zero, so a wait_count after this needs n new events, not n since
  // the Rig was made.
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The parameters are taken by value so the coroutine frame owns both the log and the text after
// the caller has returned. The caller formats the text at the call, but its place in the log is
// decided when the body runs; a test must settle the run time before it looks.
inline rt::Task<void> log_task(std::shared_ptr<EventLog> log, std::string e) {
  log->add(std::move(e));
  co_return;
}

// log is null until Rig assigns it, so a fake used without a Rig needs its own log before a
// logging method is called. Fields such as foreground and clicks_count are the answers the App
// gets.
struct FakeShell : ShellPort {
  std::shared_ptr<EventLog> log;
  bool foreground = true;
  std::optional<std::chrono::milliseconds> last_repaint_after;
  // Keeps the whole sequence, where last_repaint_after holds just the newest value; a test can
  // count how often a certain delay was asked for.
  std::vector<std::chrono::milliseconds> repaints_after;  // every timed request
  // Untimed requests leave no trace, neither in the log nor in repaints_after, so tests can check
  // timed repaints only.
  void request_repaint() override {}
  void request_repaint_after(std::chrono::milliseconds d) override {
    last_repaint_after = d;
    repaints_after.push_back(d);
  }
  void close_window() override { log->add("close window"); }
  void close_window_after(std::chrono::milliseconds d) override {
    log->add(fmt::format("close window after {}ms", d.count()));
  }
  void set_keep_awake(bool on) override { log->add(fmt::format("keep awake {}", on)); }
  bool app_is_foreground() override { return foreground; }
  // An empty function, so a caller has to test it before use: invoking an empty std::function
  // throws std::bad_function_call.
  std::function<void()> repainter() override { return {}; }
  std::optional<std::string> open_failure;
  // The attempt is logged before the failure is looked at, so a test of the error path still sees
  // the "open folder" entry. Set open_failure to make the call return that text as its error.
  rt::Status open_folder(const std::filesystem::path& dir) override {
    log->add("open folder " + dir.string());
    if (open_failure) return rt::Error(*open_failure);
    return {};
  }
  void set_fullscreen(bool on) override { log->add(fmt::format("fullscreen {}", on)); }
  void restore_window() override { log->add("restore window"); }
  player::MediaKeySink media_keys;
  // Keeps the sink so a test can send key presses into the App as the system would. The state
  // argument is ignored.
  void start_media_keys(player::MediaKeySink sink, std::shared_ptr<player::MediaKeysState>) override {
    media_keys = std::move(sink);
    log->add("media keys started");
  }
  bool clicks_count = true;            // what the focus guard says of this frame's clicks
  std::optional<Anime> hovered;        // the card under the pointer, taken each frame
  bool keep_hovering = false;          // hovered stays for the next frames
  bool clicks_act() override { return clicks_count; }
  // Taking empties hovered, so one assignment by the test is seen by one call, and the next gets
  // nothing. With keep_hovering set, the same card is returned each time, as for a pointer resting
  // on it.
  std::optional<Anime> take_hovered_anime() override { return keep_hovering ? hovered : std::exchange(hovered, std::nullopt); }
};

// Plays both backends. Commands that return a task are logged when that task runs, while the
// built-in player's direct calls log at once or touch fields. The builtin flag gates the snapshot,
// the buffer and the track list: while it is false these answer as empty, whatever the test
// stored.
struct FakePlayer : PlayerPort {
  std::shared_ptr<EventLog> log;
  bool builtin = false;
  bool builtin_session = false;
  std::optional<std::array<float, 4>> rect;
  rt::Task<void> set_volume(double v) override { return log_task(log, fmt::format("volume {}", v)); }
  rt::Task<void> set_mute(bool m) override { return log_task(log, fmt::format("mute {}", m)); }
  rt::Task<void> set_speed(double s) override { return log_task(log, fmt::format("speed {}", s)); }
  rt::Task<void> set_ontop(bool on) override { return log_task(log, fmt::format("ontop {}", on)); }
  rt::Task<void> set_sub_delay(double s) override { return log_task(log, fmt::format("sub delay {}", s)); }
  rt::Task<void> set_pause(bool p, UiSender) override { return log_task(log, fmt::format("pause {}", p)); }
  rt::Task<void> toggle_pause(UiSender) override { return log_task(log, "toggle pause"); }
  rt::Task<void> seek_absolute(double s) override { return log_task(log, fmt::format("seek to {}", s)); }
  rt::Task<void> seek_relative(double s) override { return log_task(log, fmt::format("seek by {}", s)); }
  rt::Task<void> resume_seek(double s) override { return log_task(log, fmt::format("resume seek to {}", s)); }
  rt::Task<void> show_text(std::string t, uint64_t ms) override { return log_task(log, fmt::format("osd {} for {} ms", t, ms)); }
  bool uses_builtin() override { return builtin; }
  int session_reads = 0;  // each one a hold of the real player's lock
  int surface_draws = 0;
  bool builtin_has_session() override {
    ++session_reads;
    return builtin_session;
  }
  // Counted instead of logged, so drawing the surface adds nothing to the event order that tests
  // compare.
  void builtin_video_surface(float, float, float, float) override { ++surface_draws; }
  bool builtin_paused() override { return false; }
  bool can_run_builtin = false;  // mpv unless a test says otherwise
  std::optional<PlayerStartSettings> start_settings;
  // The log shows only that and when settings were applied; their values are in start_settings,
  // which stays empty until the first call.
  void apply_start_settings(const PlayerStartSettings& s) override {
    start_settings = s;
    log->add("start settings");
  }
  void apply_saved_settings(bool night, bool whole) override {
    log->add(fmt::format("saved settings night={} whole={}", night, whole));
  }
  std::optional<std::string> open_failure;
  // No id means subtitles off and gets its own text, so id 2 logs "sub track 2" and nullopt logs
  // "sub track off".
  rt::Task<void> select_sub_track(std::optional<int64_t> id, UiSender) override {
    return log_task(log, id ? fmt::format("sub track {}", *id) : std::string("sub track off"));
  }
  rt::Task<void> select_audio_track(int64_t id, UiSender) override { return log_task(log, fmt::format("audio track {}", id)); }
  // Polls stay in flight until the test lets them end.
  std::shared_ptr<std::atomic<bool>> poll_busy;
  rt::Task<void> poll_status(StatusPollRequest r, std::shared_ptr<std::atomic<bool>> busy, UiSender) override {
    // The App's own flag is kept and the logged task does not touch it. Running the task to its
    // end therefore does not end the poll; a test does that through poll_busy.
    poll_busy = std::move(busy);
    return log_task(log, fmt::format("poll gen {} duration={} tracks={}", r.generation, r.want_duration, r.want_tracks));
  }
  // Subs::off and Subs::select have their own texts, and what remains is "leave", with "visible"
  // added when make_visible is set. With no audio choice and sub_id 3 selected the entry reads
  // "track choice audio=keep subs=select 3".
  rt::Task<void> apply_track_choice(TrackChoice c) override {
    std::string subs = c.subs == TrackChoice::Subs::off      ? std::string("off")
                       : c.subs == TrackChoice::Subs::select ? fmt::format("select {}", c.sub_id)
                                                             : std::string(c.make_visible ? "leave visible" : "leave");
    return log_task(log, fmt::format("track choice audio={} subs={}", c.audio ? fmt::format("{}", *c.audio) : "keep", subs));
  }
  rt::Task<void> apply_track_prefs(std::string a, std::string s, std::string mode) override {
    return log_task(log, fmt::format("track prefs '{}' '{}' '{}'", a, s, mode));
  }
  rt::Task<void> launch(PlayerLaunch l, UiSender) override {
    return log_task(log, fmt::format("launch {} start={} paused={} local={} title='{}'", l.media,
                                     l.start ? fmt::format("{}", *l.start) : "none", l.paused, l.local_file, l.heading));
  }
  bool builtin_available() override { return can_run_builtin; }
  // Flips the flag as well as logging, so uses_builtin and the gated getters agree with the App's
  // latest choice from this call on.
  void use_builtin(bool on) override {
    builtin = on;
    log->add(fmt::format("use builtin {}", on));
  }
  void set_builtin_media_path(std::optional<std::string> p) override { log->add("media path " + p.value_or("none")); }
  // A returned text is the error and nullopt is success, so open_failure makes opening fail; the
  // call is logged either way. The start is written only when above zero: 90.5 ends the entry with
  // " at 90.5", 0 adds nothing.
  std::optional<std::string> open_builtin_media(const std::string& media, const std::string& title,
                                                const std::string& sub, double start) override {
    log->add(fmt::format("open builtin {} '{}' '{}'{}", media, title, sub, start > 0 ? fmt::format(" at {}", start) : ""));
    return open_failure;
  }
  std::optional<BuiltinMediaFacts> media_facts;
  player::DialogueCoverage dialogue;
  // A language preference that is not set logs as '-', which keeps it apart from one set to an
  // empty string, logged as ''.
  void builtin_series_prefs(const BuiltinSeriesPrefs& p) override {
    log->add(fmt::format("builtin series prefs sub={} audio={} audio langs='{}' sub langs='{}'", p.sub_delay,
                         p.audio_delay, p.audio_langs.value_or("-"), p.sub_langs.value_or("-")));
  }
  BuiltinSnapshot snapshot;  // what the built-in player shows the frame
  bool settled = true;
  std::optional<double> buffer_ahead;
  // With mpv as the backend the App gets a default snapshot, so a test that fills in snapshot must
  // also set builtin.
  BuiltinSnapshot builtin_snapshot() override { return builtin ? snapshot : BuiltinSnapshot{}; }
  // Writes the sleep back into snapshot, so the App's next look at the player shows what it asked
  // for; builtin_wake undoes it. Both values of full set the same flag, and only the log tells
  // them apart.
  void builtin_hibernate(bool full) override {
    log->add(fmt::format("builtin hibernate full={}", full));
    snapshot.session_hibernated = true;
  }
  void builtin_wake() override {
    log->add("builtin wake");
    snapshot.session_hibernated = false;
  }
  // The function reads settled each time it is called, so a test can change the field after the
  // App has fetched it. It captures this and must not outlive the fake.
  std::function<bool()> builtin_settled() override {
    return [this] { return settled; };
  }
  std::optional<double> builtin_buffer_ahead() override { return builtin ? buffer_ahead : std::nullopt; }
  // The built-in player's page: what the App wrote last, and the actions it will take.
  std::optional<OverlaySync> overlay;
  std::vector<vplayer::PlayerAction> page_actions;
  std::optional<std::vector<MpvTrack>> tracks;
  std::optional<std::pair<std::string, bool>> status_report;  // taken by the next frame
  // The hold of the player's lock ("hold"), the mini window and the taking of the page's actions, in order.
  std::vector<std::string> bridge_calls;
  std::vector<std::string> held_calls;  // what the App did under the last hold, in order
  // What the App may reach while it holds the built-in player. Each method first notes itself in
  // held_calls and then answers from the owner's fields, so a test can check the order of work
  // under one hold. It refers to the owner and lives just for one with_builtin_frame call.
  struct Frame final : BuiltinFrame {
    FakePlayer& p;
    explicit Frame(FakePlayer& owner) : p(owner) {}
    std::optional<BuiltinMediaFacts> media_facts() override {
      p.held_calls.push_back("media facts");
      return p.media_facts;
    }
    // The same coverage is returned for any range; the range asked for is visible in the log
    // alone.
    std::optional<player::DialogueCoverage> dialogue(double start, double end) override {
      p.held_calls.push_back("dialogue");
      p.log->add(fmt::format("dialogue {}..{}", start, end));
      return p.dialogue;
    }
    bool has_session() override {
      p.held_calls.push_back("session");
      return p.builtin_session;
    }
    void set_labels(const std::string& title, const std::string& label) override {
      p.held_calls.push_back("labels");
      p.log->add(fmt::format("builtin labels '{}' '{}'", title, label));
    }
    // The report is moved out and the field emptied, so one report set by a test reaches the App
    // once.
    std::optional<std::pair<std::string, bool>> take_status_report() override {
      p.held_calls.push_back("status report");
      return std::exchange(p.status_report, std::nullopt);
    }
    void sync_overlay(const OverlaySync& sync) override {
      p.held_calls.push_back("overlay");
      p.overlay = sync;
    }
    std::optional<std::array<float, 4>> mini_rect() override {
      p.held_calls.push_back("mini rect");
      return p.rect;
    }
  };
  // held_calls restarts with each hold and so describes the last one, while bridge_calls grows
  // over the whole test. The callback runs before this returns, and the frame is a local: f must
  // not keep the reference.
  void with_builtin_frame(const std::function<void(BuiltinFrame&)>& f) override {
    bridge_calls.push_back("hold");
    held_calls.clear();
    Frame frame(*this);
    f(frame);
  }
  void builtin_mini_window() override { bridge_calls.push_back("mini window"); }
  // Hands over the queued actions and leaves the list empty, so an action is not taken twice. The
  // call is noted in bridge_calls even when there was nothing to take.
  std::vector<vplayer::PlayerAction> builtin_take_actions() override {
    bridge_calls.push_back("take actions");
    return std::exchange(page_actions, {});
  }
  std::optional<std::vector<MpvTrack>> builtin_tracks() override { return builtin ? tracks : std::nullopt; }
  BuiltinDebugState debug_state;  // what the state line reads of the built-in player
  BuiltinDebugState builtin_debug_state() override { return debug_state; }
  rt::Task<void> autotest_load(std::string path) override { return log_task(log, "autotest load " + path); }
  rt::Task<void> autotest_probe() override { return log_task(log, "autotest probe"); }
  rt::Task<void> autotest_seek_pause() override { return log_task(log, "autotest seek pause"); }
  void set_power_mode(bool on) override { log->add(fmt::format("power mode {}", on)); }
  std::optional<std::array<float, 4>> mini_rect() override { return rect; }
  rt::Task<void> close_builtin() override { return log_task(log, "close builtin"); }
  rt::Task<void> quit() override { return log_task(log, "quit mpv"); }
  rt::Task<void> stop_media() override { return log_task(log, "stop media"); }
};

struct FakeStreams : StreamPort {
  std::shared_ptr<EventLog> log;
  rt::Task<void> stop_all_streams(bool linger) override { return log_task(log, fmt::format("stop streams linger={}", linger)); }
  rt::Task<void> stop_engine() override { return log_task(log, "stop engine"); }
  // Not a task, so the entry lands at the moment of the call, ahead of the tasks started earlier
  // that have not run yet.
  void set_debrid_settings(std::string service, std::string key) override {
    log->add(fmt::format("debrid settings '{}' '{}'", service, key));
  }
  rt::Task<void> test_debrid_key(UiSender) override { return log_task(log, "test debrid key"); }
  rt::Task<void> warm_up(std::optional<std::string> dir) override { return log_task(log, "warm up " + dir.value_or("none")); }
  rt::Task<void> pause_all_torrents() override { return log_task(log, "pause torrents"); }
  std::optional<PrewarmRequest> last_prewarm;
  // Logs when it runs, with the newest generation handed out by then.
  rt::Task<void> prewarm(PrewarmRequest r, std::shared_ptr<std::atomic<uint64_t>> latest) override {
    log->add(fmt::format("prewarm {} ep {} gen {}/{}", r.anime.id, r.episode, r.generation, latest->load()));
    // Moved only after the entry is formatted from it. Until a prewarm task has run, last_prewarm
    // is empty.
    last_prewarm = std::move(r);
    co_return;
  }
};

// The senders are ignored, so no reply ever comes back from these tasks. A test plays the answer
// itself, by passing the message to Rig::send.
struct FakeTasks : AppTasks {
  std::shared_ptr<EventLog> log;
  rt::Task<void> refresh_feeds(CachedHomeFeeds, UiSender) override { return log_task(log, "refresh feeds"); }
  rt::Task<void> save_progress(std::string token, uint32_t id, uint32_t ep, std::optional<uint32_t>, UiSender) override {
    return log_task(log, fmt::format("save progress {} {} {}", token, id, ep));
  }
  rt::Task<void> search(anilist::BrowseFilters f, uint64_t g, UiSender) override {
    return log_task(log, fmt::format("search '{}' {}", f.search, g));
  }
  rt::Task<void> section_page(HomeSection s, uint32_t p, uint64_t g, UiSender) override {
    return log_task(log, fmt::format("section {} {} {}", s, p, g));
  }
  rt::Task<void> calendar(UiSender) override { return log_task(log, "calendar"); }
  rt::Task<void> latest_releases(UiSender) override { return log_task(log, "latest releases"); }
  rt::Task<void> clear_reply_cache() override { return log_task(log, "clear reply cache"); }
  rt::Task<void> refresh_details(uint32_t id, bool sched, UiSender) override {
    return log_task(log, fmt::format("details {} {}", id, sched));
  }
  // Only the file name is logged, since the folder may lie in this process's temporary home and
  // change from run to run. A cover without a file ends in "-".
  rt::Task<void> fetch_cover(std::string url, std::optional<std::filesystem::path> file, uint32_t w, UiSender) override {
    return log_task(log, fmt::format("cover {} {} {}", url, w, file ? file->filename().string() : "-"));
  }
  rt::Task<void> save_list_entry(std::string token, uint32_t id, std::string status, std::optional<float> score,
                                 UiSender) override {
    return log_task(log, fmt::format("list entry {} {} {} {}", token, id, status,
                                     score ? fmt::format("{}", *score) : std::string("none")));
  }
  // Logs whether each folder was given, not which one, so the entry stays the same wherever the
  // folders are.
  rt::Task<void> clear_caches(std::optional<std::filesystem::path> covers, std::optional<std::filesystem::path> cache,
                              UiSender) override {
    return log_task(log, fmt::format("clear caches covers={} cache={}", covers.has_value(), cache.has_value()));
  }
  rt::Task<void> franchise(uint32_t id, UiSender) override { return log_task(log, fmt::format("franchise {}", id)); }
  rt::Task<void> load_list_entry(std::string token, uint32_t id, UiSender) override {
    return log_task(log, fmt::format("load list entry {} {}", token, id));
  }
  rt::Task<void> early_release_probe(EarlyProbe p, UiSender) override {
    return log_task(log, fmt::format("probe {} ep {} count {} bounded={}", p.anime.id, p.episode,
                                     p.episode_count ? fmt::format("{}", *p.episode_count) : std::string("none"), p.bounded));
  }
  rt::Task<void> offline_usage(std::filesystem::path folder, std::optional<std::filesystem::path>, UiSender) override {
    return log_task(log, "offline usage " + folder.string());
  }
  rt::Task<void> aniskip_requery(uint32_t mal, uint32_t id, uint32_t ep, double dur, UiSender) override {
    return log_task(log, fmt::format("aniskip requery mal {} id {} ep {} len {}", mal, id, ep, dur));
  }
  rt::Task<void> archive_episode_search(Anime a, uint32_t ep, std::string lang, uint64_t gen, UiSender) override {
    return log_task(log, fmt::format("archive search {} ep {} '{}' gen {}", a.id, ep, lang, gen));
  }
  std::optional<tasks::OfflineSave> last_offline;
  rt::Task<void> keep_offline(tasks::OfflineSave save, UiSender) override {
    // Copied, not moved, because the entry is formatted from save on the next line. It is set at
    // the call, before the task has logged anything.
    last_offline = save;
    return log_task(log, fmt::format("keep offline {} -> {}", save.source_url, save.final_path.filename().string()));
  }
  rt::Task<void> verify_token(std::string token, UiSender) override { return log_task(log, "verify token " + token); }
  rt::Task<void> sync_watchlist(std::string token, UiSender) override { return log_task(log, "sync watchlist " + token); }
};

// Writes are logged when they end; a gate can hold the next background settings write until the
// test opens it, to catch a write that is still running.
struct FakeStorage : StoragePort {
  std::shared_ptr<EventLog> log;
  std::mutex m;
  std::condition_variable cv;
  bool gate_closed = false;
  std::vector<AppConfig> configs;  // guarded by m

  // Call this before the write is started. Each hold needs a release_writes, or a save_config that
  // has reached the gate blocks its thread for good.
  void hold_writes() {
    std::lock_guard l(m);
    gate_closed = true;
  }
  // The inner block ends the lock before the notification, so a woken writer does not at once run
  // into a mutex that is still held.
  void release_writes() {
    {
      std::lock_guard l(m);
      gate_closed = false;
    }
    cv.notify_all();
  }
  void save_config(const AppConfig& c, SaveTicket) override {
    {
      std::unique_lock l(m);
      if (gate_closed) {
        // Logged before blocking, so a test can use wait_count on this entry to know that a write
        // is under way.
        log->add("config write held");
        // Waiting gives up m, which is what lets release_writes take it and open the gate. The
        // condition is checked again on each wake-up, so a spurious one does not let the write
        // through.
        cv.wait(l, [&] { return !gate_closed; });
      }
      // Stored before the "save config" entry is logged, so a test that has seen the entry finds
      // the config here.
      configs.push_back(c);
    }
    log->add(fmt::format("save config volume={}", c.saved_volume));
  }
  rt::Status write_result;  // what write_config answers
  // Does not pass the gate, so it finishes even while background writes are held. A failing
  // write_result is logged and returned, and configs stays as it was, as if nothing had reached
  // the disk.
  rt::Status write_config(const AppConfig& c) override {
    log->add(fmt::format("write config {}", write_result ? "ok" : "failed"));
    if (write_result) {
      std::lock_guard l(m);
      configs.push_back(c);
    }
    return write_result;
  }
  void save_watch_history(const std::vector<WatchProgress>& h, SaveTicket) override {
    log->add(fmt::format("save history {}", h.size()));
  }
  void save_watchlist(const std::vector<Anime>& l, SaveTicket) override { log->add(fmt::format("save watchlist {}", l.size())); }
  void save_offline_library(const std::vector<OfflineEpisode>&, SaveTicket) override { log->add("save offline"); }
  void save_early_releases(const std::vector<PersistedEarlyRelease>& r, SaveTicket) override {
    log->add(fmt::format("save early releases {}", r.size()));
  }
  rt::Result<std::filesystem::path> export_result = std::filesystem::path("/backups/velmora-backup-1.json");
  // Importing fails until a test stores a backup here, while exporting succeeds by default.
  // import_backup returns this without a log entry.
  rt::Result<ImportedBackup> import_result = rt::Error("No backups directory found");
  rt::Result<std::filesystem::path> export_backup(const AppConfig&, const std::vector<WatchProgress>& h,
                                                  const std::vector<Anime>& l) override {
    log->add(fmt::format("export backup {} {}", h.size(), l.size()));
    return export_result;
  }
  rt::Result<ImportedBackup> import_backup() override { return import_result; }
  std::filesystem::path default_streams_dir() override { return "/streams"; }
  std::optional<std::filesystem::path> cache_dir() override { return std::filesystem::path("/cache"); }
};

struct FakePresence : PresencePort {
  std::shared_ptr<EventLog> log;
  std::vector<player::DiscordActivity> updates;
  // An update is stored whole, but only its state text is logged, so other parts of the activity
  // are checked through updates. Clearing has its own entry and any other command logs as
  // "presence other".
  void send(player::DiscordCommand c) override {
    if (auto* u = std::get_if<player::DiscordCommand::Update>(&c.value)) {
      updates.push_back(u->activity);
      return log->add("presence update " + u->activity.state);
    }
    log->add(std::holds_alternative<player::DiscordCommand::Clear>(c.value) ? "presence clear" : "presence other");
  }
};

struct FakePlayback : PlaybackPort {
  std::shared_ptr<EventLog> log;
  std::set<std::pair<std::string, uint32_t>> batches;  // (info hash, episode) the engine holds
  // Filled by start_playback and start_next_episode alike, at the call, so an entry can be here
  // before its log line exists.
  std::vector<PlaybackStart> starts;                    // every launch, in order
  std::vector<NextEpisodePrep> preps;
  rt::Task<void> discover_sources(SourceSearch s, UiSender) override {
    return log_task(log, fmt::format("discover {} ep {} gen {} auto={} force={}", s.anime.id, s.episode, s.generation,
                                     s.auto_pick, s.force_refresh));
  }
  rt::Task<void> fetch_skip_times(uint32_t mal, uint32_t id, uint32_t ep, UiSender) override {
    return log_task(log, fmt::format("skip times {} {} ep {}", mal, id, ep));
  }
  rt::Task<void> prefetch_sources(SourceSearch s) override {
    return log_task(log, fmt::format("prefetch sources {} ep {}", s.anime.id, s.episode));
  }
  std::vector<rt::SemaphorePermit> hover_permits;  // held until the test lets them go
  rt::Task<void> hover_prefetch(SourceSearch s, rt::SemaphorePermit permit) override {
    // Storing the permit keeps its semaphore slot taken after the logged task has ended. Dropping
    // it from hover_permits is what gives the slot back.
    hover_permits.push_back(std::move(permit));
    return log_task(log, fmt::format("hover prefetch {} ep {} '{}'", s.anime.id, s.episode, s.language));
  }
  rt::Task<void> watch_player_exits(std::shared_ptr<std::atomic<uint64_t>>, UiSender) override {
    return log_task(log, "watch player exits");
  }
  rt::Task<void> start_playback(PlaybackStart s, std::shared_ptr<std::atomic<uint64_t>>, UiSender) override {
    // The text has to be made before s is moved into starts on the following lines;
    // start_next_episode and prepare_next_episode keep the same order.
    auto e = fmt::format("play #{} '{}' gen {} resume={} paused={}", s.source_index, s.title, s.generation,
                         s.resume ? fmt::format("{}", *s.resume) : "none", s.start_paused);
    starts.push_back(std::move(s));
    return log_task(log, std::move(e));
  }
  rt::Task<void> start_next_episode(PlaybackStart s, std::string key, std::shared_ptr<std::atomic<uint64_t>>,
                                    UiSender) override {
    auto e = fmt::format("play next ep {} from '{}' gen {}", s.episode, key, s.generation);
    starts.push_back(std::move(s));
    return log_task(log, std::move(e));
  }
  rt::Task<void> prepare_next_episode(NextEpisodePrep p, UiSender) override {
    auto e = fmt::format("prepare {} ep {} gen {}", p.anime.id, p.episode, p.generation);
    preps.push_back(std::move(p));
    return log_task(log, std::move(e));
  }
  rt::Task<void> release_stream(std::string key) override { return log_task(log, "release " + key); }
  rt::Task<void> stop_streams(std::shared_ptr<std::atomic<uint64_t>>, uint64_t epoch) override {
    return log_task(log, fmt::format("stop streams epoch {}", epoch));
  }
  rt::Task<void> resume_engine() override { return log_task(log, "resume engine"); }
  rt::Task<void> set_media_title(std::string heading, std::string) override { return log_task(log, "media title " + heading); }
  // A pure lookup that leaves no log entry. Both the hash and the episode have to match a pair the
  // test put into batches, and the hash is compared exactly, letter case included.
  bool batch_has_episode(std::string_view hash, uint32_t ep) override { return batches.count({std::string(hash), ep}) > 0; }
};

// Has no log, so uploads and releases do not appear among the events. Ids count up from 1 and are
// not reused, so an id in released names exactly one upload.
struct FakeTextures : TextureStore {
  Id next = 1;
  std::vector<Id> released;
  Id upload(const CoverImage&) override { return next++; }
  void release(Id id) override { released.push_back(id); }
};

// Sets the id and the English title and leaves every other field at its default, so a test adds
// what its case depends on.
inline Anime show(uint32_t id, std::string title = "Show") {
  Anime a;
  a.id = id;
  a.title.english = std::move(title);
  return a;
}

// An App over fakes on a single-threaded run time with a virtual clock.
struct Rig {
  anilist_test::Env env;  // a single-threaded run time on a virtual clock
  std::unique_ptr<rt::Runtime>& runtime = env.runtime;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
  std::shared_ptr<FakeStreams> streams = std::make_shared<FakeStreams>();
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
  std::shared_ptr<FakeTextures> textures = std::make_shared<FakeTextures>();
  std::shared_ptr<FakePlayback> playback = std::make_shared<FakePlayback>();
  std::unique_ptr<App> app;

  // `more` fills in what the test adds to the App's neighbours before the App is made.
  explicit Rig(AppConfig config = {}, AppStartData data = {}, const std::function<void(AppDeps&)>& more = {}) {
    // One chained assignment gives all of them the same log. It comes before the App is made, so a
    // call from its constructor already has a log to write to. A new fake that logs has to be
    // added here.
    shell->log = player->log = streams->log = tasks->log = storage->log = presence->log = playback->log = log;
    AppDeps d;
    d.runtime = runtime.get();
    d.shell = shell;
    d.player = player;
    d.streams = streams;
    d.tasks = tasks;
    d.storage = storage;
    d.presence = presence;
    d.textures = textures;
    d.playback = playback;
    d.offline_dir = kHome / "offline";
    // Runs after the defaults are in place, so a test can replace any of them, offline_dir or a
    // fake included.
    if (more) more(d);
    app = std::make_unique<App>(std::move(d), std::move(config), std::move(data));
    // Runs the tasks that construction started, so their entries are already in the log when the
    // test body begins. Call log->clear() to leave them out.
    settle();
  }

  // Runs every task that can run now.
  void settle() { runtime->run_until_idle(); }
  // One frame as the program runs it (no page is drawn), then the tasks it started.
  void frame(FrameInput f = {}) {
    app->update(f);
    // Asked after update, so a page change made in this very frame already counts.
    if (!app->full_window_player()) app->finish_frame(f.minimized);
    settle();
  }
  // One frame in which `keys` were pressed (logical keys, see platform::Key).
  void keys(std::vector<int32_t> keys, bool alt = false, bool shift = false, bool text_field = false) {
    FrameInput f;
    f.input.keys_pressed = std::move(keys);
    f.input.alt = alt;
    f.input.shift = shift;
    f.text_field_focused = text_field;
    frame(std::move(f));
  }
  // Only hands the message over. Unlike keys(), it runs no frame and does not settle.
  void send(UiMessage m) { app->ui_sender().send(std::move(m)); }
  // Moves the virtual clock (the run time's timers fire on the way).
  void advance(rt::Duration d) { runtime->advance(d); }
};

}  // namespace app_test
