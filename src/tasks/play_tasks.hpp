#pragma once
// Background tasks around the player: handing a ready stream to the active player, the remembered
// settings step, a fresh mpv for what streams (the reopen), a local file in mpv, the watcher of mpv
// windows the user closed, and the exit's bounded shutdown.
//
// Every task takes what it needs by value, reports through a UiSender (send, then repaint) and
// never touches the App. Tasks that act on the player for one playback carry a PlaybackTicket and
// give up, releasing their stream, once a newer playback has started.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "player/mpv_controller.hpp"
#include "rt/task.hpp"
#include "tasks/ui_message.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::tasks {

using player::MpvFront;
using torrent::engine::StreamServer;

// The shared playback counter (every playback start increments it) and the value it must still
// hold for the playback a task works for.
struct PlaybackTicket {
  std::shared_ptr<std::atomic<uint64_t>> counter;
  uint64_t expected = 0;
  [[nodiscard]] bool current() const { return counter && counter->load() == expected; }
};

// The player settings the App remembers and restores on every start.
struct PlayerPrefs {
  double volume = 100.0;
  double speed = 1.0;
  double sub_delay = 0.0;  // seconds
  bool muted = false;
  bool on_top = false;
};

// How mpv is started, as the settings give it.
struct LaunchSettings {
  std::string mpv_path;        // may be empty: searched
  std::string mpv_config_dir;  // may be empty
  std::string audio_langs;     // comma-separated language codes
  std::string sub_langs;
  std::string anime4k_mode;    // a mode text
};

// One playback start, as the start action prepared it.
struct PlaybackRequest {
  PlaybackTicket ticket;
  uint64_t generation = 0;   // the App's playback generation, echoed in PlaybackStarted
  size_t source_index = 0;   // the played row of the App's source list
  std::string display_title;
  std::string media_title;
  std::string osd_text;      // shown when the load is done
  std::optional<double> start_position;
  bool start_paused = false;
  PlayerPrefs prefs;
  LaunchSettings launch;
};

// The five remembered settings in a fixed order (mute, volume, speed, on top, subtitle delay);
// failures are ignored.
rt::Task<void> apply_player_prefs_task(MpvFront front, PlayerPrefs prefs);

// Hands the registered stream `stream_key` (served at `stream_url`) to the active player: reuses a
// live mpv that answers a probe (reconnecting up to ten times), else launches one; loads the URL,
// restores the settings, releases every other registered stream (other torrents linger, a shared
// torrent keeps only this file) and reports PlaybackStarted. A superseded start releases its
// stream and reports nothing; launch and load failures release it and report an error.
rt::Task<void> play_in_mpv_task(MpvFront front, StreamServer streams, std::string stream_key,
                                std::string stream_url, PlaybackRequest request, UiSender ui);

// A fresh mpv (a running one ends first) for what streams now, or only mpv when nothing streams
// (`stream_url` none); the stream loads at `start_position` under `media_title`, then the
// settings, the pause state, the subtitles and the on-screen text as every start sets them. Reports
// PlayerConnected, or a launch failure as "mpv launch failed: {}"; a failed load goes unreported.
struct MpvLaunchRequest {
  LaunchSettings launch;
  std::optional<std::string> stream_url;
  std::string media_title;
  std::string osd_text;
  std::optional<double> start_position;
  bool start_paused = false;
  PlayerPrefs prefs;
};
rt::Task<void> mpv_launch_task(MpvFront front, MpvLaunchRequest request, UiSender ui);

// Plays a file from disk, from `start` seconds when given: a running mpv takes it, else one is
// started. Reports PlayerConnected, or "mpv launch failed: {}" / "Failed to open local video: {}".
rt::Task<void> open_local_video_task(MpvFront front, LaunchSettings launch, std::string path,
                                     std::optional<double> start, UiSender ui);

// For the life of the application: an mpv the user closed (not one the front ended) stops every
// stream, torrents lingering, and is reported as PlayerExited with the counter value read when
// the exit arrived, unless a new mpv or a new playback came meanwhile.
rt::Task<void> watch_mpv_exit_task(MpvFront front, std::shared_ptr<std::atomic<uint64_t>> counter,
                                   StreamServer streams, UiSender ui);

}  // namespace velmora_anime::tasks
