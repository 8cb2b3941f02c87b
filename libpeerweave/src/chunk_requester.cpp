/*
 * Turns free room in one peer's request window into chunk requests on that peer's writer. The loop
 * waits for a slot, takes work from a scheduler, leaves out chunks already held, notes the rest in
 * the peer's in-flight set and only then hands the messages over. Answers feed the window update,
 * which resizes the window under `window_lock` and wakes the slot wait. The reaper works the other
 * way: it drops overdue in-flight entries, gives their chunks back and may shrink the window.
 * Waits that depend on a condition arm their notification before testing it, so a change in
 * between still wakes them.
 */
#include "chunk_requester.hpp"

#include <algorithm>
#include <span>

#include "libpeerweave-peer-protocol/limits.hpp"
#include "rt/log.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kChunkRequesterLog = "libpeerweave::torrent_state::live";

// How often the requester looks for requests a peer left unanswered, between its other waits.
constexpr rt::Duration kReapInterval = 2500ms;
// A peer with a few free slots gets this long for more to free up before the few are used.
constexpr rt::Duration kFewSlotsWait = 10ms;
// Choked without allowed-fast pieces: only an unchoke (which notifies) can change anything.
constexpr rt::Duration kChokedWait = 5s;
// No free slot and a small window: every answer notifies, so the timer is only a safety net.
constexpr rt::Duration kSmallWindowSlotWait = 2s;
// No free slot and a large window: poll instead, as the hysteresis notifies only in steps.
constexpr rt::Duration kLargeWindowSlotWait = 25ms;
// Waiting this long in total for a slot that never frees means requests may be lost: reap them.
constexpr rt::Duration kSlotWaitBeforeReap = 2000ms;
// After the last disconnect is queued, time for the writer to send it before the requester ends.
constexpr rt::Duration kDisconnectGrace = 100ms;
// A finished torrent checks this often whether an interested peer has become a plain seeder.
constexpr rt::Duration kFinishedRecheck = 5s;
// Nothing to request while a file stream is open: a seek may need pieces soon, so look again soon.
constexpr rt::Duration kIdleWaitStreaming = 250ms;
// Nothing to request and no stream: new pieces notify, so the timer is only a safety net.
constexpr rt::Duration kIdleWait = 5s;
// Work that sent nothing (its chunks arrived meanwhile): a short pause keeps the loop from spinning.
constexpr rt::Duration kNothingSentPause = 25ms;

// Waits for the armed notification for at most `d`; false on the time-out.
rt::Task<bool> chunk_requester_wait_for(rt::Notify::Armed armed, rt::Duration d) {
  auto waited = armed.wait();
  auto r = co_await rt::timeout(d, std::move(waited));
  co_return r.ok();
}

// Ends on whichever notification fires first, or after `d`. The caller isn't told which, so it has
// to check its condition again.
rt::Task<void> wait_either(rt::Notify::Armed a, rt::Notify::Armed b, rt::Duration d) {
  auto wa = a.wait();
  auto wb = b.wait();
  auto either = rt::select(std::move(wa), std::move(wb));
  auto r = co_await rt::timeout(d, std::move(either));
  (void)r;
}

// Reads the flag afresh, because a RequestWindow copied earlier in the round may be out of date by
// now.
bool choked_now(PeerContext& ctx) {
  std::lock_guard l(ctx.window_lock);
  return ctx.request_window.choked;
}

// What the schedulers read of the peer, from its live state and counters.
PeerView view_of(const LivePeerState& l, const PeerEntry& e, bool choked) {
  // The view points into the live state instead of copying it, so it must be built and used inside
  // the callback that holds the peer's entry. `choked` is passed in because it belongs to the
  // window, not to the live state.
  PeerView v;
  v.bitfield = &l.bitfield;
  v.allowed_fast = &l.allowed_fast;
  v.inflight = &l.inflight_requests;
  v.suggested = &l.suggested_pieces;
  v.average_piece_time =
      average_piece_time(e.counters->total_piece_download_ms.load(), e.counters->downloaded_and_checked_pieces.load());
  v.choked = choked;
  return v;
}

