#pragma once
// The hand-over containers between a session's threads: packet queues (demux -> decoders), the
// decoded-frame queue (video thread -> tick and pump) and the audio ring (audio decoder -> device
// callback). Each has its own mutex and condition variable; no operation on one takes another's
// lock, and every wake-up is a broadcast. Every item carries the serial it was made under.

#include "vplayer/core/ffmpeg_util.hpp"
#include "vplayer/core/video_frame.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace velmora_anime::vplayer {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PacketItem {
  struct Packet {
    PacketPtr packet;
    uint64_t serial = 0;
  };
  struct Params {
    StreamParams params;  // the stream whose packets follow; the decoder reopens from it
  };
  struct Flush {
    uint64_t serial = 0;
    double target = kNaN;  // decoders discard output before it
  };
  struct End {
    uint64_t serial = 0;
  };
  std::variant<Packet, Params, Flush, End> v;
};

struct PacketQueueStats {
  uint64_t queued_bytes = 0;
  uint64_t packet_count = 0;
  double max_pts = kNaN;
};

class PacketQueue {
 public:
  // Bytes counted per packet beyond its payload, for the demuxer's read-ahead limit.
  static constexpr uint64_t kPacketOverhead = 64;

  // Appends; a packet adds its size and raises `max_pts` to a finite `pts`. Wakes all waiters.
  void push(PacketItem item, double pts);
  // Blocks for the front item. None at once (and after every wake-up) when the queue is closed,
  // `abort` is set or `generation` differs from `expected`.
  std::optional<PacketItem> pop(const std::atomic<bool>& abort, const std::atomic<uint64_t>& generation,
                                uint64_t expected);
  void close();
  // Removes everything but the `Params` items (a decoder still needs a stream switched just
  // before a seek).
  void clear();
  // Removes every item and releases the storage.
  void flush();
  PacketQueueStats stats() const;
  size_t size() const;
  void wake_all();
  // Waits at most `limit` for a change, unless `skip()` (checked under the queue's lock) holds.
  template <class Pred>
  void wait_for_change(std::chrono::milliseconds limit, Pred skip) {
    std::unique_lock lock(mu_);
    if (skip()) return;
    cv_.wait_for(lock, limit);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PacketItem> items_;  // guarded by mu_, with the counters below
  uint64_t queued_bytes_ = 0;
  uint64_t packet_count_ = 0;
  double max_pts_ = kNaN;
  bool closed_ = false;
};

// Decoded frames waiting for the screen. The tick and the pump remove frames under `mu` and then
// call `wake_all`; the video thread waits on `cv` for room.
struct FrameQueue {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<VideoFrame>> frames;  // guarded by mu
  size_t capacity = 3;                              // guarded by mu
  // The frame the tick took last to show: its serial, and where its time ends (pts + duration).
  uint64_t shown_serial = 0;  // guarded by mu
  double shown_end = kNaN;    // guarded by mu

  void clear();
  size_t len() const;
  void set_capacity(size_t n);
  void wake_all() { cv.notify_all(); }
};

// Decoded audio in the device's format, interleaved 32-bit float.
struct AudioChunk {
  std::vector<float> samples;
  uint64_t offset = 0;         // samples at the front already consumed
  double pts = 0;              // seconds, time of the first sample
  double frame_duration = 0;   // seconds per sample frame
  uint64_t serial = 0;
  // The ring format the chunk was made for: a device reopened with another format meanwhile
  // must not receive it.
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
};

struct AudioRing {
  static constexpr size_t kMaxSpareBuffers = 16;
  static constexpr size_t kMaxSpareSamples = 65536;

  mutable std::mutex mu;
  std::condition_variable cv;  // woken when audio is taken, on clear and on stop
  std::deque<AudioChunk> chunks;  // guarded by mu, with everything below
  std::vector<std::vector<float>> spare_buffers;
  uint64_t frames = 0;       // sample frames queued
  uint32_t channels = 0;     // 0 = unknown
  uint32_t sample_rate = 0;  // 0 = unknown

  double level() const;  // seconds queued; 0 while the rate is unknown
  void clear();          // keeps the format
  // Sets the device format; a change from a known value empties the chunks.
  void set_format(uint32_t rate, uint32_t chans);
  // Keeps `buf` for reuse (lock held by the caller).
  void recycle_locked(std::vector<float>&& buf);
  // The last spare buffer, emptied, or a new one (lock held by the caller).
  std::vector<float> take_spare_locked();
};

}  // namespace velmora_anime::vplayer
