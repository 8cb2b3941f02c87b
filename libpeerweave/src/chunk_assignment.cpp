/*
 * Hands out chunks of a piece in two passes: first the free ones, round-robin from a cursor, then,
 * if the mode allows, chunks that another peer holds and that the asking peer should take over.
 * The second pass weighs the holder's expected finish, from its rate record or the slot's
 * deadline, against the asker's own estimate. Entries are created on the first assignment, updated
 * as chunks arrive or requests fail, and erased when the piece is taken, forgotten or stripped of
 * its assignees. A piece's state is read and changed under its shard's mutex.
 */
#include "chunk_assignment.hpp"

#include <algorithm>
#include <cmath>

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;

constexpr double kChunkAssignmentChunk = 16384;
constexpr double kMinRate = 32768;       // slower peers are planned at this rate
constexpr double kUnknownRate = 1e6;     // a peer without a measurement is planned at 1 MB/s
constexpr double kMaxDeadline = 60;      // seconds
constexpr auto kFresh = 2s;

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

rt::Instant deadline_for(const AssignContext& ctx, std::uint32_t position) {
  const double eff = ctx.peer_rate > 0 ? std::max(ctx.peer_rate, kMinRate) : kUnknownRate;
  const double rtt = clampd(ctx.peer_rtt, 0.01, 4.0);
  return ctx.now + seconds_f(std::min(position * kChunkAssignmentChunk / eff + rtt, kMaxDeadline));
}

ChunkAssignment assignment_for(const AssignContext& ctx, std::uint32_t piece, std::uint32_t position,
                               std::uint8_t reissues) {
  ChunkAssignment a;
  a.requested_at = ctx.now;
  a.deadline = deadline_for(ctx, position);
  a.piece = piece;
  a.assignee = ctx.peer;
  a.assignee_rate = ctx.peer_rate > 0 ? static_cast<float>(ctx.peer_rate) : 0.0f;
  a.queue_position = static_cast<std::uint16_t>(std::min<std::uint32_t>(position, 65535));
  a.reissues = reissues;
  return a;
}

bool peer_requests(const AssignContext& ctx, std::uint32_t piece, std::uint32_t chunk) {
  return ctx.inflight && ctx.inflight->contains(ChunkKey{piece, chunk});
}

void add_reissue_peer(CoopPiece& cp, const SocketAddr& a) {
  // Once the list is full, further peers are silently left out.
  if (cp.reissue_peers.size() >= ChunkAssignmentTable::kMaxReissuePeers) return;
  if (std::find(cp.reissue_peers.begin(), cp.reissue_peers.end(), a) == cp.reissue_peers.end())
    cp.reissue_peers.push_back(a);
}

}  // namespace

rt::Duration seconds_f(double s) {
  // Written as a negation so that NaN also gives zero. The cap below comes before the cast, so an
  // infinite value becomes one day.
  if (!(s > 0)) return rt::Duration::zero();
  s = std::min(s, 86400.0);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(s));
}