SchedulingContext scheduling_context(LiveTorrentState& live, DownloadBookkeeping& b, LiveLockedState& locked,
                                     const std::vector<StreamWindowView>& streams) {
  // Build this only inside a with_bookkeeping callback, which supplies both `b` and `locked`. The
  // piece-lock check captures `live` by reference and looks at the lock's state when the scheduler
  // calls it, not when the context is made.
  return SchedulingContext{b,
                           live.lengths,
                           locked.file_priority_order,
                           live.metadata->files,
                           streams,
                           live.confined_to_windows(),
                           [&live](std::uint32_t p) { return live.piece_locks.is_free(p); },
                           live.now(),
                           &thread_rng()};
}

bool send(PeerContext& ctx, WriterRequest r) { return ctx.writer.send(std::move(r)); }

}  // namespace

// The stream windows are read before the peer's entry is locked. The answer travels out through
// `out`: no entry gives PeerUnknown, an entry in another state gives PeerNotLive, and an error
// from the bookkeeping is passed on unchanged.
EngineResult<ReserveAnswer> reserve_next_piece(LiveTorrentState& live, const SocketAddr& peer, bool choked) {
  const auto streams = live.streams->windows(live.lengths.default_piece_length());
  std::optional<EngineResult<ReserveAnswer>> out;
  bool found = live.peers.with_entry(peer, [&](PeerEntry& e) {
                 auto* l = std::get_if<LivePeerState>(&e.state);
                 if (!l) {
                   out.emplace(ReserveAnswer{ReserveAnswer::Kind::PeerNotLive, {}, {}});
                   return 0;
                 }
                 const PeerView view = view_of(*l, e, choked);
                 out.emplace(live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState& locked) {
                   auto ctx = scheduling_context(live, b, locked, streams);
                   ReserveAnswer a;
                   // A victim is only reported here. The caller cancels that peer's requests once
                   // this callback has returned, so the two peers' entries are not held together.
                   a.choice = reserve_next_piece_locked(ctx, peer, view, a.victim);
                   return a;
                 }));
                 return 0;
               }).has_value();
  if (!found) return ReserveAnswer{ReserveAnswer::Kind::PeerUnknown, {}, {}};
  return std::move(*out);
}

// Takes the locks in the same order as reserve_next_piece, but an unknown peer and one that isn't
// live both come back as an empty grant, which the caller treats as having no work.
EngineResult<std::optional<CoopGrant>> acquire_cooperative_chunks(LiveTorrentState& live, const SocketAddr& peer,
                                                                  const CoopRequest& req) {
  const auto streams = live.streams->windows(live.lengths.default_piece_length());
  std::optional<EngineResult<std::optional<CoopGrant>>> out;
  live.peers.with_entry(peer, [&](PeerEntry& e) {
    auto* l = std::get_if<LivePeerState>(&e.state);
    if (!l) return 0;
    const PeerView view = view_of(*l, e, req.choked);
    out.emplace(live.with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState& locked) {
      auto ctx = scheduling_context(live, b, locked, streams);
      return acquire_cooperative_chunks_locked(ctx, live.chunk_table, view, req);
    }));
    return 0;
  });
  if (!out) return std::optional<CoopGrant>{};
  return std::move(*out);
}

// The window and the count are read one after the other, so the result is a snapshot. A window of
// 64 with 60 in flight leaves 4; if the window has shrunk to 50 meanwhile, the result is 0, as the
// unsigned subtraction would otherwise wrap.
std::uint64_t free_request_slots(PeerContext& ctx) {
  const std::uint64_t window = ctx.window().window;
  auto [live, n] = ctx.live->peers.peer_inflight_count(ctx.addr);
  if (!live) return window;
  return window > n ? window - n : 0;
}

