/*
 * Runs the player in a window of its own, driven by a timed script, and logs what it does to
 * standard output. run_player_test_window starts the shell, whose frames call vp_test_app_update:
 * it opens the medium on the first frame, then saves finished shots, runs due commands and draws
 * the mini player and overlay. The GUI thread shares the view with others under its mutex, taken
 * for short stretches. A separate heartbeat thread reads atomic frame counters, so its lines
 * continue when the GUI thread stalls. Leaving goes through close_and_wait, which ends playback
 * before the shell shuts down.
 */
#include "player_view/test_window.hpp"

#include "platform/env_switches.hpp"
#include "platform/extra_windows.hpp"
#include "player_view/mini_player.hpp"
#include "player_view/overlay.hpp"
#include "player_view/player_widgets.hpp"
#include "player_view/png_writer.hpp"
#include "ui/player_rules.hpp"
#include "ui/widget_memory.hpp"
#include "vplayer/commands.hpp"
#include "vplayer/decode/video_decoder.hpp"
#include "vplayer/media_text.hpp"
#include "vplayer/status.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmora_anime::vplayer {

std::atomic<uint64_t> g_test_window_updates{0};

namespace {

using Clock = TestApp::Clock;

// Taken by the GUI thread and the heartbeat thread around the write and flush in say().
std::mutex g_print_mu;

// One whole line on the standard output, flushed at once so lines of two threads never mix.
template <typename... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  // Formatting happens before the lock is taken, so the other thread waits just for the output
  // itself.
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::lock_guard lock(g_print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A variable set to an empty string counts as present.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// A session exists, plays, and waits for data or for its first picture.
bool buffering(const VPlayer& p) {
  return p.session && !p.session->paused.load() && (p.session->buffering.load() || !p.session->opened.load());
}

std::string_view kind_name(TrackKind k) {
  switch (k) {
    case TrackKind::video:
      return "Video";
    case TrackKind::audio:
      return "Audio";
    case TrackKind::subtitle:
      return "Sub";
  }
  return "?";
}

// Replaces each newline with the separator: "a\nb" joined with " | " becomes "a | b". A newline at
// the end leaves a separator at the end.
std::string join_lines(std::string text, std::string_view with) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t nl = text.find('\n', at);
    out.append(text, at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    out.append(with);
    at = nl + 1;
  }
  return out;
}

void print_info(const VPlayer& p) {
  StreamInfo i = vp_debug_info(p);
  say("[test] info {}x{} fps={:.3f} v={} a={} pix={} hw={} ({}) dur={:.2f} cont={} arate={} ach={} dev={}Hz/{}ch tracks={}",
      i.width, i.height, i.frame_rate, i.video_codec, i.audio_codec, i.pixel_format, i.hardware_decoding,
      i.decoder_mode, i.duration, i.container, i.audio_sample_rate, i.audio_channels, i.output_sample_rate,
      i.output_channels, i.tracks.size());
  for (const TrackInfo& t : i.tracks) say("[test]   track {} si={} {}", kind_name(t.kind), t.stream_index, meta_line(t));
  say("[test] stats: {}", join_lines(vp_stats_text(p), " | "));
  if (auto err = vp_status_text(p)) say("[test] ERROR {}", *err);
}

void print_tick(TestApp& app, const VPlayer& p, const PlayerView& v, Clock::time_point now) {
  // The floor keeps the rates below from dividing by zero when two ticks share one time stamp.
  const double since = std::max(seconds(now - app.last_tick), 1e-9);
  const double pos = vp_position(p);
  const PlayerSession* s = p.session.get();
  const uint64_t presented = s ? s->frames_presented.load() : 0;
  const double cache = s ? std::max(session_buffered_ahead(*s), 0.0) : 0.0;
  // The rate is media seconds per second of real time: moving from 10 to 11.5 in one second prints
  // 1.500. A seek between two ticks distorts it.
  say("[tick] t={:5.1f} pos={:7.2f}/{:.1f} rate={:.3f} paused={} buf={} cache={:.1f} ui_fps={:.0f} worst_dt={:.1f}ms "
      "vfps={:.1f} dec={} drop={} pres={} late={} under={} dec_us={} a4k={} mini={} fs={} osd={}",
      seconds(now - app.started), pos, vp_duration(p), (pos - app.last_tick_pos) / since,
      s ? s->paused.load() : true, buffering(p), cache, static_cast<double>(app.frames) / since, app.worst_dt * 1000.0,
      static_cast<double>(presented - std::min(presented, app.last_presented)) / since,
      s ? s->frames_decoded.load() : 0, s ? s->frames_dropped_by_decoder.load() : 0, presented,
      s ? s->frames_late_skipped.load() : 0, s ? s->audio_underruns.load() : 0, s ? s->last_decode_micros.load() : 0,
      p.anime4k_mode, v.mini, v.fullscreen, vp_debug_text(vp_current_osd(p)));
  // From here on the state describes the next interval: the rates are measured from these values,
  // and the frame count and longest gap start again at zero.
  app.last_tick = now;
  app.last_tick_pos = pos;
  app.last_presented = presented;
  app.worst_dt = 0;
  app.frames = 0;
}

void save_shots(TestApp& app, platform::GuiContext& ctx) {
  platform::ExtraWindows* windows = ctx.extra_windows();
  if (windows == nullptr) return;
  for (platform::Screenshot& shot : windows->take_screenshots()) {
    // Taking the name out ends the wait of the script commands behind the shot, even if saving
    // fails. A further picture in the same batch finds no name and is skipped.
    std::optional<std::string> name = std::exchange(app.pending_shot, std::nullopt);
    if (!name || !app.shots_dir) continue;
    std::optional<std::filesystem::path> shot_path = test_shot_path(*app.shots_dir, *name);
    if (!shot_path) {
      say("[test] shot failed \"{}\" is not a file name", *name);
      continue;
    }
    const std::filesystem::path& path = *shot_path;
    // The pixels go to premultiplied linear light because that is what png_encode takes, and it
    // converts them back to sRGB bytes.
    LinearImage img = linear_from_srgb8(static_cast<uint32_t>(shot.width), static_cast<uint32_t>(shot.height), shot.rgba);
    if (rt::Status st = png_write_file(path, img); st) {
      say("[test] saved {}", path.string());
    } else {
      say("[test] shot failed {}", st.error().message);
    }
  }
}

// The text after the first ":" (empty without one) and the name before it.
std::pair<std::string, std::string> split_command(const std::string& text) {
  // Splitting at the first colon leaves later ones in the argument: "open:a:b" gives "open" and
  // "a:b".
  size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Stops playback and waits (at most 5 s) until the session's threads are joined: the audio output
// closes its device on the teardown thread, and the shell's SDL shutdown must not race it.
void close_and_wait(TestApp& app) {
  std::weak_ptr<PlayerSession> session;
  {
    std::lock_guard lock(app.view->mu);
    // A weak pointer watches the session without keeping it alive, where a strong copy would
    // prevent the very end awaited here. With no session it counts as expired at once and the wait
    // is skipped.
    session = app.view->view.player.session;
    vp_ui_close_player(app.view->view);
  }
  // The view's lock has been released by now, so the wait does not hold up another thread that
  // needs it.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!session.expired() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class TestWindowApp final : public platform::GuiApp {
 public:
  explicit TestWindowApp(std::unique_ptr<TestApp> app) : app_(std::move(app)) {}
  void update(platform::GuiContext& ctx) override { vp_test_app_update(*app_, ctx); }
  // Leaving by way of the shell gets the same teardown as the "quit" command.
  void on_exit() override { close_and_wait(*app_); }

 private:
  std::unique_ptr<TestApp> app_;
};

}  // namespace

// Prints once a second how far the two frame counters have moved. A count going from 120 to 180
// shows as root+60, and root+0 means the window had no update in that second. The loop has no
// exit, so the thread runs until the process ends.
void test_heartbeat_thread() {
  const auto start = Clock::now();
  // Relaxed order is enough because the counters stand alone and no other data is read on the
  // strength of them.
  uint64_t root = g_test_window_updates.load(std::memory_order_relaxed);
  uint64_t mini = g_mini_window_frames.load(std::memory_order_relaxed);
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t r = g_test_window_updates.load(std::memory_order_relaxed);
    uint64_t m = g_mini_window_frames.load(std::memory_order_relaxed);
    say("[hb] t={:.1f} root+{} mini+{}", seconds(Clock::now() - start), r - root, m - mini);
    root = r;
    mini = m;
  }
}

