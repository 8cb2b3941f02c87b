#include "piece_reservation.hpp"

#include <algorithm>

#include "piece_verdicts.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPieceReservationLog = "libpeerweave::torrent_state::live";

struct Passes {
  SchedulingContext& ctx;
  const SocketAddr& peer;
  const PeerView& view;
  WindowSet windows;

  bool acceptable(std::uint32_t p) const { return piece_acceptable(view, p, ctx.window_filter, windows); }
  bool is_other(const InflightPiece& e) const { return e.owner != peer; }
  rt::Duration held(const InflightPiece& e) const { return ctx.now - e.started; }

  Reservation answer(ReservationKind kind, std::uint32_t p) const {
    return {kind, p, piece_written_chunks(ctx.b.chunk_tracker, PieceIndex(p))};
  }

  Victim take_over(std::uint32_t p) const {
    Victim v{ctx.b.inflight_pieces.at(p).owner, p};
    ctx.b.inflight_pieces.take_over(p, peer, ctx.now);
    return v;
  }
};

}  // namespace

std::optional<rt::Duration> average_piece_time(std::uint64_t total_ms, std::uint32_t pieces) {
  if (total_ms == 0 || pieces == 0) return std::nullopt;
  return std::chrono::milliseconds(total_ms / pieces);
}

bool piece_acceptable(const PeerView& view, std::uint32_t p, bool window_filter, const WindowSet& windows) {
  if (!view.bitfield || !view.bitfield->get(p)) return false;
  if (view.choked && (!view.allowed_fast || view.allowed_fast->count(p) == 0)) return false;
  if (window_filter && !windows.contains(p)) return false;
  return true;
}

std::optional<Victim> pick_steal_candidate(SchedulingContext& ctx, const SocketAddr& peer, const PeerView& view,
                                           double factor, rt::Duration minimum) {
  const auto avg = view.average_piece_time;
  if (!avg) return std::nullopt;
  WindowSet windows = ctx.window_filter ? WindowSet(ctx.streams, ctx.lengths) : WindowSet();
  const rt::Duration threshold = std::max(
      std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(factor * std::chrono::duration<double>(*avg).count())),
      minimum);
  // Longest held first: the first entry that passes is the pick, and the walk ends at the first
  // entry held less than the threshold.
  std::optional<std::uint32_t> best;
  for (const auto& [started, p] : ctx.b.inflight_pieces.by_started()) {
    if (ctx.now - started < threshold) break;
    if (ctx.b.inflight_pieces.at(p).owner == peer || ctx.b.verifying(p)) continue;
    if (!piece_acceptable(view, p, ctx.window_filter, windows)) continue;
    best = p;
    break;
  }
  if (!best || !ctx.piece_lock_free(*best)) return std::nullopt;
  Victim v{ctx.b.inflight_pieces.at(*best).owner, *best};
  ctx.b.inflight_pieces.take_over(*best, peer, ctx.now);
  return v;
}