// Picks the scheduler by piece size and turns either answer into a PieceWork. A choked peer
// without allowed-fast pieces is turned away first, so nothing gets reserved that it could not be
// asked for.
EngineResult<std::optional<PieceWork>> acquire_next_piece(PeerContext& ctx) {
  auto& live = *ctx.live;
  const RequestWindow w = ctx.window();
  if (w.choked && !live.peers.peer_has_allowed_fast(ctx.addr)) {
    rt::log::debug(kChunkRequesterLog, "we are choked, can't acquire piece");
    return std::optional<PieceWork>{};
  }
  if (live.lengths.default_chunks_per_piece() <= 15) {
    auto r = reserve_next_piece(live, ctx.addr, w.choked);
    if (!r) return unexpected(std::move(r).error());
    // An unknown peer, one that isn't live and an empty choice all look like no work to the
    // caller. Only an error from the bookkeeping is passed up and ends the loop.
    if (r->kind != ReserveAnswer::Kind::Choice || r->choice.kind == ReservationKind::Nothing)
      return std::optional<PieceWork>{};
    // The piece was taken over from another peer. The steal is counted for both sides and in
    // total, then the victim's requests for the piece are cancelled so that both peers don't go on
    // fetching it.
    if (r->victim) {
      live.peers.count_piece_stolen(ctx.addr);
      live.peers.count_piece_stolen_from(r->victim->addr);
      live.peers.count_steal();
      live.steals.fetch_add(1);
      live.peers.cancel_piece_requests(r->victim->addr, r->victim->piece, live.lengths);
    }
    PieceWork work;
    work.kind = r->choice.kind == ReservationKind::Help ? PieceWork::Kind::Help : PieceWork::Kind::Own;
    work.piece = r->choice.piece;
    work.written = std::move(r->choice.written);
    // Read after the reservation, so chunks that reached the buffer up to this point are known and
    // work_chunks can leave them out.
    work.buffered = live.piece_buffer.get(PieceIndex(work.piece));
    return std::optional(std::move(work));
  }

  // Cooperative path.
  const auto [is_live, queued] = live.peers.peer_inflight_count(ctx.addr);
  const rt::Instant now = live.now();
  const double best = live.chunk_table.best_fresh_peer_rate(now);
  const auto streams = live.streams->windows(live.lengths.default_piece_length());
  CoopRequest req;
  auto& rng = thread_rng();
  std::uint64_t window_pieces = 0;
  // Empty windows are left out of both lists. The sum counts overlapping streams twice: windows 10
  // to 20 and 15 to 25 add up to 20 pieces although they span 15.
  for (const auto& s : streams) {
    if (s.window.empty()) continue;
    window_pieces += s.window.end - s.window.start;
    (s.low_priority ? req.low_windows : req.windows).push_back(s.window);
  }
  // The order is drawn anew for each call, so that with several streams no single one comes first
  // for every peer. Low-priority windows are shuffled apart and never mix with the others.
  if (req.windows.size() > 1) std::shuffle(req.windows.begin(), req.windows.end(), rng);
  if (req.low_windows.size() > 1) std::shuffle(req.low_windows.begin(), req.low_windows.end(), rng);
  CoopBudgetInput in;
  in.throughput = w.throughput;
  in.unchoking_peers = live.counters.unchoking_peers.load();
  in.best_rate = best;
  in.free_slots = free_request_slots(ctx);
  in.inflight = queued;
  in.live = is_live;
  in.piece_length = live.lengths.default_piece_length();
  in.window_pieces = window_pieces;
  // The budget weighs this peer's rate against the best fresh one, its free slots and what it
  // already has queued. No budget means the peer should not take chunks now, and the chunk table
  // isn't asked.
  auto budget = coop_budget(in);
  if (!budget) return std::optional<PieceWork>{};
  req.peer = ctx.addr;
  req.choked = w.choked;
  req.peer_rate = w.throughput;
  // Milliseconds become seconds, held between 0.01 and 4. A round trip of 250 ms gives 0.25, one
  // of 5 ms is raised to 0.01 and one of 10000 ms is cut to 4.
  req.peer_rtt = std::clamp(w.min_rtt_ms / 1000, 0.01, 4.0);
  req.best_rate = best;
  req.queued = static_cast<std::uint32_t>(queued);
  req.chunk_budget = budget->chunk_budget;
  req.urgent_chunk_budget = budget->urgent_chunk_budget;
  req.slow = budget->slow;
  req.lookahead = budget->lookahead;
  req.max_coop_pieces = budget->max_coop_pieces;
  req.urgent = stream_urgent_window_pieces(streams, live.lengths);
  req.piece_length = live.lengths.default_piece_length();
  auto grant = acquire_cooperative_chunks(live, ctx.addr, req);
  if (!grant) return unexpected(std::move(grant).error());
  if (!*grant) return std::optional<PieceWork>{};
  PieceWork work;
  work.kind = PieceWork::Kind::Batch;
  work.piece = (*grant)->piece;
  work.chunks = std::move((*grant)->chunks);
  work.written = std::move((*grant)->written);
  work.buffered = live.piece_buffer.get(PieceIndex(work.piece));
  return std::optional(std::move(work));
}