void vp_start_test_heartbeat() {
  try {
    // Detached because nothing joins it. Creating a thread throws when the system cannot supply
    // one, and the test then goes on without the heartbeat.
    std::thread(test_heartbeat_thread).detach();
  } catch (const std::system_error& e) {
    say("[test] heartbeat not started: {}", e.what());
  }
}

// Prepares the state and a made-up episode list but opens nothing. The medium is opened in the
// first update, where a GuiContext is at hand to supply the waker.
std::unique_ptr<TestApp> vp_test_app_create(const std::string& media_path, bool script,
                                            const std::optional<std::filesystem::path>& shots_dir) {
  auto app = std::make_unique<TestApp>();
  app->view = vp_view_new();
  {
    std::lock_guard lock(app->view->mu);
    PlayerView& v = app->view->view;
    v.title = "Test Anime";
    v.episode_label = "Episode 3 - The Test Run";
    uint32_t n = 1;
    for (TestEpisodeRow& row : test_episode_entries(1, 12)) {
      EpisodeEntry e;
      // Rows are numbered from "1" in list order, independent of the entries' own data.
      e.number = std::to_string(n++);
      e.title = std::move(row.title);
      e.progress = row.progress;
      e.current = row.flagged;
      v.episodes.push_back(std::move(e));
    }
    v.has_prev = true;
    v.has_next = true;
  }
  app->media_path = media_path;
  app->shots_dir = shots_dir;
  if (script) {
    const char* env = std::getenv("VP_SCRIPT");
    // An empty VP_SCRIPT counts as unset and selects the default script. Without the script flag
    // the command list stays empty and the variable is not read.
    app->commands = parse_test_script(env != nullptr && *env != '\0' ? std::string_view(env) : kDefaultTestScript);
  }
  const auto now = Clock::now();
  // Provisional start times: the first update sets both again once the open call has returned.
  app->started = now;
  app->last_tick = now;
  return app;
}

