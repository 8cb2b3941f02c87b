#pragma once
// What starting and supervising a playback needs of its neighbours: source discovery, the skip
// times, the stream service and the player front, as one small interface. The real program plugs
// in the task bodies (playback_adapter.cpp); tests plug in a fake that logs and never plays.
//
// Every method is called on the GUI thread. Methods returning a task only build it: the App spawns
// it and never waits for it; each reports through the UiSender it is given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/skip_segments.hpp"
#include "records/config.hpp"
#include "records/types.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "tasks/stream_choice.hpp"
#include "tasks/ui_message.hpp"

namespace velmora_anime {

// One source search of an episode.
struct SourceSearch {
  Anime anime;
  uint32_t episode = 0;
  uint64_t generation = 0;
  bool auto_pick = false;
  bool force_refresh = false;
  std::string preferred_quality;
  std::string preferred_sub_type;
  std::string language;  // the show's language preference text
};

// One launch of a source: the stream is started and handed to the active player.
struct PlaybackStart {
  TorrentSource source;
  std::optional<double> resume;  // seconds; none starts from the beginning
  std::string title;             // the source's title
  std::string heading;           // the two now-playing labels
  std::string detail;
  std::string anime4k_preset;
  std::string audio_langs;
  std::string sub_langs;
  std::vector<player::SkipSegment> skip_segments;
  std::optional<std::string> player_path;
  std::optional<std::string> mpv_config_dir;
  std::optional<std::string> download_dir;
  uint64_t generation = 0;  // echoed in PlaybackStarted
  size_t source_index = 0;
  uint64_t epoch = 0;  // the player_epoch value this launch owns
  double volume = 100.0;
  double speed = 1.0;
  double sub_delay = 0.0;
  bool muted = false;
  bool on_top = false;
  bool start_paused = false;
  bool episode_available = false;
  bool wants_subtitles = true;
  uint32_t episode = 0;
};

// The next episode's stream, prepared while the current one plays.
struct NextEpisodePrep : EpisodeStreamChoice {
  std::optional<std::string> playing_hash;  // info hash of the playing source
  uint64_t generation = 0;
};

class PlaybackPort {
 public:
  virtual ~PlaybackPort() = default;
  // Reports SourcesFound with the search's generation (an empty list too).
  virtual rt::Task<void> discover_sources(SourceSearch search, UiSender ui) = 0;
  // Reports SkipSegments of the episode (empty on any failure).
  virtual rt::Task<void> fetch_skip_times(uint32_t mal_id, uint32_t anime_id, uint32_t episode, UiSender ui) = 0;
  // The next episode's source search ahead of its play, 3 s later (the playback that just started
  // has the network first), so that its result is cached; reports nothing.
  virtual rt::Task<void> prefetch_sources(SourceSearch search) = 0;
  // A hovered card's source search, at once, holding `permit` until it ends; reports nothing.
  virtual rt::Task<void> hover_prefetch(SourceSearch search, rt::SemaphorePermit permit) = 0;
  // Starts the stream of `start.source` and plays it: PlaybackStarted, or an Error
  // ("Failed to start local stream server: {}" or the player's failure). `epoch` is the shared
  // counter; a start overtaken by a newer launch gives up quietly.
  virtual rt::Task<void> start_playback(PlaybackStart start, std::shared_ptr<std::atomic<uint64_t>> epoch,
                                        UiSender ui) = 0;
  // The next episode: the prepared stream `prepared_key` when it is still there, else a new
  // stream; failures are "Failed to start Episode {} stream: {}".
  virtual rt::Task<void> start_next_episode(PlaybackStart start, std::string prepared_key,
                                            std::shared_ptr<std::atomic<uint64_t>> epoch, UiSender ui) = 0;
  // Reports NextStreamReady (registered, then warmed) or NextStreamFailed.
  virtual rt::Task<void> prepare_next_episode(NextEpisodePrep prep, UiSender ui) = 0;
  // Lets go of one stream (a prepared one nobody wants).
  virtual rt::Task<void> release_stream(std::string stream_key) = 0;
  // Stops every stream (torrents linger) unless a player is connected again or `epoch` moved on
  // from `expected`.
  virtual rt::Task<void> stop_streams(std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t expected) = 0;
  // For the life of the program: an mpv window the user closed stops every stream (torrents
  // linger) and is reported as PlayerExited, unless a new mpv or a new playback (`epoch`) came.
  virtual rt::Task<void> watch_player_exits(std::shared_ptr<std::atomic<uint64_t>> epoch, UiSender ui) = 0;
  // Resumes the torrents the parked playback paused.
  virtual rt::Task<void> resume_engine() = 0;
  // Sends the two now-playing labels to the player as its media title.
  virtual rt::Task<void> set_media_title(std::string heading, std::string detail) = 0;
  // A torrent known by `info_hash` (live or cached) is a batch holding `episode`.
  virtual bool batch_has_episode(std::string_view info_hash, uint32_t episode) = 0;
};

}  // namespace velmora_anime