// For a piece of 4 chunks with chunk 1 buffered, Own gives 0, 2, 3 and Help gives 3, 2, 0, while
// Batch keeps the scheduler's order. A missing set skips nothing, and the result is empty when
// every chunk is already held.
std::vector<std::uint32_t> work_chunks(const PieceWork& w, std::uint32_t chunks_in_piece) {
  std::vector<std::uint32_t> all;
  if (w.kind == PieceWork::Kind::Batch) {
    all = w.chunks;
  } else {
    all.resize(chunks_in_piece);
    for (std::uint32_t i = 0; i < chunks_in_piece; ++i) all[i] = i;
    // Two peers on one piece work towards each other.
    if (w.kind == PieceWork::Kind::Help) std::reverse(all.begin(), all.end());
  }
  std::vector<std::uint32_t> out;
  out.reserve(all.size());
  for (std::uint32_t c : all) {
    const bool skip = (w.buffered && w.buffered->contains(c)) || (w.written && w.written->contains(c));
    if (!skip) out.push_back(c);
  }
  return out;
}

// Works in a fixed order: drop the entries under the peer's lock, return the chunks to the table,
// adjust the window, then wake the other requesters. A choked peer is left alone, since it isn't
// expected to answer while it chokes us.
void reap_stale_requests(PeerContext& ctx) {
  auto& live = *ctx.live;
  const RequestWindow w = ctx.window();
  if (w.choked) return;
  const auto [is_live, n] = live.peers.peer_inflight_count(ctx.addr);
  if (!is_live || n == 0) return;
  const std::uint64_t now_ms = ctx.ms_since_start();
  const std::uint64_t last = ctx.last_chunk_ms.load();
  // A stamp of 0 means no chunk has arrived yet, so idle time counts from the start: at 9000 ms
  // that is 9000, while a last chunk at 8000 gives 1000. A stamp newer than `now_ms`, stored by an
  // answer in between, gives 0.
  const std::uint64_t idle = last ? (now_ms > last ? now_ms - last : 0) : now_ms;
  const rt::Duration timeout = seconds_f(reap_timeout_secs(n, w.throughput, idle, w.min_rtt_ms));
  const rt::Instant now = live.now();
  std::vector<ChunkKey> removed;
  live.peers.with_live(ctx.addr, [&](LivePeerState& l, PeerEntry&) {
    // The predicate also collects what it removes, because the cancels below and the chunk table
    // afterwards both need the keys.
    l.inflight_requests.remove_if([&](const ChunkKey& k, rt::Instant sent) {
      if (now - sent < timeout) return false;
      removed.push_back(k);
      return true;
    });
    for (const auto& k : removed) {
      if (auto c = live.lengths.chunk_info(PieceIndex(k.piece), k.chunk))
        l.tx.send(WriterRequest::message(PeerMessage{msg::Cancel{Request{k.piece, c->offset, c->size}}}));
      // An answer may already be on its way when the cancel goes out, so each reaped request
      // allows for one late chunk. The count stops at its maximum, as wrapping to 0 would lose the
      // whole allowance.
      if (l.late_cancelled_request_tolerance < 0xffffffffu) ++l.late_cancelled_request_tolerance;
    }
    // Slots are free at once, so waiters are woken here directly and the stepped threshold is
    // switched off until the next wait sets it again.
    if (!removed.empty()) {
      l.notify_at_inflight = kNotifyNever;
      l.request_slots_changed->notify_waiters();
    }
    return 0;
  });
  if (removed.empty()) return;
  rt::log::debug(kChunkRequesterLog, "reaped stale unanswered chunk requests peer={} count={} idle={}", ctx.addr, removed.size(),
                 idle >= kIdlePeerMs);
  // The chunks go back before new_pieces_notify fires below. In the other order, a woken requester
  // could still find them assigned and go back to sleep.
  for (const auto& k : removed) live.chunk_table.unassign_chunk(PieceIndex(k.piece), k.chunk, ctx.addr);
  // `n` is the count before the reap. With 40 in flight and 5 reaped from a peer that still
  // answers, the window stays; with 16 reaped, or with an idle peer, it shrinks. Fewer than 32 in
  // flight never shrink it.
  if (n >= 32 && (idle >= kIdlePeerMs || removed.size() >= 16)) {
    std::lock_guard l(ctx.window_lock);
    window_after_reap(ctx.request_window);
  }
  live.new_pieces_notify.notify_waiters();
}