// Runs one script command on the GUI thread. It takes the view's lock itself, so the caller must
// not hold it.
void vp_test_run_command(TestApp& app, platform::GuiContext& ctx, const std::string& text) {
  if (text == "quit") {
    // Handled before the lock below because close_and_wait takes the same mutex and would block on
    // it.
    close_and_wait(app);
    ctx.close();
    return;
  }
  std::lock_guard lock(app.view->mu);
  PlayerView& v = app.view->view;
  VPlayer& p = v.player;
  if (text.starts_with("shot:")) {
    // Without a folder or window support the shot is dropped and no name is left pending, so the
    // script does not wait for a picture that cannot come.
    if (app.shots_dir && ctx.extra_windows() != nullptr) {
      app.pending_shot = text.substr(5);
      app.pending_shot_since = Clock::now();
      ctx.extra_windows()->request_screenshot();
      // The picture comes from a drawn frame, so one is requested instead of waiting for the next
      // timed update.
      ctx.request_repaint();
    }
    return;
  }
  auto [name, arg] = split_command(text);
  if (name == "fs") {
    if (hidden_window_mode()) {
      say("[test] fs:{} skipped (headless)", arg);
    } else {
      // Anything but "on" means off, here and for "mini".
      vp_set_fullscreen(ctx, v, arg == "on");
    }
  } else if (name == "a4k") {
    vp_set_anime4k_mode_osd(p, arg);
    say("[test] a4k now {} / {}", p.anime4k_mode, vp_anime4k_label(p));
  } else if (name == "gpu") {
    RendererInfo r = vp_renderer_info(p);
    say("[test] gpu {} {:.2f} ms [{}]", r.description, r.gpu_ms, r.shader_description);
  } else if (name == "sub") {
    vp_cycle_track(p, TrackKind::subtitle, false);
    say("[test] sub stream now {}", p.session ? p.session->subtitle_track.load() : -1);
  } else if (name == "vol") {
    // A missing or unreadable number falls back to a default: 100 for the volume, 0 for a seek and
    // 1 for the speed.
    vp_set_volume(p, parse_decimal(arg).value_or(100.0));
  } else if (name == "info") {
    print_info(p);
  } else if (name == "open") {
    // Times the call alone. Whether the medium has finished opening by then shows in the opened
    // field of the position lines.
    const auto t0 = Clock::now();
    rt::Status st = vp_ui_open_media(v, arg, OpenOptions{});
    if (st) {
      say("[test] open_called ms={:.2f} path={}", seconds(Clock::now() - t0) * 1000.0, arg);
    } else {
      say("[test] open failed: {}", st.error().message);
    }
  } else if (name == "seek") {
    if (arg.starts_with("end-")) {
      // Counts back from the end: "end-8" in a medium of 1440 s seeks to 1432. An unreadable
      // number also counts as 8.
      vp_seek(p, vp_duration(p) - parse_decimal(arg.substr(4)).value_or(8.0));
    } else {
      vp_seek(p, parse_decimal(arg).value_or(0.0));
    }
  } else if (name == "play") {
    set_pause(p, false);
  } else if (name == "pause") {
    set_pause(p, true);
  } else if (name == "step") {
    vp_frame_step(p);
  } else if (name == "back") {
    vp_frame_step_back(p);
  } else if (name == "mini") {
    // This only leaves a request in the view; no window is opened or closed at this point.
    v.mini_request = arg == "on";
  } else if (name == "timer") {
    vp_renderer_request_once(p);
  } else if (name == "audio") {
    vp_cycle_track(p, TrackKind::audio, false);
    say("[test] audio stream now {}", vp_audio_track_index(p));
  } else if (name == "speed") {
    vp_set_speed_osd(p, parse_decimal(arg).value_or(1.0));
  } else if (name == "stats") {
    // The pinned statistics overlay, as the Stats button and the pinning key show it.
    v.stats_pinned = !v.stats_pinned;
  } else if (name == "drawer") {
    // A toggle, so a script names it twice to open and close the drawer, as the default one does
    // at 25 and 26.2 s.
    v.drawer_open = !v.drawer_open;
  } else {
    say("[test] unknown cmd {}", text);
  }
}

