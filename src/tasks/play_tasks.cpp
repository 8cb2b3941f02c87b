#include "tasks/play_tasks.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "player/anime4k_modes.hpp"
#include "player/mpv_launch.hpp"
#include "player/player_ops.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/engine/stream_linger.hpp"

namespace velmora_anime::tasks {
namespace {

using namespace std::chrono_literals;
using namespace velmora_anime::player;

constexpr std::string_view kPlayTasksUiTarget = "velmora_anime::ui";
constexpr int kReconnectTries = 10;

player::MpvLaunchInputs launch_inputs(const LaunchSettings& s) {
  return {s.mpv_path, s.mpv_config_dir, s.audio_langs, s.sub_langs, s.anime4k_mode};
}

// A live mpv answers this; anything else means the connection is no use.
rt::Task<bool> probe(MpvFront front) {
  MpvArgs args{std::string("get_property"), std::string("mpv-version")};
  auto r = co_await mpv_command(std::move(front), std::move(args));
  co_return r.ok();
}

rt::Task<void> apply_track_and_mode(MpvFront front, const LaunchSettings& s) {
  co_await mpv_apply_track_prefs(front, s.audio_langs, s.sub_langs);
  co_await mpv_apply_anime4k_mode(front, s.anime4k_mode);
}

// The built-in player gets the languages (and, before it opens media, a mode other than its own);
// mpv is reused when it answers, reconnected when only its pipe broke, else started afresh.
rt::Task<rt::Status> ready_player(MpvFront front, const LaunchSettings& s) {
  if (auto view = front->builtin_player_handle()) {
    view->with([&](BuiltinPlayerView& p) {
      p.vp_set_audio_langs(s.audio_langs);
      p.vp_set_sub_langs(s.sub_langs);
      if (p.has_session()) return;
      if (auto mode = parse_anime4k_mode(s.anime4k_mode); mode && *mode != p.vp_anime4k_mode())
        p.vp_set_anime4k_mode_osd(*mode);
    });
    co_return rt::Status{};
  }
  // Each await on a line of its own, outside the ifs: GCC 12 resumes an await in an if's
  // condition into a broken frame.
  const bool connected = co_await mpv_is_connected(front);
  if (connected) {
    bool answers = co_await mpv_is_running(front);
    if (answers) answers = co_await probe(front);
    if (answers) {
      co_await apply_track_and_mode(front, s);
      co_return rt::Status{};
    }
    co_await mpv_drop_connection(front);
    for (int attempt = 1; attempt <= kReconnectTries; ++attempt) {
      const bool still_connected = co_await mpv_is_connected(front);
      if (!still_connected) break;
      bool ok = co_await mpv_is_running(front);
      if (!ok) ok = (co_await mpv_connect_pipe(front)).ok();
      if (ok) ok = co_await probe(front);
      if (ok) {
        co_await apply_track_and_mode(front, s);
        co_return rt::Status{};
      }
      co_await mpv_drop_connection(front);
      co_await rt::sleep(attempt <= 5 ? 40ms : 80ms);
    }
  }
  co_return co_await mpv_launch(front, launch_inputs(s));
}

// What every start does once the file is loaded: the settings, the pause state, subtitles on when
// a subtitle language is wanted, and the title with its on-screen text.
rt::Task<void> finish_load(MpvFront front, PlayerPrefs prefs, bool paused, std::string sub_langs, std::string title,
                           std::string osd_text) {
  co_await apply_player_prefs_task(front, prefs);
  (void)co_await mpv_set_pause(front, paused);
  if (!rt::text::trim(sub_langs).empty()) co_await mpv_set_sub_visibility(front, true);
  co_await mpv_set_media_title(front, std::move(title), std::move(osd_text));
}

// Every registered stream but `own_key` leaves; release_stream lets a torrent linger unless a
// remaining stream (this one) still plays from it, whose selection then shrinks to this file.
rt::Task<void> release_other_streams(StreamServer streams, std::string own_key) {
  std::vector<std::string> others;
  {
    auto lock = co_await streams.registry->lock.read();
    for (const auto& [key, entry] : streams.registry->value)
      if (key != own_key) others.push_back(key);
  }
  for (auto& key : others) (void)co_await torrent::engine::release_stream(streams, std::move(key));
}

}  // namespace

rt::Task<void> apply_player_prefs_task(MpvFront front, PlayerPrefs prefs) {
  (void)co_await mpv_set_mute(front, prefs.muted);
  (void)co_await mpv_set_volume(front, prefs.volume);
  (void)co_await mpv_set_speed(front, prefs.speed);
  (void)co_await mpv_set_ontop(front, prefs.on_top);
  (void)co_await mpv_set_sub_delay(front, prefs.sub_delay);
}

rt::Task<void> play_in_mpv_task(MpvFront front, StreamServer streams, std::string stream_key, std::string stream_url,
                                PlaybackRequest request, UiSender ui) {
  if (!request.ticket.current()) {
    (void)co_await torrent::engine::release_stream(streams, stream_key);
    co_return;
  }
  auto ready = co_await ready_player(front, request.launch);
  if (!ready) {
    (void)co_await torrent::engine::release_stream(streams, stream_key);
    ui.send(msg::Error{fmt::format("Failed to launch mpv: {}", ready.error().message)});
    co_return;
  }
  // The player stays as it is when a newer start overtook this one during the launch.
  if (!request.ticket.current()) {
    (void)co_await torrent::engine::release_stream(streams, stream_key);
    co_return;
  }
  co_await mpv_set_media_title(front, request.media_title, "");
  auto loaded = co_await mpv_load_file(front, stream_url, request.start_position, request.start_paused);
  if (!loaded) {
    (void)co_await torrent::engine::release_stream(streams, stream_key);
    ui.send(msg::Error{fmt::format("Failed to load stream in mpv: {}", loaded.error().message)});
    co_return;
  }
  co_await finish_load(front, request.prefs, request.start_paused, request.launch.sub_langs, request.media_title,
                       request.osd_text);
  co_await release_other_streams(streams, stream_key);
  ui.send(msg::PlaybackStarted{std::move(stream_url), std::move(request.display_title), request.generation,
                               request.source_index, true, request.start_paused});
}

rt::Task<void> mpv_launch_task(MpvFront front, MpvLaunchRequest request, UiSender ui) {
  auto started = co_await mpv_launch(front, launch_inputs(request.launch));
  if (!started) {
    ui.send(msg::Error{fmt::format("mpv launch failed: {}", started.error().message)});
    co_return;
  }
  if (request.stream_url) {
    co_await mpv_set_media_title(front, request.media_title, "");
    (void)co_await mpv_load_file(front, *request.stream_url, request.start_position, request.start_paused);
    co_await finish_load(front, request.prefs, request.start_paused, request.launch.sub_langs, request.media_title,
                         request.osd_text);
  }
  ui.send(msg::PlayerConnected{true});
}

rt::Task<void> open_local_video_task(MpvFront front, LaunchSettings launch, std::string path,
                                     std::optional<double> start, UiSender ui) {
  bool running = co_await mpv_is_running(front);
  rt::Status loaded;
  for (bool fresh = !running;; fresh = true) {
    if (fresh) {
      auto started = co_await mpv_launch(front, launch_inputs(launch));
      if (!started) {
        ui.send(msg::Error{fmt::format("mpv launch failed: {}", started.error().message)});
        co_return;
      }
    }
    loaded = co_await mpv_load_file(front, path, start, false);
    if (loaded || fresh || front->uses_builtin_player()) break;
    // The player reused may have been quitting (closed by the user a moment before): the load
    // failed on its closing connection, which is gone now. A fresh player takes the file.
    running = co_await mpv_is_running(front);
    if (running) break;
  }
  if (!loaded) {
    ui.send(msg::Error{fmt::format("Failed to open local video: {}", loaded.error().message)});
  } else {
    ui.send(msg::PlayerConnected{true});
  }
}

rt::Task<void> watch_mpv_exit_task(MpvFront front, std::shared_ptr<std::atomic<uint64_t>> counter,
                                   StreamServer streams, UiSender ui) {
  // The watch reports a lag as an exit and goes on, so a burst of exits cannot end it for good.
  MpvExitWatch exits(front);
  for (;;) {
    const auto exited = co_await exits.next_exit();
    if (!exited) co_return;
    const uint64_t seen = counter->load();
    const bool reconnected = co_await mpv_is_connected(front);
    if (reconnected) continue;  // a new mpv is already up
    if (counter->load() != seen) continue;          // a new playback started meanwhile
    rt::log::log(rt::log::Level::info, kPlayTasksUiTarget,
                 "mpv window closed; stopping streams (torrents linger briefly for instant reopen)");
    co_await torrent::engine::stop_all_streams(streams, true);
    ui.send(msg::PlayerExited{seen});
  }
}

}  // namespace velmora_anime::tasks