// Called for each answered request, but most calls only add to the running byte count. When a
// sample is due, one caller takes the whole interval and applies it to the window.
void update_request_window(PeerContext& ctx, std::uint64_t bytes, rt::Duration rtt) {
  auto& live = *ctx.live;
  ctx.interval_bytes.fetch_add(bytes);
  const std::uint64_t now = ctx.ms_since_start();
  // At least 1, because 0 stands for "not set yet" in these stamps and an answer within the first
  // millisecond would look like none.
  const std::uint64_t stamp = std::max<std::uint64_t>(now, 1);
  ctx.last_chunk_ms.store(stamp);
  const double rtt_ms = clamp_rtt_ms(std::chrono::duration<double, std::milli>(rtt).count());

  std::uint64_t last = ctx.last_window_update_ms.load();
  // The first answer only seeds the round-trip values and the clocks. Its bytes stay in
  // `interval_bytes` and count towards the first real sample.
  if (last == 0) {
    {
      std::lock_guard l(ctx.window_lock);
      ctx.request_window.srtt_ms = rtt_ms;
      ctx.request_window.min_rtt_ms = rtt_ms;
    }
    // A failed exchange overwrites `zero` with the stored value, hence the reset before its second
    // use. If two first answers race, the stamps stored first remain.
    std::uint64_t zero = 0;
    ctx.first_sample_ms.compare_exchange_strong(zero, stamp);
    zero = 0;
    ctx.last_window_update_ms.compare_exchange_strong(zero, stamp);
    return;
  }
  const std::uint64_t first = ctx.first_sample_ms.load();
  const std::uint64_t since = now > first ? now - first : 0;
  const std::uint64_t gap = now > last ? now - last : 0;
  if (!window_update_due(since, gap, ctx.interval_bytes.load())) return;
  // Of several callers that read the same `last`, one wins and goes on. The others lose nothing,
  // as their bytes are already in the shared count.
  if (!ctx.last_window_update_ms.compare_exchange_strong(last, now)) return;

  // Reading and clearing in one step keeps bytes added by another answer at this moment for the
  // next interval.
  const std::uint64_t got = ctx.interval_bytes.exchange(0);
  const rt::Instant at = live.now();
  WindowSample s;
  // 500000 bytes over a gap of 250 ms give 2000000 bytes per second. A gap of 0 gives a rate of 0
  // instead of a division by zero.
  s.rate = gap > 0 ? static_cast<double>(got) / (static_cast<double>(gap) / 1000.0) : 0;
  s.rtt_ms = rtt_ms;
  s.since_ms = since;
  s.best_rate = live.chunk_table.best_fresh_peer_rate(at);
  s.unchoking_peers = live.counters.unchoking_peers.load();
  s.limit = request_limit(live.max_requests_per_peer());
  WindowChange change;
  double throughput = 0;
  double min_rtt = 0;
  {
    // The results are copied out so that the chunk table and the notifications are reached without
    // holding `window_lock`.
    std::lock_guard l(ctx.window_lock);
    change = apply_window_sample(ctx.request_window, s);
    throughput = ctx.request_window.throughput;
    min_rtt = ctx.request_window.min_rtt_ms;
  }
  if (throughput > 0) live.chunk_table.set_peer_rate(ctx.addr, PeerRate{throughput, std::clamp(min_rtt / 1000, 0.01, 4.0), at});
  // A larger window frees slots without the in-flight count dropping to the threshold, so whoever
  // waits for a slot has to be woken from here.
  if (change.grew) {
    if (auto n = live.peers.request_slots_notification(ctx.addr)) n->notify_waiters();
  }
  if (change.first_estimate) live.new_pieces_notify.notify_waiters();
}