// Runs once per frame. The view's lock is taken anew in each step that needs it and not held
// across the whole function, because vp_test_run_command locks it too.
void vp_test_app_update(TestApp& app, platform::GuiContext& ctx) {
  // 1. Counters and the longest gap between updates.
  g_test_window_updates.fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  // The first update has no predecessor and adds no gap. The maximum builds up until print_tick
  // clears it.
  if (app.last_update) app.worst_dt = std::max(app.worst_dt, seconds(now - *app.last_update));
  app.last_update = now;
  ++app.frames;

  // 2. The first frame opens the medium and starts the clock of the script.
  if (!app.first_frame_done) {
    // Set before the attempt, so a medium that fails to open is not tried again on every frame.
    app.first_frame_done = true;
    if (env_present("VP_PREWARM")) {
      spawn_hw_prewarm();
      // Holds the GUI thread while the prewarm runs. The script's clock starts later and is not
      // affected, but the pause counts in the longest gap of the first tick line.
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    }
    {
      std::lock_guard lock(app.view->mu);
      PlayerView& v = app.view->view;
      v.ctx = ctx.waker();
      v.auto_next = true;
      if (rt::Status st = vp_ui_open_media(v, app.media_path, OpenOptions{}); !st) {
        say("[test] open failed: {}", st.error().message);
      }
    }
    // Script times count from the moment the open call returns, so neither the prewarm pause nor a
    // slow call uses them up.
    app.started = Clock::now();
    app.last_tick = app.started;
    vp_start_test_heartbeat();
  }
  // Measured once, so the commands of this frame are all compared with the same time.
  const double elapsed = seconds(Clock::now() - app.started);

  // 3. Position lines for the first 3 s (always with VP_LOG_POS).
  if (elapsed < 3.0 || env_present("VP_LOG_POS")) {
    std::lock_guard lock(app.view->mu);
    const VPlayer& p = app.view->view.player;
    say("[pos] t={:.3f} pos={:.3f} buf={} opened={}", elapsed, vp_position(p), buffering(p),
        p.session ? p.session->opened.load() : false);
  }

  // 4. Screenshots of the previous frame.
  save_shots(app, ctx);

  // 5. Script commands that are due, in list order. A shot takes the frame drawn after it: the
  // commands behind it wait for the next frame, or on a slow machine a later command would change
  // the picture first and one shot would replace the other. A shot that never comes (no frame of
  // the window is drawn) holds them only so long: "quit" must still run.
  if (app.pending_shot && Clock::now() - app.pending_shot_since > kTestShotWait) {
    say("[test] shot failed {}", fmt::format("\"{}\": no picture of the window within {} s", *app.pending_shot,
                                             kTestShotWait.count()));
    // With the name gone, the loop below can go on in this same frame. If the picture still turns
    // up while no other shot is pending, save_shots drops it.
    app.pending_shot.reset();
  }
  // Several due commands run in one frame until one leaves a shot pending. An entry at 5 s listed
  // after one at 10 s waits for the earlier entry, so it runs at 10 s.
  while (!app.pending_shot && app.next_command < app.commands.size() && app.commands[app.next_command].at <= elapsed) {
    std::string text = app.commands[app.next_command++].text;
    say("[test] t={:.1f} cmd {}", elapsed, text);
    vp_test_run_command(app, ctx, text);
  }

  // 6. The actions nobody else handles here.
  {
    // The list is swapped for an empty one under the lock and printed after its release, so the
    // output does not hold up the view and an action is logged once.
    std::vector<PlayerAction> actions;
    {
      std::lock_guard lock(app.view->mu);
      actions = std::exchange(app.view->view.actions, {});
    }
    for (const PlayerAction& a : actions) say("[test] action {}", debug_string(a));
  }

  // 7. The mini window, then the overlay over the whole window.
  vp_mini_player_window(ctx, app.view);
  {
    // The begin and end calls enclose the overlay, and the lock covers just the drawing that reads
    // the view.
    const ImVec2 size = vp_begin_full_window("vp-test-central");
    {
      std::lock_guard lock(app.view->mu);
      vp_overlay(ctx, app.view->view, ImVec2(0, 0), size);
    }
    vp_end_full_window();
  }

  // 8. The tick line once a second.
  if (Clock::now() - app.last_tick >= std::chrono::seconds(1)) {
    std::lock_guard lock(app.view->mu);
    print_tick(app, app.view->view.player, app.view->view, Clock::now());
  }

  // 9. The repaints the drawing asked for (the next video frame's among them), and the next
  // update in 100 ms at the latest.
  const ui::RepaintRequest wanted = ui::take_repaint_request();
  // An immediate and a delayed request can both be present, so they are passed on separately.
  if (wanted.now) ctx.request_repaint();
  if (wanted.after_seconds)
    ctx.request_repaint_after(std::chrono::milliseconds(static_cast<int64_t>(*wanted.after_seconds * 1000.0)));
  // This also drives the script: with nothing to draw, updates still come, and a due command is
  // noticed about 100 ms late at worst.
  ctx.request_repaint_after(std::chrono::milliseconds(100));
}

