#pragma once
// Which piece one peer downloads next when pieces are fetched whole (fewer than 16 chunks per
// piece): urgent help and stealing for the pieces the streams need next, stealing from slow peers,
// taking over stalled owners, the stream windows, the files in priority order, and endgame help.
//
// A piece that failed with chunks from several peers is fetched by its owner alone: no pass helps
// with it or takes it over.
//
// The functions here run with the caller holding the requesting peer's table entry and the live
// lock for writing; they do no input or output and never wait (per-piece locks are only tried).
// Events go to "libpeerweave::torrent_state::live".

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "libpeerweave-core/bitvec.hpp"
#include "download_bookkeeping.hpp"
#include "inflight_requests.hpp"
#include "libpeerweave/detail/stream_registry.hpp"
#include "libpeerweave/torrent_metadata.hpp"

namespace libpeerweave {

// What the schedulers read of the requesting peer (its live state in the peer table).
struct PeerView {
  const BitVec* bitfield = nullptr;
  const std::unordered_set<std::uint32_t>* allowed_fast = nullptr;
  const InflightRequests* inflight = nullptr;
  const std::vector<std::uint32_t>* suggested = nullptr;  // oldest first
  std::optional<rt::Duration> average_piece_time;          // over the pieces it completed
  bool choked = true;                                       // it chokes us
};

// The torrent as one scheduler call sees it.
struct SchedulingContext {
  DownloadBookkeeping& b;
  const Lengths& lengths;
  const std::vector<std::size_t>& file_order;
  const std::vector<FileDetails>& files;
  const std::vector<StreamWindowView>& streams;
  bool window_filter = false;  // a stream option confines every pass to the stream windows
  std::function<bool(std::uint32_t)> piece_lock_free;
  rt::Instant now;
  std::mt19937_64* rng = nullptr;
};

// A peer's average time per completed piece; none before its first.
std::optional<rt::Duration> average_piece_time(std::uint64_t total_ms, std::uint32_t pieces);

enum class ReservationKind { Own, Help, Nothing };
struct Reservation {
  ReservationKind kind = ReservationKind::Nothing;
  std::uint32_t piece = 0;
  std::optional<PieceChunkSet> written;  // chunks of the piece already on storage
};
// The peer and piece a take-over took away.
struct Victim {
  SocketAddr addr;
  std::uint32_t piece = 0;
};

Reservation reserve_next_piece_locked(SchedulingContext& ctx, const SocketAddr& peer, const PeerView& view,
                                      std::optional<Victim>& victim);

// The in-flight piece held longest by another peer for at least max(k × A, m), taken over when its
// piece lock is free. Nothing without an average A.
std::optional<Victim> pick_steal_candidate(SchedulingContext& ctx, const SocketAddr& peer, const PeerView& view,
                                           double factor, rt::Duration minimum);

// The test every pass applies: the peer has the piece, allows it while choking us, and it lies in
// the window set when that filter is on.
bool piece_acceptable(const PeerView& view, std::uint32_t p, bool window_filter, const WindowSet& windows);

}  // namespace libpeerweave
