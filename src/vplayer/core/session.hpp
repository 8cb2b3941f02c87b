#pragma once
// The state of one opened medium, shared by the player facade (GUI thread), the session's worker
// threads and the audio device's callback, and the settings shared by every session.
//
// Concurrency:
// - Flags, counters, serial, generation and the selected tracks are atomics written with plain
//   stores or exchanges and read without a lock. `state_lock` protects nothing but the wait on
//   `state_changed`: a thread that sleeps until a flag changes takes it, re-checks, and waits;
//   every writer of such a flag calls `session_notify` afterwards.
// - Lock order: `state_lock`, or the video packet queue's lock, may be held while the command
//   list's lock is taken (the demuxer re-checks for commands before it sleeps); nothing else is
//   nested, except that the frame queue's lock may be held while the clock's lock or
//   `state_lock` is taken. Appenders of commands release the list's lock before notifying.
// - `PlayerShared` numbers are single relaxed atomics; its texts sit behind their own mutexes.

#include "vplayer/core/master_clock.hpp"
#include "vplayer/core/queues.hpp"
#include "vplayer/core/track_info.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora_anime::vplayer {

struct SubCueStore;  // the subtitle side's cue store, made with the session (player_session_new)

struct ChapterInfo {
  std::string title;
  double start = 0;
  double end = 0;
};

struct StreamInfo {
  std::string title;
  std::string container;
  std::vector<TrackInfo> tracks;
  std::vector<ChapterInfo> chapters;
  std::string video_codec;
  std::string audio_codec;
  std::string pixel_format;
  std::string decoder_mode;
  double duration = 0;  // 0 when unknown
  double media_start = 0;
  double frame_rate = 0;
  int64_t audio_channels = 0;
  uint64_t output_channels = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t video_stream = -1;
  int32_t audio_stream = -1;
  int32_t subtitle_stream = -1;
  int32_t audio_sample_rate = 0;
  uint32_t output_sample_rate = 0;
  bool hardware_decoding = false;
};

struct DemuxCommand {
  enum Kind : int32_t { seek = 0, select_audio = 1, select_subtitle = 2 };
  int32_t kind = seek;
  int32_t track = -1;  // stream index for kinds 1 and 2; -1 = none
  double position = 0;
};

