/*
 * Keeps a torrent's open streams under one mutex and turns each read position into the range of
 * pieces to fetch for it. A waiting stream leaves a waker in its state, which is taken out and
 * notified when the piece at its position arrives or when all are woken. windows() copies what
 * scheduling needs into views, and the free functions and WindowSet work from those without the
 * lock, so they see a snapshot that streams may already have moved past.
 */
#include "libpeerweave/detail/stream_registry.hpp"

#include <algorithm>
#include <cassert>

namespace libpeerweave {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Stops at the maximum, so a huge explicit read-ahead can't wrap round to a window end before its
// start.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint32_t to_piece(std::uint64_t v) {
  assert(v <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The range is half-open, counted in pieces of the whole torrent. With 1 MiB pieces, a long file
// at 2.5 MiB and a fresh stream at position 0, the span is 4 MiB and the stop 6.5 MiB, which gives
// [2, 7).
PieceRange stream_piece_window(const StreamState& s, std::uint32_t piece_length) {
  assert(piece_length > 0);
  const std::uint64_t pl = piece_length;
  const std::uint64_t abs = s.file_offset + s.position;
  const std::uint32_t first = to_piece(abs / pl);
  // A narrow stream asks for just the piece under its position, and only while it waits there;
  // once its waker is taken the range is empty.
  if (s.narrow) {
    const bool wants = s.position < s.file_length && s.waker != nullptr;
    return {first, wants ? first + 1 : first};
  }
  const std::uint64_t rest = s.file_length > s.position ? s.file_length - s.position : 0;
  std::uint64_t span = 0;
  if (s.read_ahead) {
    span = *s.read_ahead == kReadAheadToEnd ? rest : std::max(*s.read_ahead, pl);
  } else if (s.start_offset == 0 && s.bytes_read < 512 * 1024) {
    span = std::max(pl, 4 * kMiB);
  } else if (s.bytes_read < 4 * kMiB) {
    // Streams that began inside the file come here at once, without the small opening window.
    // Pieces of 1 MiB give 64 MiB, of 16 MiB give 96 MiB, and of 32 MiB hit the 128 MiB cap.
    span = std::min(std::max(6 * pl, 64 * kMiB), 128 * kMiB);
  } else if (s.low_priority) {
    span = std::min(std::max(8 * pl, 96 * kMiB), 160 * kMiB);
  } else {
    span = rest;
  }
  const std::uint64_t stop = std::min(sat_add(abs, span), s.file_offset + s.file_length);
  return {first, to_piece((stop + pl - 1) / pl)};
}

std::uint64_t TorrentStreams::register_stream(StreamState s) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::lock_guard l(m_);
  streams_.emplace(id, std::move(s));
  return id;
}

// The state is moved out, so it is destroyed by the caller after the lock is released. An unknown
// or already removed id gives nullopt.
std::optional<StreamState> TorrentStreams::remove(std::uint64_t id) {
  std::optional<StreamState> out;
  {
    std::lock_guard l(m_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return std::nullopt;
    out.emplace(std::move(it->second));
    streams_.erase(it);
  }
  return out;
}

std::vector<StreamWindowView> TorrentStreams::windows(std::uint32_t piece_length) const {
  std::vector<StreamWindowView> out;
  std::lock_guard l(m_);
  out.reserve(streams_.size());
  for (const auto& [id, s] : streams_)
    out.push_back({id, stream_piece_window(s, piece_length), s.low_priority, s.read_ahead, s.start_offset, s.file_id});
  return out;
}

std::vector<std::size_t> TorrentStreams::open_files() const {
  std::vector<std::size_t> out;
  std::lock_guard l(m_);
  for (const auto& [_, s] : streams_) out.push_back(s.file_id);
  return out;
}

std::vector<std::uint64_t> TorrentStreams::wake_streams_at(std::uint32_t piece, std::uint32_t piece_length) {
  std::vector<StreamWaker> wake;
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard l(m_);
    for (auto& [id, s] : streams_) {
      if (!s.waker) continue;
      if ((s.file_offset + s.position) / piece_length != piece) continue;
      // Taking the waker makes the wake-up one-shot: a stream must set a new one before it can be
      // woken again.
      wake.push_back(std::move(s.waker));
      s.waker.reset();
      ids.push_back(id);
    }
  }
  // Notified after the lock is released, so a woken stream doesn't run straight into a held mutex.
  for (auto& w : wake) w->notify_one();
  return ids;
}

std::size_t TorrentStreams::wake_all() {
  std::vector<StreamWaker> wake;
  {
    std::lock_guard l(m_);
    for (auto& [id, s] : streams_) {
      if (!s.waker) continue;
      wake.push_back(std::move(s.waker));
      s.waker.reset();
    }
  }
  for (auto& w : wake) w->notify_one();
  return wake.size();
}

bool TorrentStreams::empty() const {
  std::lock_guard l(m_);
  return streams_.empty();
}

std::size_t TorrentStreams::size() const {
  std::lock_guard l(m_);
  return streams_.size();
}

std::vector<std::uint32_t> stream_urgent_window_pieces(const std::vector<StreamWindowView>& streams,
                                                       const Lengths& lengths) {
  const std::uint64_t pl = lengths.default_piece_length();
  // About 2 MiB per stream for pieces below 1 MiB, rounded up: 256 KiB pieces give 8. Larger
  // pieces give 2, and from 4 MiB on just 1.
  const std::uint32_t per_stream = pl >= 4 * kMiB ? 1 : pl >= kMiB ? 2 : static_cast<std::uint32_t>((2 * kMiB + pl - 1) / pl);
  const std::uint32_t last = lengths.last_piece_id().get();
  bool foreground = false;
  for (const auto& s : streams) foreground |= !s.low_priority;
  bool unbounded_foreground = false;
  for (const auto& s : streams)
    unbounded_foreground |= !s.low_priority && (!s.read_ahead || *s.read_ahead == kReadAheadToEnd);

  std::vector<std::uint32_t> out;
  for (const auto& s : streams) {
    if (foreground && s.low_priority) continue;
    // While a foreground stream reads without a bound, streams that began mid-file with a
    // read-ahead of at most 4 MiB add no urgent pieces.
    if (unbounded_foreground && s.start_offset != 0 && s.read_ahead && *s.read_ahead <= 4 * kMiB) continue;
    std::uint32_t taken = 0;
    for (std::uint32_t p = s.window.start; p < s.window.end && taken < per_stream; ++p) {
      if (p > last) continue;
      // Counted before the duplicate test, so a piece shared by two streams uses up a place of
      // both but is listed once.
      ++taken;
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

// Foreground windows go in the first queue and background ones in the second. Shuffling within
// each keeps a stream's place in the list from deciding who is served first.
RangeQueue stream_priority_windows(const std::vector<StreamWindowView>& streams, const Lengths& lengths,
                                   std::mt19937_64& rng) {
  RangeQueue q;
  q.last_piece = lengths.last_piece_id().get();
  std::vector<PieceRange> fg;
  std::vector<PieceRange> bg;
  for (const auto& s : streams) (s.low_priority ? bg : fg).push_back(s.window);
  if (fg.size() > 1) std::shuffle(fg.begin(), fg.end(), rng);
  if (bg.size() > 1) std::shuffle(bg.begin(), bg.end(), rng);
  q.first.assign(fg.begin(), fg.end());
  q.second.assign(bg.begin(), bg.end());
  return q;
}

WindowSet::WindowSet(const std::vector<StreamWindowView>& streams, const Lengths& lengths) {
  const std::uint32_t last = lengths.last_piece_id().get();
  for (const auto& s : streams) {
    // Window ends are exclusive, hence last + 1 as the limit.
    PieceRange r{s.window.start, std::min(s.window.end, last + 1)};
    if (!r.empty()) ranges_.push_back(r);
  }
}

bool WindowSet::contains(std::uint32_t p) const {
  for (const auto& r : ranges_)
    if (r.contains(p)) return true;
  return false;
}

}  // namespace libpeerweave