// Loops until enough slots are free or the peer is gone. Each round reads the window again, since
// an answer or a reap may have resized it during the wait.
rt::Task<void> wait_for_request_slot(PeerContext& ctx) {
  auto& live = *ctx.live;
  rt::Duration waited{};
  for (;;) {
    const RequestWindow w = ctx.window();
    const std::uint64_t c = slot_hysteresis(w.window);
    // The in-flight count at which a full step of `c` slots is free. If `c` is 8 for a window of
    // 64, that is 56.
    const std::uint64_t threshold = w.window > c ? w.window - c : 0;
    auto notify = live.peers.request_slots_notification(ctx.addr);
    if (!notify) co_return;
    auto armed = notify->arm();
    enum class Wait { Done, Few, Blocked, None } next = Wait::Done;
    bool present = live.peers
                       .with_live(ctx.addr,
                                  [&](LivePeerState& l, PeerEntry&) {
                                    // Choked alone doesn't block: while there are allowed-fast
                                    // pieces, the window still counts.
                                    const bool blocked = w.choked && l.allowed_fast.empty();
                                    const std::uint64_t n = l.inflight_requests.size();
                                    const std::uint64_t free = blocked ? 0 : (w.window > n ? w.window - n : 0);
                                    // Below 16 in flight a single free slot is enough, which keeps
                                    // a short queue filled. Above that a full step is needed: with
                                    // a window of 64 and `c` at 8, 56 in flight pass, while 60
                                    // leave only 4 free and take the Few branch.
                                    const std::uint64_t needed = n < 16 ? 1 : c;
                                    if (free >= needed) {
                                      l.notify_at_inflight = kNotifyNever;
                                      next = Wait::Done;
                                    } else {
                                      // Stored in the same locked callback that counted the
                                      // requests, so the count can't move between the check and
                                      // the threshold.
                                      l.notify_at_inflight = threshold;
                                      next = free > 0 ? Wait::Few : blocked ? Wait::Blocked : Wait::None;
                                    }
                                    return 0;
                                  })
                       .has_value();
    if (!present || next == Wait::Done) co_return;
    if (next == Wait::Few) {
      const bool woken = co_await chunk_requester_wait_for(armed, kFewSlotsWait);
      // Nothing more was freed in time, so the few slots are used as they are. The threshold is
      // reset because nobody waits for it any longer.
      if (!woken) {
        live.peers.reset_notify_threshold(ctx.addr);
        co_return;
      }
    } else if (next == Wait::Blocked) {
      co_await chunk_requester_wait_for(armed, kChokedWait);
      // Time spent choked doesn't count towards reaping.
      waited = {};
    } else {
      // A small window reaches the 2000 ms reap limit with a single time-out, a large one after 80
      // time-outs of 25 ms in a row. Any wake in between starts the count again.
      const rt::Duration d = c == 1 ? kSmallWindowSlotWait : kLargeWindowSlotWait;
      const bool woken = co_await chunk_requester_wait_for(armed, d);
      if (woken) {
        waited = {};
      } else {
        waited += d;
        if (waited >= kSlotWaitBeforeReap) {
          waited = {};
          reap_stale_requests(ctx);
        }
      }
    }
  }
}