rt::Status run_player_test_window(const std::string& media_path, bool script,
                                  const std::optional<std::filesystem::path>& shots_dir,
                                  std::optional<platform::WindowIcon> icon) {
  if (shots_dir) {
    std::error_code ec;
    // The error_code form does not throw. If the folder cannot be made, the window still opens and
    // the shots report their own failures when written.
    std::filesystem::create_directories(*shots_dir, ec);
  }
  auto [w, h] = parse_test_window_size(std::getenv("VP_SIZE"));
  platform::WindowOptions o;
  o.title = "vplayer test";
  // The size may hold fractions and is rounded to whole units: "1280.6x720" gives a width of 1281.
  o.width = static_cast<int>(std::lround(w));
  o.height = static_cast<int>(std::lround(h));
  o.icon = std::move(icon);
  // In hidden mode the window still exists and draws, but is placed far outside the usual screen
  // area.
  if (hidden_window_mode()) o.position = {{-6000, -6000}};
  // The callback holds references to this function's arguments, so the shell must call it before
  // this function returns.
  return platform::run_gui_shell("vplayer test", o, [&](platform::GuiContext&) -> std::unique_ptr<platform::GuiApp> {
    return std::make_unique<TestWindowApp>(vp_test_app_create(media_path, script, shots_dir));
  });
}

}  // namespace velmora_anime::vplayer
