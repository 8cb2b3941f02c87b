#pragma once
// The registry of a torrent's open file streams (`TorrentStreams`): one `StreamState` per stream a
// reader opened, with where the reader is and a parked reader's waker. The schedulers turn the
// records into the piece windows they serve first. It belongs to the torrent and moves between its
// paused and live states, so open streams survive a pause.
//
// Records are read and changed one at a time under the registry's lock; a waker is taken out of
// its record before it is woken. Any thread.

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "libpeerweave-core/lengths.hpp"
#include "libpeerweave-core/thread_rng.hpp"
#include "libpeerweave/detail/piece_order.hpp"
#include "rt/notify.hpp"

namespace libpeerweave {

// Read-ahead to the end of the file.
inline constexpr std::uint64_t kReadAheadToEnd = std::numeric_limits<std::uint64_t>::max();

// Wakes one parked reader; it stores the wake-up when the reader has not started waiting yet.
using StreamWaker = std::shared_ptr<rt::Notify>;

struct StreamState {
  std::optional<std::uint64_t> read_ahead;  // explicit read-ahead in bytes; kReadAheadToEnd = to EOF
  std::size_t file_id = 0;
  std::uint64_t file_length = 0;
  std::uint64_t file_offset = 0;   // the file's first byte in the torrent
  std::uint64_t start_offset = 0;  // where in the file the stream was opened
  std::uint64_t position = 0;      // next byte the reader reads, in the file
  std::uint64_t bytes_read = 0;    // saturating
  StreamWaker waker;               // the parked reader, if any
  bool narrow = false;             // want only the piece under the position while a read waits
  bool low_priority = false;       // windows rank after the others'
};

// The pieces [first, end) the stream wants from its position. `piece_length` is not 0.
PieceRange stream_piece_window(const StreamState& s, std::uint32_t piece_length);

// What the schedulers read of one stream.
struct StreamWindowView {
  std::uint64_t id = 0;
  PieceRange window;
  bool low_priority = false;
  std::optional<std::uint64_t> read_ahead;
  std::uint64_t start_offset = 0;
  std::size_t file_id = 0;
};

class TorrentStreams {
 public:
  // Registers a new stream under the next id.
  std::uint64_t register_stream(StreamState s);
  // Removes the record; its waker is dropped without waking.
  std::optional<StreamState> remove(std::uint64_t id);

  // Runs f(StreamState&) on the record under the lock; false when it is gone. f must not block.
  template <class F>
  bool with_mut(std::uint64_t id, F&& f) {
    std::lock_guard l(m_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return false;
    f(it->second);
    return true;
  }

  // Every stream's window, in registry order (ascending id).
  [[nodiscard]] std::vector<StreamWindowView> windows(std::uint32_t piece_length) const;
  // The files of the open streams (ascending stream id, repeats possible).
  [[nodiscard]] std::vector<std::size_t> open_files() const;
  // Takes the wakers of the streams whose position lies in `piece` and wakes them; returns their ids.
  std::vector<std::uint64_t> wake_streams_at(std::uint32_t piece, std::uint32_t piece_length);
  // Takes every parked reader's waker and wakes it, so that each reads the torrent's state again:
  // for when the torrent leaves the states a read can wait in (an error stopped it). Returns how
  // many were woken.
  std::size_t wake_all();
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::uint64_t, StreamState> streams_;  // guarded by m_
  std::atomic<std::uint64_t> next_id_{0};
};

// Pieces a player needs next: per stream the first few of its window (by piece length), stream by
// stream in registry order, without repeats.
std::vector<std::uint32_t> stream_urgent_window_pieces(const std::vector<StreamWindowView>& streams,
                                                       const Lengths& lengths);

// The windows as two queues, foreground streams first, each in a random order.
RangeQueue stream_priority_windows(const std::vector<StreamWindowView>& streams, const Lengths& lengths,
                                   std::mt19937_64& rng);

// Every piece of some stream's window (clipped to the torrent).
class WindowSet {
 public:
  WindowSet() = default;
  WindowSet(const std::vector<StreamWindowView>& streams, const Lengths& lengths);
  [[nodiscard]] bool contains(std::uint32_t p) const;
  [[nodiscard]] bool empty() const { return ranges_.empty(); }

 private:
  std::vector<PieceRange> ranges_;  // non-empty, clipped
};

}  // namespace libpeerweave