double to_seconds(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// Decides whether the asking peer may take over a chunk that another peer holds. e1 and e2 are the
// early and late estimates of the holder's finish, and q_rate is its rate, 0 when unknown.
bool ChunkAssignmentTable::reissue_due(const CoopPiece& cp, const ChunkAssignment& slot, const AssignContext& ctx,
                                       AssignMode mode, std::uint32_t handed_out) const {
  const rt::Instant now = ctx.now;
  const rt::Duration age = now > slot.requested_at ? now - slot.requested_at : rt::Duration::zero();

  // The holder's expected finish.
  rt::Instant e1;
  rt::Instant e2;
  double q_rate = 0;
  if (auto rec = board_.get(slot.assignee)) {
    if (now - rec->at < kFresh) {
      // Counted from the request time: queue position 5 at 163840 bytes per second and 0.15 s rtt
      // gives 0.5 + 0.15 = 0.65 s.
      const double secs = std::min(kMaxDeadline, rec->rtt + std::max<std::uint32_t>(slot.queue_position, 1) * kChunkAssignmentChunk /
                                                               std::max(rec->rate, kMinRate));
      const rt::Instant eta = slot.requested_at + seconds_f(secs);
      e1 = std::min(eta, slot.deadline);
      e2 = std::max(eta, slot.deadline);
      q_rate = rec->rate;
    } else {
      // A stale record says nothing about the holder's progress, so the chunk counts as due since
      // it was requested, and possibly 10 s away.
      e1 = slot.requested_at;
      e2 = now + 10s;
      q_rate = 0;
    }
  } else {
    e1 = e2 = slot.deadline;
    q_rate = slot.assignee_rate;
  }

  // The asker's finish if this chunk joins its queue behind the requests in flight and those
  // handed out in this call.
  const rt::Instant mine = deadline_for(ctx, ctx.queued + 1 + handed_out);
  const double my_remaining = to_seconds(mine - now);
  const double q_remaining = e2 > now ? to_seconds(e2 - now) : 0.0;
  const double rtt = clampd(ctx.peer_rtt, 0.01, 4.0);
  // Grace periods scaled by the asker's rtt within bounds. At 0.15 s they are a = 0.25, b = 2.5, c
  // = 0.35 and d = 1.0 s.
  const rt::Duration a = seconds_f(clampd(1.5 * rtt, 0.25, 0.65));
  const rt::Duration b = seconds_f(clampd(5 * rtt, 2.5, 6.0));
  const rt::Duration c = seconds_f(clampd(2 * rtt, 0.35, 0.7));
  const rt::Duration d = seconds_f(clampd(3.5 * rtt, 1.0, 2.2));
  const double rate = ctx.peer_rate;

  switch (mode) {
    case AssignMode::FreeOnly: return false;
    case AssignMode::Overdue:
      return (age >= b && now >= e1 + b) ||
             (slot.reissues <= 1 && age >= 5s && rate >= std::max(2 * q_rate, 200000.0));
    case AssignMode::Endgame:
      // A chunk already moved twice stays put here, which limits duplicate requests in the
      // endgame.
      return slot.reissues <= 1 && (now >= e1 || (rate > 0 && mine + 80ms < e2) || age >= 300ms);
    case AssignMode::Urgent: break;
  }

  const std::uint32_t missing = cp.chunk_count - cp.received_count;
  // The bar follows the best known rate within limits: a best rate of 500000 asks for 200000 here
  // and 225000 for `strong`.
  const bool fast = rate >= clampd(0.4 * ctx.best_rate, 120000, 300000);
  const bool tail17 = fast && missing < 17;
  const bool tail5 = fast && missing < 5;
  const bool strong = rate >= clampd(0.45 * ctx.best_rate, 120000, 350000);

  rt::Instant e1p = e1;
  // Against a clearly slower or unmeasured holder, the chunk falls due no later than d after its
  // request, even if its estimate is later.
  if (rate >= 100000 && (q_rate <= 0 || rate >= 1.35 * q_rate)) e1p = std::min(e1, slot.requested_at + d);
  const bool past_due = now >= e1p;
  const bool aged_a = age >= a;
  const bool overdue = aged_a && now >= e1p + a;
  if (slot.reissues >= 2) return overdue;

  bool r = overdue;
  if (q_rate > 0 && rate >= 120000 && (slot.reissues != 1 || aged_a)) {
    const bool f = rate >= 1.5 * q_rate;
    // Before the due time, a takeover must save real time: with 0.2 s for the asker the threshold
    // is 0.41 s, so a holder needing 0.5 s loses the chunk and one needing 0.4 s keeps it.
    if (f && !past_due) r = overdue || (q_remaining > 0.3 && q_remaining > 1.35 * my_remaining + 0.14);
    else r = f || overdue;
  }
  const bool x = slot.reissues == 0 && strong && q_rate <= 0 && age >= c;
  const bool tail = slot.reissues == 0 ? tail17 : tail5;
  // Near the end of a piece being past due is enough, without the extra wait of `a` that `overdue`
  // demands.
  if (aged_a && tail) return past_due || r || x || q_remaining > 0.3;
  return r || x;
}

std::optional<std::vector<std::uint32_t>> ChunkAssignmentTable::assign_chunks(
    PieceIndex piece, std::uint32_t chunk_count, const AssignContext& ctx, std::uint32_t budget, AssignMode mode,
    const std::function<std::optional<PieceChunkSet>()>& written) {
  std::vector<std::uint32_t> out;
  if (budget == 0 || chunk_count == 0) return std::nullopt;
  auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end()) {
    CoopPiece cp;
    cp.chunk_count = chunk_count;
    cp.slots.resize(chunk_count);
    cp.received = PieceChunkSet(chunk_count);
    // Called under the shard's mutex and just for a new entry, so it must not call back into the
    // table for a piece of the same shard. Without a result the piece starts with nothing
    // received.
    if (auto w = written()) {
      for (std::uint32_t i = 0; i < chunk_count; ++i)
        if (w->contains(i)) cp.received.insert(i);
    }
    cp.received_count = cp.received.count();
    it = s.map.emplace(piece.get(), std::move(cp)).first;
  }
  CoopPiece& cp = it->second;
  // An existing entry keeps the count it was created with; the argument matters only on creation.
  const std::uint32_t n = cp.chunk_count;
  const std::uint32_t start = cp.cursor % n;

  std::optional<std::uint32_t> last;
  for (std::uint32_t j = 0; j < n && out.size() < budget; ++j) {
    const std::uint32_t i = (start + j) % n;
    if (cp.received.contains(i) || cp.slots[i] || peer_requests(ctx, piece.get(), i)) continue;
    cp.slots[i] = assignment_for(ctx, piece.get(), ctx.queued + 1 + static_cast<std::uint32_t>(out.size()), 0);
    out.push_back(i);
    last = i;
  }
  // The next call continues behind the last free chunk given: with 8 chunks and 6, 7 and 0 handed
  // out, it starts at 1. Re-issues leave the cursor alone.
  if (last) cp.cursor = (*last + 1) % n;

  if (mode != AssignMode::FreeOnly) {
    for (std::uint32_t j = 0; j < n && out.size() < budget; ++j) {
      const std::uint32_t i = (start + j) % n;
      if (cp.received.contains(i) || peer_requests(ctx, piece.get(), i)) continue;
      auto& slot = cp.slots[i];
      // Also skips the chunks that the first pass has just given to this peer.
      if (!slot || slot->assignee == ctx.peer) continue;
      if (!reissue_due(cp, *slot, ctx, mode, static_cast<std::uint32_t>(out.size()))) continue;
      // The old holder must be noted before the slot is overwritten; take_piece later returns both
      // peers.
      add_reissue_peer(cp, slot->assignee);
      add_reissue_peer(cp, ctx.peer);
      // Saturates because a wrap to 0 would make the chunk look never re-issued and reopen the
      // looser rules.
      const auto reissues = static_cast<std::uint8_t>(std::min<int>(slot->reissues + 1, 255));
      slot = assignment_for(ctx, piece.get(), ctx.queued + 1 + static_cast<std::uint32_t>(out.size()), reissues);
      out.push_back(i);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void ChunkAssignmentTable::mark_chunk(PieceIndex piece, std::uint32_t chunk) {
  auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end() || chunk >= it->second.chunk_count) return;
  // A chunk that arrives twice is counted once, which keeps received_count equal to the size of
  // the set.
  if (it->second.received.insert(chunk)) ++it->second.received_count;
  it->second.slots[chunk].reset();
}

void ChunkAssignmentTable::unassign_chunk(PieceIndex piece, std::uint32_t chunk, const SocketAddr& peer) {
  auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end() || chunk >= it->second.chunk_count) return;
  auto& slot = it->second.slots[chunk];
  // The chunk may have moved to another peer since the request, and that peer's slot must survive.
  if (slot && slot->assignee == peer) slot.reset();
}

std::optional<SocketAddr> ChunkAssignmentTable::other_assignee(PieceIndex piece, const SocketAddr& peer) const {
  const auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end()) return std::nullopt;
  for (const auto& slot : it->second.slots)
    if (slot && slot->assignee != peer) return slot->assignee;
  return std::nullopt;
}

