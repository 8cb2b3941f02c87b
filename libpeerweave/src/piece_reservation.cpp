#include "piece_reservation.hpp"

#include <algorithm>
#include <unordered_map>

#include "rt/log.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLog = "libpeerweave::torrent_state::live";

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

  Victim take_over(std::uint32_t p, InflightPiece& e) const {
    Victim v{e.owner, p};
    e.owner = peer;
    e.started = e.last_progress = ctx.now;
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
  std::optional<std::uint32_t> best;
  rt::Duration best_held{};
  // The time test goes first: with small pieces a peer can hold thousands, and comparing
  // addresses costs more.
  for (const auto& [p, e] : ctx.b.inflight_pieces) {
    const rt::Duration held = ctx.now - e.started;
    if (held < threshold) continue;
    if (e.owner == peer || ctx.b.verifying(p)) continue;
    if (!piece_acceptable(view, p, ctx.window_filter, windows)) continue;
    if (!best || held >= best_held) {
      best = p;
      best_held = held;
    }
  }
  if (!best || !ctx.piece_lock_free(*best)) return std::nullopt;
  auto& e = ctx.b.inflight_pieces.at(*best);
  Victim v{e.owner, *best};
  e.owner = peer;
  e.started = e.last_progress = ctx.now;
  return v;
}

Reservation reserve_next_piece_locked(SchedulingContext& ctx, const SocketAddr& peer, const PeerView& view,
                                      std::optional<Victim>& victim) {
  auto& b = ctx.b;
  Passes s{ctx, peer, view, ctx.window_filter ? WindowSet(ctx.streams, ctx.lengths) : WindowSet()};
  const auto urgent = stream_urgent_window_pieces(ctx.streams, ctx.lengths);
  auto stolen = [&](Victim v) {
    rt::log::debug(kLog, "stole piece {} from {}", v.piece, v.addr);
    victim = v;
    return s.answer(ReservationKind::Own, v.piece);
  };

  // 1. Urgent help: a stream's next piece held by another peer for 350 ms or more.
  for (std::uint32_t p : urgent) {
    auto it = b.inflight_pieces.find(p);
    if (it == b.inflight_pieces.end() || !s.is_other(it->second) || s.held(it->second) < 350ms) continue;
    if (b.verifying(p) || b.has(p) || !s.acceptable(p) || view.inflight->requests_piece(p)) continue;
    rt::log::trace(kLog, "urgent help piece {}", p);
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
    return stolen(s.take_over(p, it->second));
  }

  // 3. A piece held far longer than this peer needs for one.
  if (auto v = pick_steal_candidate(ctx, peer, view, 5.0, 3s)) return stolen(*v);

  // 4. An owner that has made no progress on any of its pieces for 5 s.
  const rt::Instant stall = ctx.now - 5s;
  bool any_stalled = false;
  for (const auto& [p, e] : b.inflight_pieces) {
    if (e.last_progress <= stall && s.is_other(e)) {
      any_stalled = true;
      break;
    }
  }
  if (any_stalled) {
    std::unordered_map<SocketAddr, rt::Instant, SocketAddrHash> latest;
    for (const auto& [p, e] : b.inflight_pieces) {
      auto [it, fresh] = latest.try_emplace(e.owner, e.last_progress);
      if (!fresh) it->second = std::max(it->second, e.last_progress);
    }
    std::optional<std::uint32_t> pick;
    rt::Instant oldest{};
    for (const auto& [p, e] : b.inflight_pieces) {
      if (!s.is_other(e) || b.verifying(p) || latest[e.owner] > stall) continue;
      if (std::find(urgent.begin(), urgent.end(), p) != urgent.end() || !s.acceptable(p)) continue;
      if (!pick || e.last_progress < oldest) {
        pick = p;
        oldest = e.last_progress;
      }
    }
    if (pick && ctx.piece_lock_free(*pick)) return stolen(s.take_over(*pick, b.inflight_pieces.at(*pick)));
  }

  // 5. The stream windows.
  auto queues = stream_priority_windows(ctx.streams, ctx.lengths, *ctx.rng);
  while (auto p = next_piece_from_range_queue(queues)) {
    if (b.has(*p) || b.inflight(*p) || b.verifying(*p) || !s.acceptable(*p)) continue;
    reserve_piece_for_peer(b, *p, peer, ctx.now);
    rt::log::trace(kLog, "reserved piece {}", *p);
    return s.answer(ReservationKind::Own, *p);
  }

  // 6. The selected files in priority order.
  const std::uint32_t last = ctx.lengths.last_piece_id().get();
  auto next = iter_needed_pieces(b.chunk_tracker, ctx.file_order, ctx.files, [&](std::uint32_t p) {
    return p <= last && !b.verifying(p) && s.acceptable(p);
  }, view.bitfield);
  if (next) {
    reserve_piece_for_peer(b, *next, peer, ctx.now);
    rt::log::trace(kLog, "reserved piece {}", *next);
    return s.answer(ReservationKind::Own, *next);
  }

  // 7. Anything held 2.5 times this peer's average.
  if (auto v = pick_steal_candidate(ctx, peer, view, 2.5, 0s)) return stolen(*v);

  // A piece of this peer whose requests were all given up (reaped as stale, their late answers
  // dropped) would otherwise stay reserved to it, unfinished, with nobody asking for it.
  for (const auto& [p, e] : b.inflight_pieces) {
    if (e.owner != peer || b.verifying(p) || b.has(p) || !s.acceptable(p) || view.inflight->requests_piece(p)) continue;
    rt::log::trace(kLog, "requesting own piece {} again", p);
    return s.answer(ReservationKind::Own, p);
  }

  // 8. Endgame: help with the piece held longest.
  std::optional<std::uint32_t> help;
  rt::Duration longest{};
  for (const auto& [p, e] : b.inflight_pieces) {
    if (!s.is_other(e) || b.verifying(p) || b.has(p) || !s.acceptable(p) || view.inflight->requests_piece(p)) continue;
    if (!help || s.held(e) >= longest) {
      help = p;
      longest = s.held(e);
    }
  }
  if (help) {
    rt::log::trace(kLog, "endgame help piece {}", *help);
    return s.answer(ReservationKind::Help, *help);
  }
  return {};
}

}  // namespace libpeerweave