// A text setting behind its own mutex.
class SharedText {
 public:
  explicit SharedText(std::string v = {}) : v_(std::move(v)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(std::string v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// Settings the GUI thread changes and the player threads read; outlives every session.
struct PlayerShared {
  SharedText audio_languages{"jpn,ja,eng,en"};
  SharedText subtitle_languages{"eng,en,enUS,en-US,und"};
  SharedText anime4k_mode;
  mutable std::mutex audio_device_mu;
  std::optional<std::string> audio_device;  // guarded by audio_device_mu; absent = system default
  std::atomic<double> volume{100.0};          // percent
  std::atomic<double> speed{1.0};
  std::atomic<double> subtitle_delay{0.0};    // seconds
  std::atomic<double> audio_delay{0.0};       // seconds, added to the audio timestamps
  std::atomic<double> subtitle_scale{1.0};
  std::atomic<bool> muted{false};
  std::atomic<bool> subtitles_visible{true};
  std::atomic<bool> hardware_decoding{true};
  std::atomic<bool> night_mode{false};
  std::atomic<bool> whole_episode_buffering{false};
  std::atomic<bool> audio_device_changed{false};

  std::optional<std::string> audio_device_name() const {
    std::lock_guard lock(audio_device_mu);
    return audio_device;
  }
};

std::shared_ptr<PlayerShared> PlayerPrefsDefault();

class PlayerSession {
 public:
  PlayerSession(std::string url, std::shared_ptr<PlayerShared> shared, std::shared_ptr<SubCueStore> subtitle_store);
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;

  const std::string url;
  const std::shared_ptr<FramePool> frame_pool = std::make_shared<FramePool>();
  const std::shared_ptr<PlayerShared> shared;
  const std::shared_ptr<SubCueStore> subtitle_store;

  mutable std::mutex extra_headers_mu;
  std::optional<std::string> extra_headers;  // guarded by extra_headers_mu

  std::atomic<uint64_t> open_generation{0};
  std::atomic<double> resume_threshold{0.08};  // seconds buffered ahead before buffering ends
  std::atomic<double> resume_position{kNaN};
  std::atomic<double> start_time{0.0};         // container start, subtracted from timestamps
  std::atomic<uint64_t> running_threads{0};
  std::atomic<uint64_t> hibernation_waiters{0};
  MasterClock clock;
  std::atomic<uint64_t> serial{1};

  mutable std::mutex demux_commands_mu;
  std::vector<DemuxCommand> demux_commands;  // guarded by demux_commands_mu

  PacketQueue video_packets;
  PacketQueue audio_packets;
  PacketQueue subtitle_packets;
  FrameQueue frames;
  AudioRing audio_ring;

  mutable std::shared_mutex stream_info_mu;
  StreamInfo stream_info;  // guarded by stream_info_mu

  std::atomic<double> seek_target{kNaN};
  std::atomic<uint64_t> last_video_serial{0};
  std::atomic<uint64_t> frames_decoded{0};
  std::atomic<uint64_t> frames_dropped_by_decoder{0};
  std::atomic<uint64_t> frames_presented{0};
  std::atomic<uint64_t> frames_late_skipped{0};
  std::atomic<uint64_t> audio_underruns{0};
  std::atomic<uint64_t> last_decode_micros{0};

  mutable std::mutex status_text_mu;
  std::optional<std::string> status_text;  // guarded by status_text_mu

  std::atomic<uint64_t> next_frame_sequence;
  std::atomic<int32_t> audio_track{-2};  // -2 = the default chosen at open, -1 = none
  std::atomic<int32_t> subtitle_track{-1};

  std::mutex state_lock;
  std::condition_variable state_changed;

  std::atomic<bool> opening{false};
  std::atomic<bool> seek_pending{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> hibernated{false};
  std::atomic<bool> buffering{true};
  std::atomic<bool> attachments_scanned{false};
  std::atomic<bool> fonts_delivered{false};
  std::atomic<bool> audio_reopen_pending{false};
  std::atomic<bool> audio_stream_error{false};
  std::atomic<bool> video_ended{false};
  std::atomic<bool> audio_ended{false};
  std::atomic<bool> demux_ended{false};
  std::atomic<bool> has_video{false};
  std::atomic<bool> has_audio{false};
  std::atomic<bool> audio_output_active{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> demux_failed{false};

  // Copies under the read lock.
  StreamInfo stream_info_copy() const;
  std::optional<std::string> status() const;
  bool commands_pending() const;
  std::vector<DemuxCommand> take_commands();
};

// Ends buffering once the medium is ready; restarts the clock unless the audio output will.
void session_check_buffering_done(PlayerSession& s);
// How far the demuxed video and audio reach beyond the clock (0 when neither counts).
double session_buffered_ahead(const PlayerSession& s);
void session_notify(PlayerSession& s);
// Waits while hibernated; (alive, generation to work for).
std::pair<bool, uint64_t> session_wait_while_hibernated(PlayerSession& s);
// Raises `stopped` and wakes every thread that waits on the session, its queues or its ring.
void session_stop(PlayerSession& s);
// A WARN log line "vplayer: {text}" and the session's status text.
void session_log(PlayerSession& s, const std::string& text);

// Appends a command for the demux thread and wakes it.
void session_push_command(PlayerSession& s, DemuxCommand cmd);
// The session side of a seek and of the audio switch (the facade's commands add clamping,
// messages and the wake from hibernation).
void session_request_seek(PlayerSession& s, double target);
void session_request_audio_track(PlayerSession& s, int32_t stream_index, double position);

// A frame is due when its presentation time is at most the clock plus this many seconds.
constexpr double kFrameDueSlack = 0.008;

// The late-frame rule of the tick: the front frames of serial `serial` that the next frame of that
// serial has overtaken, being due at `now`, move into `dropped`; returns how many. The caller
// holds the queue's lock.
size_t drop_overtaken_frames(std::deque<std::shared_ptr<VideoFrame>>& q, uint64_t serial, double now,
                             std::deque<std::shared_ptr<VideoFrame>>& dropped);

// While playing, the same rule at the clock's time `now`, on the frame queue (its lock held); the
// frames are counted as late-skipped. Not while paused or a seek waits for its first frame.
size_t frame_queue_drop_superseded(PlayerSession& s, double now, std::deque<std::shared_ptr<VideoFrame>>& dropped);

enum class FramePush { pushed_into_empty, pushed, dropped };
// Waits for room, dropping the overtaken frames as their successors fall due; gives up (dropping
// the frame) when the serial changes or the session hibernates or stops.
FramePush frame_queue_push(PlayerSession& s, std::shared_ptr<VideoFrame> frame, uint64_t serial);

}  // namespace velmora_anime::vplayer