void ChunkAssignmentTable::release_peer(const SocketAddr& peer) {
  board_.remove(peer);
  for (auto& s : shards_) {
    std::lock_guard l(s.m);
    for (auto& [_, cp] : s.map)
      for (auto& slot : cp.slots)
        if (slot && slot->assignee == peer) slot.reset();
  }
}

std::vector<SocketAddr> ChunkAssignmentTable::take_piece(PieceIndex piece) {
  auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end()) return {};
  // Moved out before the erase destroys the entry.
  auto peers = std::move(it->second.reissue_peers);
  s.map.erase(it);
  return peers;
}

void ChunkAssignmentTable::forget_piece(PieceIndex piece) {
  auto& s = shard(piece);
  std::lock_guard l(s.m);
  s.map.erase(piece.get());
}

std::vector<SocketAddr> ChunkAssignmentTable::remove_piece_assignees(PieceIndex piece) {
  std::vector<SocketAddr> out;
  auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end()) return out;
  for (const auto& slot : it->second.slots)
    if (slot && std::find(out.begin(), out.end(), slot->assignee) == out.end()) out.push_back(slot->assignee);
  s.map.erase(it);
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ChunkAssignmentTable::piece_progress(PieceIndex piece) const {
  const auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end()) return std::nullopt;
  return std::pair{it->second.received_count, it->second.chunk_count};
}

std::optional<CoopPiece> ChunkAssignmentTable::get(PieceIndex piece) const {
  const auto& s = shard(piece);
  std::lock_guard l(s.m);
  auto it = s.map.find(piece.get());
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

double ChunkAssignmentTable::best_fresh_peer_rate(rt::Instant now) const {
  double best = 0;
  board_.for_each([&](const SocketAddr&, const PeerRate& r) {
    if (now - r.at <= kFresh) best = std::max(best, r.rate);
  });
  return best;
}

}  // namespace libpeerweave