Reservation reserve_next_piece_locked(SchedulingContext& ctx, const SocketAddr& peer, const PeerView& view,
                                      std::optional<Victim>& victim) {
  auto& b = ctx.b;
  Passes s{ctx, peer, view, ctx.window_filter ? WindowSet(ctx.streams, ctx.lengths) : WindowSet()};
  const auto urgent = stream_urgent_window_pieces(ctx.streams, ctx.lengths);
  auto stolen = [&](Victim v) {
    rt::log::debug(kPieceReservationLog, "stole piece {} from {}", v.piece, v.addr);
    victim = v;
    return s.answer(ReservationKind::Own, v.piece);
  };

  // 1. Urgent help: a stream's next piece held by another peer for 350 ms or more.
  for (std::uint32_t p : urgent) {
    auto it = b.inflight_pieces.find(p);
    if (it == b.inflight_pieces.end() || !s.is_other(it->second) || s.held(it->second) < 350ms) continue;
    if (b.verifying(p) || b.has(p) || fetched_alone(b, p) || !s.acceptable(p) || view.inflight->requests_piece(p)) continue;
    rt::log::trace(kPieceReservationLog, "urgent help piece {}", p);
    return s.answer(ReservationKind::Help, p);
  }

  // 2. Urgent steal.
  const auto avg = view.average_piece_time;
  const rt::Duration threshold = avg ? std::clamp<rt::Duration>(2 * *avg, 400ms, 1800ms) : rt::Duration(800ms);
  for (std::uint32_t p : urgent) {
    auto it = b.inflight_pieces.find(p);
    if (it == b.inflight_pieces.end() || !s.is_other(it->second)) continue;
    const rt::Duration held = s.held(it->second);
    if (held < threshold || (avg && held < *avg * 3 / 2)) continue;
    if (!s.acceptable(p) || !ctx.piece_lock_free(p)) continue;
    return stolen(s.take_over(p));
  }

  // 3. A piece held far longer than this peer needs for one.
  if (auto v = pick_steal_candidate(ctx, peer, view, 5.0, 3s)) return stolen(*v);

  // 4. An owner that has made no progress on any of its pieces for 5 s: of the stalled owners'
  // pieces, the one with the oldest progress. Each owner's pieces are ordered by progress, so its
  // newest tells whether it is stalled and the walk stops at its first piece that passes.
  const rt::Instant stall = ctx.now - 5s;
  std::optional<InflightTable::Key> pick;
  for (const auto& [owner, pieces] : b.inflight_pieces.by_owner()) {
    if (owner == peer || pieces.rbegin()->first > stall) continue;
    for (const auto& k : pieces) {
      if (pick && *pick < k) break;
      const std::uint32_t p = k.second;
      if (b.verifying(p) || std::find(urgent.begin(), urgent.end(), p) != urgent.end() || !s.acceptable(p))
        continue;
      pick = k;
      break;
    }
  }
  if (pick && ctx.piece_lock_free(pick->second)) return stolen(s.take_over(pick->second));

  // 5. The stream windows.
  auto queues = stream_priority_windows(ctx.streams, ctx.lengths, *ctx.rng);
  while (auto p = next_piece_from_range_queue(queues)) {
    if (b.has(*p) || b.inflight(*p) || b.verifying(*p) || !s.acceptable(*p)) continue;
    reserve_piece_for_peer(b, *p, peer, ctx.now);
    rt::log::trace(kPieceReservationLog, "reserved piece {}", *p);
    return s.answer(ReservationKind::Own, *p);
  }

  // 6. The selected files in priority order.
  const std::uint32_t last = ctx.lengths.last_piece_id().get();
  auto next = iter_needed_pieces(b.chunk_tracker, ctx.file_order, ctx.files, [&](std::uint32_t p) {
    return p <= last && !b.verifying(p) && s.acceptable(p);
  }, view.bitfield);
  if (next) {
    reserve_piece_for_peer(b, *next, peer, ctx.now);
    rt::log::trace(kPieceReservationLog, "reserved piece {}", *next);
    return s.answer(ReservationKind::Own, *next);
  }

  // 7. Anything held 2.5 times this peer's average.
  if (auto v = pick_steal_candidate(ctx, peer, view, 2.5, 0s)) return stolen(*v);

  // A piece of this peer whose requests were all given up (reaped as stale, their late answers
  // dropped) would otherwise stay reserved to it, unfinished, with nobody asking for it.
  if (auto own = b.inflight_pieces.by_owner().find(peer); own != b.inflight_pieces.by_owner().end()) {
    for (const auto& [at, p] : own->second) {
      if (b.verifying(p) || b.has(p) || !s.acceptable(p) || view.inflight->requests_piece(p)) continue;
      rt::log::trace(kPieceReservationLog, "requesting own piece {} again", p);
      return s.answer(ReservationKind::Own, p);
    }
  }

  // 8. Endgame: help with the piece held longest.
  for (const auto& [started, p] : b.inflight_pieces.by_started()) {
    if (!s.is_other(b.inflight_pieces.at(p)) || b.verifying(p) || b.has(p) || fetched_alone(b, p) || !s.acceptable(p) ||
        view.inflight->requests_piece(p))
      continue;
    rt::log::trace(kPieceReservationLog, "endgame help piece {}", p);
    return s.answer(ReservationKind::Help, p);
  }
  return {};
}

}  // namespace libpeerweave
