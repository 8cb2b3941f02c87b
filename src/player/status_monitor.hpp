#pragma once
// The player status monitor: one short poll that asks the active player where it is, whether it
// is paused or at the end, which tracks the file has, skips an opening or ending the position has
// entered when the user wants that, and reads how the torrent behind the stream is doing. The
// frame loop starts one poll at a time (a shared in-flight flag) and applies the report.
//
// A poll fails soft: a question that gets no answer leaves its field empty. A hung mpv delays the
// poll by at most the front's reply limit per question, and the flag keeps polls from stacking.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/mpv_controller.hpp"
#include "player/mpv_track.hpp"
#include "player/skip_segments.hpp"
#include "rt/task.hpp"

namespace velmora_anime::player {

// Statistics of the torrent that feeds the player.
struct StreamStats {
  std::string status_text;  // the torrent's state name, "Verifying cached data...", "Finding peers & metadata..." or "Error"
  std::optional<std::string> torrent_name;
  std::optional<std::string> error;
  double download_mbps = 0;
  double progress_percent = 0;  // 0 to 100
  uint32_t peers = 0;
  uint32_t seeds = 0;

  bool operator==(const StreamStats&) const = default;
};

// The report of one poll.
struct PlayerStatus {
  std::optional<double> position;
  std::optional<double> duration;
  std::optional<SkipSegment> skipped;  // the segment this poll jumped over
  std::optional<std::vector<MpvTrack>> tracks;  // only when asked for and not empty
  std::optional<StreamStats> stats;
  uint64_t generation = 0;
  bool connected = false;  // the player is alive and reachable
  bool loaded = false;     // it plays the current stream
  bool eof = false;
  std::optional<bool> paused;  // none when unknown
};

// The engine's figures of one torrent, as the stream service reads them.
struct TorrentSnapshot {
  std::string state;  // "initializing", "live", "paused" or "error"
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> error;
  bool live = false;  // the live figures below are set
  uint32_t peers = 0;
  uint32_t seeds = 0;
  double download_mbps = 0;
  std::optional<std::string> name;  // known once the metadata is
};

// The stream that feeds the player, as far as the monitor reports it.
struct PlayingStreamSnapshot {
  std::optional<std::string> error;        // the stream's own failure
  std::optional<TorrentSnapshot> torrent;  // none while the torrent is not there yet
};

// The stream service's side of the poll: the snapshot of the stream that plays, or none when there
// is nothing to report (no stream, a direct or HLS stream, or one kept out of the report).
class PlayingStreamSource {
 public:
  virtual ~PlayingStreamSource() = default;
  virtual rt::Task<std::optional<PlayingStreamSnapshot>> playing_stream() = 0;
};

StreamStats stream_stats_from(const PlayingStreamSnapshot& snapshot);

// The built-in player's side of a poll. Position and paused are set once the session has opened
// its media; the media path while a session exists; the duration only when asked and known; the
// tracks only when asked, opened and not empty.
struct BuiltinStatus {
  std::optional<double> position;
  std::optional<double> duration;
  std::optional<std::string> media_path;
  std::optional<std::vector<MpvTrack>> tracks;
  bool at_end = false;
  std::optional<bool> paused;
};

// None when the front holds no built-in player.
std::optional<BuiltinStatus> builtin_player_poll_status(const MpvController& front, bool want_duration, bool want_tracks);

// Whether two URLs or paths name the same file: the parts after the last "/" of the trimmed texts,
// compared ignoring ASCII case; two empty parts never match.
bool paths_share_file_name(std::string_view a, std::string_view b);

struct PollInputs {
  MpvFront front;
  std::shared_ptr<PlayingStreamSource> streams;  // may be null: no stream statistics
  uint64_t generation = 0;
  std::optional<std::string> stream_url;  // the current stream, while something plays
  std::vector<SkipSegment> skip_segments;
  bool skip_openings = false;
  bool skip_endings = false;
  bool resume_pending = false;
  bool want_duration = false;
  bool want_tracks = false;
};

// One poll's questions and the report.
rt::Task<PlayerStatus> poll_player_status(PollInputs in);

// Whether a report of the built-in player brings nothing the interface must repaint for.
bool status_is_quiet(const PlayerStatus& status);

// The poll task: asks, hands the report to `report`, clears `in_flight` and asks the interface for
// a repaint through `repaint` (skipped for a quiet report of the built-in player).
rt::Task<void> mpv_poll_status(PollInputs in, std::function<void(PlayerStatus)> report,
                               std::shared_ptr<std::atomic<bool>> in_flight, std::function<void()> repaint);

}  // namespace velmora_anime::player
