/*
 * Builds the state the piece and chunk schedulers work on, in memory and with no network. A
 * Torrent lays out its files, derives a chunk tracker from them and wraps both in a
 * SchedulingContext; a Peer supplies the remote side as a PeerView. Tests first shape the state by
 * reserving pieces or marking them as had, then build the context and pass it to the scheduler
 * with a view. Times are offsets from a fixed t0, so nothing waits on a real clock.
 */
#pragma once
// A torrent's download bookkeeping without a session: files, lengths and a chunk tracker, for the
// scheduler tables.

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>
#include <vector>

#include "download_bookkeeping.hpp"
#include "piece_reservation.hpp"

namespace libpeerweave::test {

using namespace std::chrono_literals;

inline SocketAddr peer(int n) { return {boost::asio::ip::make_address("10.0.0." + std::to_string(n)), 6881}; }
inline const rt::Instant t0 = rt::Instant{} + std::chrono::hours(1);

// Files of the given lengths laid end to end.
inline std::vector<FileDetails> files_of(const Lengths& l, const std::vector<std::uint64_t>& sizes) {
  std::vector<FileDetails> out;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    FileDetails f;
    f.relative_path = "f" + std::to_string(i);
    f.offset = at;
    f.length = sizes[i];
    const std::uint64_t pl = l.default_piece_length();
    f.first_piece = PieceIndex(static_cast<std::uint32_t>(at / pl));
    // The end is exclusive and rounded up: 100,000 bytes from offset 0 with 65,536-byte pieces
    // cover [0, 2), and the next file starts in piece 1, which both share. An empty file gets an
    // empty range.
    f.end_piece = PieceIndex(static_cast<std::uint32_t>(sizes[i] ? (at + sizes[i] + pl - 1) / pl : at / pl));
    out.push_back(f);
    at += sizes[i];
  }
  return out;
}

struct Torrent {
  Lengths lengths;
  std::vector<FileDetails> files;
  // Has to stay declared after `lengths` and `files`: members are initialised in declaration
  // order, and make_tracker() reads both.
  DownloadBookkeeping b;
  std::vector<std::size_t> order;

  Torrent(std::uint64_t total, std::uint32_t piece_length, std::vector<std::uint64_t> sizes = {})
      : lengths(*Lengths::make(total, piece_length)),
        files(files_of(lengths, sizes.empty() ? std::vector<std::uint64_t>{total} : sizes)),
        b{make_tracker(), {}, {}} {
    for (std::size_t i = 0; i < files.size(); ++i) order.push_back(i);
  }

  ChunkTracker make_tracker() {
    auto have = std::make_unique<InMemoryHaveBitfield>(empty_piece_bitfield(lengths));
    return chunk_tracker_new(std::move(have), compute_selected_pieces(lengths, files, nullptr), lengths, files).value();
  }

  // Without `progress`, the piece counts as having last progressed when it was started.
  void own(std::uint32_t p, int who, rt::Instant started, std::optional<rt::Instant> progress = {}) {
    reserve_piece_for_peer(b, p, peer(who), started);
    b.inflight_pieces.set_progress(p, progress.value_or(started));
  }
  void have(std::uint32_t p) { b.chunk_tracker.mark_piece_have(PieceIndex(p)); }

  SchedulingContext ctx(const std::vector<StreamWindowView>& streams, rt::Instant now, bool confine = false,
                        std::function<bool(std::uint32_t)> lock_free = {}) {
    // Static because the context keeps a pointer to it. The seed is fixed, but the sequence runs
    // on across calls in a thread, so random choices depend on the calls before.
    static thread_local std::mt19937_64 rng(7);
    if (!lock_free) lock_free = [](std::uint32_t) { return true; };
    return SchedulingContext{b, lengths, order, files, streams, confine, std::move(lock_free), now, &rng};
  }
};

// A peer that has every piece and unchokes us.
struct Peer {
  BitVec bits;
  std::unordered_set<std::uint32_t> fast;
  InflightRequests inflight;
  std::vector<std::uint32_t> suggested;
  std::optional<rt::Duration> average;
  bool choked = false;

  // Rounded up to whole bytes, as a bitfield is on the wire: 2 pieces give 8 bits, of which only
  // the first 2 are set.
  explicit Peer(std::uint32_t pieces) : bits(((pieces + 7) / 8) * 8) {
    for (std::uint32_t i = 0; i < pieces; ++i) bits.set(i);
  }
  // The view points into this Peer, which must outlive it; `average` and `choked` are copied, so
  // later changes to them need a new view.
  PeerView view() const {
    PeerView v;
    v.bitfield = &bits;
    v.allowed_fast = &fast;
    v.inflight = &inflight;
    v.suggested = &suggested;
    v.average_piece_time = average;
    v.choked = choked;
    return v;
  }
};

// One foreground stream whose window is [start, end).
inline StreamWindowView stream(std::uint32_t start, std::uint32_t end, bool low = false) {
  StreamWindowView s;
  s.window = {start, end};
  s.low_priority = low;
  return s;
}

}  // namespace libpeerweave::test