namespace {

// Hands the requests chosen so far to the writer as one batch; false when the writer is gone.
bool flush(PeerContext& ctx, std::vector<Request>& pending) {
  if (pending.empty()) return true;
  std::vector<Request> batch;
  // The swap leaves `pending` empty, so the caller can go on filling it.
  batch.swap(pending);
  return send(ctx, WriterRequest{WriterRequest::RequestBatch{std::move(batch)}});
}

// Notes `chunks` of the piece as in flight and adds their requests to `pending` (those already in
// flight are left out); false when the peer is not live any more.
bool queue_requests(PeerContext& ctx, std::uint32_t piece, std::span<const std::uint32_t> chunks,
                    std::vector<Request>& pending) {
  auto& live = *ctx.live;
  const rt::Instant now = live.now();
  return live.peers
      .with_live(ctx.addr,
                 [&](LivePeerState& l, PeerEntry&) {
                   for (std::uint32_t c : chunks) {
                     // The entry is made before the request is sent, so the request counts against
                     // the window, and is known, before an answer can arrive.
                     if (!l.inflight_requests.insert(ChunkKey{piece, c}, now)) continue;
                     auto info = live.lengths.chunk_info(PieceIndex(piece), c);
                     pending.push_back(Request{piece, info->offset, info->size});
                   }
                   return 0;
                 })
      .has_value();
}

// Sends the work's chunks; returns whether something was sent, or none when the requester must
// end (the peer left or its writer is gone). Without a rate limit, the requests of the last step
// stay in `pending` for the caller to send, with those of more pieces if it finds any.
rt::Task<std::optional<bool>> send_work(PeerContext& ctx, const PieceWork& work, std::vector<Request>& pending) {
  auto& live = *ctx.live;
  const PieceIndex piece(work.piece);
  const auto chunks_in_piece = live.lengths.chunks_per_piece(piece);
  if (work.kind == PieceWork::Kind::Batch) {
    // Chunks skipped as held or written are reported as received: that frees their assignment.
    for (std::uint32_t c : work.chunks) {
      // Must stay the same test as in work_chunks. A chunk left out there but not reported here
      // would stay assigned to this peer.
      const bool skip = (work.buffered && work.buffered->contains(c)) || (work.written && work.written->contains(c));
      if (skip) live.chunk_table.mark_chunk(piece, c);
    }
  }
  const auto chunks = work_chunks(work, chunks_in_piece);
  // A rate of 0 means no limit. The session's limit counts only while the session is alive.
  const bool limited =
      live.limits->download.rate() != 0 || (live.session.rate_limits->download.rate() != 0 && live.session.session_alive());
  bool sent = false;
  if (!limited) {
    std::size_t at = 0;
    while (at < chunks.size()) {
      // What is chosen goes out before any wait.
      if (!flush(ctx, pending)) co_return std::nullopt;
      co_await wait_for_request_slot(ctx);
      // Takes as many chunks as there are free slots: 10 chunks with 4 free go out as 4, then the
      // rest after further waits. The minimum of 1 keeps the loop moving if the window shrank
      // after the wait.
      const std::size_t k = std::max<std::uint64_t>(free_request_slots(ctx), 1);
      const std::size_t end = std::min(chunks.size(), at + k);
      const std::size_t before = pending.size();
      if (!queue_requests(ctx, work.piece, std::span(chunks).subspan(at, end - at), pending)) co_return std::nullopt;
      at = end;
      if (pending.size() > before) sent = true;
    }
    co_return sent;
  }
  // Under a limit each chunk is paid for and sent by itself. The slot wait comes before the
  // limiters, so allowance isn't drawn while the peer can't take a request.
  for (std::uint32_t c : chunks) {
    auto info = live.lengths.chunk_info(piece, c);
    co_await wait_for_request_slot(ctx);
    auto torrent_wait = limits_wait_n(live.limits->download, info->size);
    auto waited = co_await std::move(torrent_wait);
    if (!waited) co_return std::nullopt;
    if (live.session.session_alive()) {
      auto session_wait = limits_wait_n(live.session.rate_limits->download, info->size);
      auto w2 = co_await std::move(session_wait);
      if (!w2) co_return std::nullopt;
    }
    // The limiters may have held this chunk for long, so the slot is checked again. `now` is read
    // afterwards, which keeps that delay out of the request's age when stale ones are reaped.
    co_await wait_for_request_slot(ctx);
    const rt::Instant now = live.now();
    auto inserted = live.peers.with_live(
        ctx.addr, [&](LivePeerState& l, PeerEntry&) { return l.inflight_requests.insert(ChunkKey{work.piece, c}, now); });
    if (!inserted) co_return std::nullopt;
    const Request r{work.piece, info->offset, info->size};
    // The outer optional says whether the peer is still live, the inner value whether the chunk is
    // new. One already in flight is skipped without a second request.
    if (!*inserted) {
      rt::log::debug(kChunkRequesterLog, "we already requested {} previously", r.record_form());
      continue;
    }
    if (!send(ctx, WriterRequest::message(PeerMessage{msg::RequestMsg{r}}))) co_return std::nullopt;
    sent = true;
  }
  co_return sent;
}

}  // namespace

// Holds the handle for its whole run, so `ctx` stays valid across every wait.
rt::Task<EngineResult<Ok>> chunk_request_loop(PeerContextHandle handle) {
  PeerContext& ctx = *handle;
  auto& live = *ctx.live;
  for (;;) {
    // Nothing is requested until the peer has spoken or its bitfield is known, as the schedulers
    // choose from what it has.
    auto armed = ctx.availability_notify.arm();
    if (ctx.peer_spoke.load() || live.peers.peer_has_bitfield(ctx.addr)) break;
    auto waited = armed.wait();
    co_await std::move(waited);
  }
  bool interested = false;
  rt::Instant reap_timer = live.now();
  for (;;) {
    // Checked only at the top of a round, so a reap can come later than the interval when the
    // round before sat in a longer wait.
    if (live.now() - reap_timer >= kReapInterval) {
      reap_timer = live.now();
      reap_stale_requests(ctx);
    }
    if (!live.is_torrent_finished()) {
      // `interested` remembers what the peer was last told, so a message goes out only on a
      // change.
      if (!interested) {
        if (!send(ctx, WriterRequest::message(PeerMessage{msg::Interested{}})))
          co_return unexpected(EngineError(EngineError::Kind::PeerTaskDead));
        interested = true;
      }
    } else {
      if (interested) {
        if (!send(ctx, WriterRequest::message(PeerMessage{msg::NotInterested{}})))
          co_return unexpected(EngineError(EngineError::Kind::PeerTaskDead));
        interested = false;
      }
      if (live.peers.peer_is_uninterested_seed(ctx.addr, live.lengths.total_pieces())) {
        rt::log::debug(kChunkRequesterLog, "nothing left to do, neither of us is interested, disconnecting peer");
        // Not needed before the disconnect, as the finished torrent's own sweep of its seeders
        // does: the connection ends on it with an error, which must not count as the peer's.
        live.peers.with_entry(ctx.addr, [&](PeerEntry& e) {
          if (std::holds_alternative<LivePeerState>(e.state)) live.peers.transition(e, PeerNotNeeded{});
          return 0;
        });
        if (!send(ctx, WriterRequest{WriterRequest::Disconnect{}}))
          co_return unexpected(EngineError(EngineError::Kind::PeerTaskDead));
        co_await rt::sleep(kDisconnectGrace);
        co_return Ok{};
      }
      // The loop stays alive instead of ending, so if the torrent becomes unfinished again, the
      // next round declares interest and requests resume.
      co_await rt::sleep(kFinishedRecheck);
      continue;
    }

    co_await wait_for_request_slot(ctx);
    // Armed before the schedulers are asked: a piece given back between an empty answer and the
    // wait below still ends that wait.
    auto armed = live.new_pieces_notify.arm();
    auto work = acquire_next_piece(ctx);
    if (!work) co_return unexpected(std::move(work).error());
    if (!*work) {
      rt::log::debug(kChunkRequesterLog, "no pieces to request");
      if (choked_now(ctx)) {
        auto slots = live.peers.request_slots_notification(ctx.addr);
        if (slots) {
          auto armed_slots = slots->arm();
          // Asked a second time after arming. An unchoke between the first check and the arming
          // would have notified nobody here, and the loop would sleep although it could request.
          if (choked_now(ctx)) co_await wait_either(armed, armed_slots, kChokedWait);
        } else {
          co_await chunk_requester_wait_for(armed, kChokedWait);
        }
      } else {
        const rt::Duration d = live.streams->empty() ? kIdleWait : kIdleWaitStreaming;
        const bool woken = co_await chunk_requester_wait_for(armed, d);
        if (woken) rt::log::debug(kChunkRequesterLog, "woken up, new pieces might be available");
        else rt::log::debug(kChunkRequesterLog, "woken up by sleep timer");
      }
      continue;
    }
    std::vector<Request> pending;
    auto sent = co_await send_work(ctx, **work, pending);
    if (!sent) co_return Ok{};
    // Whole pieces while the slots hold them: small pieces then leave as one batch, one wake of
    // the writer and one socket write, instead of one each. The picks are the ones the next
    // rounds of this loop would make.
    if (*sent && (*work)->kind != PieceWork::Kind::Batch && !pending.empty()) {
      // With 4 chunks per piece and 10 free slots, two more pieces fit, leaving 6 and then 2, and
      // the loop stops. Under a rate limit `pending` is empty, so this path can't get around the
      // limiters.
      const std::uint32_t per_piece = live.lengths.default_chunks_per_piece();
      while (free_request_slots(ctx) >= per_piece) {
        // If this fails, the pending requests are still flushed before the error is returned,
        // because their chunks are already noted as in flight.
        auto more = acquire_next_piece(ctx);
        if (!more) {
          (void)flush(ctx, pending);
          co_return unexpected(std::move(more).error());
        }
        if (!*more) break;
        const auto chunks = work_chunks(**more, live.lengths.chunks_per_piece(PieceIndex((*more)->piece)));
        if (!queue_requests(ctx, (*more)->piece, chunks, pending)) co_return Ok{};
      }
    }
    if (!flush(ctx, pending)) co_return Ok{};
    if (!*sent && (*work)->kind != PieceWork::Kind::Own) {
      auto again = live.new_pieces_notify.arm();
      co_await chunk_requester_wait_for(again, kNothingSentPause);
    }
  }
}

}  // namespace libpeerweave
