/*
 * Decides what happens to a peer once its connection has ended. on_peer_died condenses the error
 * chain into flags, moves the peer's table entry to its next state while handing unfinished work
 * back, and then asks choose_reconnect_delay for a pause. A retry runs as a separate task,
 * wait_and_requeue_peer, which sleeps, waits for any alias of the address to go inactive and
 * queues the entry only if it is still dead. The order matters: the entry is settled first because
 * the delay depends on the backoff and byte count read there. The per-peer quick_reconnects
 * counter carries over between deaths and limits how often the short delays are granted.
 */
#include "peer_reconnect.hpp"

#include <algorithm>

#include "peer_handshake.hpp"
#include "libpeerweave/detail/socks5.hpp"
#include "rt/log.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPeerReconnectLog = "libpeerweave::torrent_state::live";

constexpr int kMaxErrorDepth = 8;  // errors nest a few levels; a cycle cannot form, but stay bounded

bool is_refusal(const std::error_code& code) { return code == std::errc::connection_refused; }

// Declared ahead because the two functions call each other: an engine error may wrap a value whose
// root is again an engine error.
void note_engine_error(const EngineError& e, PeerEnding& out, int depth);

// Only adds flags and never clears one, so the result gathers what every visited level says. Depth
// grows by one on each step from a value back to an engine error.
void note_error_value(const ErrorValue& v, PeerEnding& out, int depth) {
  if (depth > kMaxErrorDepth) return;
  if (const auto* e = v.root_as<EngineError>()) {
    note_engine_error(*e, out, depth + 1);
  } else if (const auto* io = v.root_as<IoError>()) {
    out.refused = out.refused || is_refusal(io->code);
  } else if (const auto* h = v.root_as<HandshakeRefusal>()) {
    // Every refusal kind other than ConnectedToSelf counts as a duplicate, which later rules out
    // the 2.5 s early retry.
    if (h->kind == HandshakeRefusal::Kind::ConnectedToSelf) out.connected_to_self = true;
    else out.duplicate = true;
  } else if (v.root_as<SocksRefusal>()) {
    // A refusal by the SOCKS proxy is treated like a refused TCP connection.
    out.refused = true;
  }
}

void note_engine_error(const EngineError& e, PeerEnding& out, int depth) {
  if (e.kind() == EngineError::Kind::Timeout) out.timeout = true;
  if (e.kind() == EngineError::Kind::ConnectingToOurselves) out.dialled_ourselves = true;
  if (e.io() && is_refusal(e.io()->code)) out.refused = true;
  // Connect carries TCP's error first; uTP's own errors name no refusal or time-out.
  if (const auto* v = e.value()) note_error_value(*v, out, depth);
}

// Address order of a twin pair: IPv4 first, then the address bytes, then the port.
bool addr_less(const SocketAddr& x, const SocketAddr& y) {
  // Gives two addresses the same order whichever of them died, so both cases build the same
  // AddrPair key and share one sighting count.
  const auto& a = x.address();
  const auto& b = y.address();
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) {
    if (a.to_v4() != b.to_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  } else {
    if (a.to_v6().to_bytes() != b.to_v6().to_bytes()) return a.to_v6().to_bytes() < b.to_v6().to_bytes();
  }
  if (x.port() != y.port()) return x.port() < y.port();
  // Link-local IPv6 addresses can match in bytes and port and differ only in scope, so the scope
  // breaks the last tie.
  if (a.is_v6()) return a.to_v6().scope_id() < b.to_v6().scope_id();
  return false;
}

// For log text only; fractions of a millisecond are cut off. 400 ms gives "400ms" and 2500 ms
// gives "2.5s".
std::string duration_text(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

// A client that reconnected at once from another address: the second sighting of the same pair
// is resolved as one client.
void reconnect_twin_rule(LiveTorrentState& live, const SocketAddr& dead) {
  auto mine = live.connection_records.get(dead);
  if (!mine) return;
  const rt::Instant now = live.now();
  std::vector<SocketAddr> candidates;
  live.connection_records.for_each([&](const SocketAddr& x, const ConnectionRecord& r) {
    // A twin must have shaken hands after the dead connection did and at most one second ago. If
    // the dead peer's handshake was at 10.0 s and it is now 50.0 s, a record from 49.5 s qualifies
    // and one from 48.0 s does not.
    if (x == dead || r.handshake_at <= mine->handshake_at || now - r.handshake_at > 1s) return;
    // Versions rule a candidate out only when both are known; a missing version is no evidence
    // either way.
    if (r.client_version && mine->client_version && *r.client_version != *mine->client_version) return;
    candidates.push_back(x);
  });
  // With two or more candidates there is no telling which one is the same client, so nothing is
  // counted.
  if (candidates.size() != 1) return;
  const SocketAddr other = candidates[0];
  AddrPair pair = addr_less(dead, other) ? AddrPair{dead, other} : AddrPair{other, dead};
  std::uint8_t before = 0;
  live.twin_sightings.with_or_insert(
      pair, [] { return std::uint8_t{0}; },
      [&](std::uint8_t& c, bool) {
        before = c;
        // Saturates at 255, since wrapping to 0 would make a well-known pair look like a first
        // sighting.
        c = static_cast<std::uint8_t>(std::min(c + 1, 255));
      });
  // The first sighting finds 0 and is only recorded; from the second on the pair is resolved.
  if (before >= 1) resolve_duplicate_client(live, dead, other);
}

}  // namespace

PeerEnding peer_ending(const EngineError& error) {
  PeerEnding out;
  note_engine_error(error, out, 0);
  return out;
}

// An empty result means the peer is to be dropped. The counter q is shared by the fast path and
// the early-retry path, so attempts spent on one also use up the other.
std::optional<rt::Duration> choose_reconnect_delay(const ReconnectInputs& in, std::atomic<std::uint32_t>& q) {
  bool fast = in.recently_kept;
  if (in.fetched_bytes != 0) {
    // A connection that delivered data and lasted over 30 s earns a fresh allowance. The reset
    // comes before the increment, so this death is already the first of the new eight.
    if (in.task_time > 30s) q.store(0);
    // Values 0 to 7 pass, so eight deaths in a row get the 400 ms delay and the ninth falls
    // through to the slower rules. A recently kept peer is fast anyway and uses up none of them.
    if (!in.recently_kept) fast = q.fetch_add(1) < 8;
  }
  if (fast) return in.alias ? rt::Duration(30s) : in.recently_kept ? rt::Duration(100ms) : rt::Duration(400ms);
  if (in.alias) return rt::Duration(30s);
  // Either shortage is enough: 200 known peers with only 10 live still count as thin.
  const bool thin = in.table_entries < 30 || in.live_peers < 15;
  const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(in.task_time).count();
  // Whole seconds are compared, so a task of 19.9 s still qualifies. Time-outs, refusals and
  // duplicates are left out and go straight to the capped backoff.
  if (thin && in.fetched_bytes == 0 && whole_secs <= 19 && !in.ending.timeout && !in.ending.refused &&
      !in.ending.duplicate) {
    // With q at 0, the first two such failures wait 2.5 s. The third reads 2 and takes the capped
    // backoff instead.
    if (q.fetch_add(1) < 2) return rt::Duration(2500ms);
  }
  // While peers are scarce no peer is dropped: an exhausted backoff becomes the cap itself. A 40 s
  // backoff is cut to 5 s if the peer gave data and to 15 s if not, while a 3 s one stays.
  if (thin) {
    const rt::Duration cap = in.fetched_bytes != 0 ? rt::Duration(5s) : rt::Duration(15s);
    return in.backoff ? std::min(*in.backoff, cap) : cap;
  }
  return in.backoff;
}

namespace {

// What the peer's table entry became, and what the later stages need of it.
struct Death {
  // Done covers each ending that needs no further step, including a dead incoming peer; only Retry
  // leads on to a delay.
  enum class Outcome { WrongState, NotNeeded, Bookkeeping, Done, Retry } outcome = Outcome::Done;
  std::string wrong_state;
  bool was_live = false;
  std::optional<rt::Duration> backoff;
  std::uint64_t fetched = 0;
};

// A dead peer no longer counts among those unchoking us.
void forget_unchoke(PeerContext& ctx) {
  std::lock_guard l(ctx.window_lock);
  // The flag is tested and set under the window lock, so one unchoke is subtracted from the shared
  // counter only once, even if a choke was handled before.
  if (!ctx.request_window.choked) {
    ctx.request_window.choked = true;
    ctx.live->counters.unchoking_peers.fetch_sub(1);
  }
}

// A live peer's assigned chunks and reserved pieces go back to the queue; false when the
// bookkeeping is gone (the torrent was paused meanwhile).
bool release_work(LiveTorrentState& live, const SocketAddr& addr, const LivePeerState& l) {
  live.chunk_table.release_peer(addr);
  auto freed = live.release_pieces_of(addr);
  if (!freed) return false;
  const std::size_t released = *freed;
  if (released) rt::log::trace(kPeerReconnectLog, "peer dead, released {} in-flight pieces back to queue", released);
  for (const auto& [k, _] : l.inflight_requests.entries())
    rt::log::trace(kPeerReconnectLog, "peer dead, marking chunk request cancelled, index={}, chunk={}", k.piece, k.chunk);
  // Waiting downloaders are woken only when something came free, since other peers can now take
  // those chunks.
  if (released || !l.inflight_requests.empty()) live.new_pieces_notify.notify_waiters();
  return true;
}

// The entry's next state: not needed (a clean end, ourselves, a finished torrent), dead (an
// incoming peer is never dialled back) or dead with a retry. None when the peer is not in the table.
std::optional<Death> settle_entry(PeerContext& ctx, const std::optional<EngineError>& error, const PeerEnding& ending) {
  auto& live = *ctx.live;
  Death d;
  bool present = live.peers.with_entry(ctx.addr, [&](PeerEntry& e) {
                   // Swaps the old state out so that a live peer's requests can be read from it.
                   // Queued is only a placeholder: the paths below put the final state in, and a
                   // wrong state is dropped from the table by on_peer_died.
                   PeerState old = live.peers.transition(e, PeerQueued{});
                   if (std::holds_alternative<PeerQueued>(old) || std::holds_alternative<PeerDead>(old)) {
                     d.wrong_state = std::string(peer_state_debug(old));
                     d.outcome = Death::Outcome::WrongState;
                     return 0;
                   }
                   if (std::holds_alternative<PeerNotNeeded>(old)) {
                     // Restores the state that the placeholder replaced; a peer already marked as
                     // not needed stays so, whatever the error.
                     live.peers.transition(e, PeerNotNeeded{});
                     d.outcome = Death::Outcome::NotNeeded;
                     return 0;
                   }
                   if (auto* l = std::get_if<LivePeerState>(&old)) {
                     d.was_live = true;
                     if (!release_work(live, ctx.addr, *l)) {
                       d.outcome = Death::Outcome::Bookkeeping;
                       return 0;
                     }
                   }
                   if (!error) {
                     rt::log::trace(kPeerReconnectLog, "peer died without errors, not re-queueing");
                     live.peers.transition(e, PeerNotNeeded{});
                     return 0;
                   }
                   e.counters->errors.fetch_add(1);
                   if (live.is_banned(ctx.addr)) {
                     rt::log::debug(kPeerReconnectLog, "banned peer died, never re-queueing peer={}", ctx.addr);
                     live.peers.transition(e, PeerNotNeeded{});
                     return 0;
                   }
                   if (ending.self() || live.is_torrent_finished()) {
                     rt::log::debug(kPeerReconnectLog, "torrent finished or self-connect, not re-queueing");
                     live.peers.transition(e, PeerNotNeeded{});
                     return 0;
                   }
                   live.peers.transition(e, PeerDead{});
                   if (ctx.incoming) {
                     rt::log::debug(kPeerReconnectLog, "incoming peer died, not re-queueing peer={}", ctx.addr);
                     return 0;
                   }
                   // The backoff advances only here, so clean ends, bans, a finished torrent and
                   // incoming peers use up no step of it.
                   d.backoff = e.backoff.next_delay();
                   d.fetched = e.counters->fetched_bytes.load();
                   d.outcome = Death::Outcome::Retry;
                   return 0;
                 }).has_value();
  // The lambda's 0 has no meaning of its own; an empty result from with_entry says that the
  // address had no entry.
  if (!present) return std::nullopt;
  return d;
}

// A dial that reached ourselves names one of our own addresses (loopback ones are known anyway).
void remember_own_address(PeerContext& ctx, const PeerEnding& ending) {
  if (ending.dialled_ourselves && !ctx.addr.address().is_loopback())
    ctx.live->session.own_addresses->insert(ctx.addr.address());
}

// What the reconnect rule reads of the peer, the table and the ending.
ReconnectInputs reconnect_inputs(PeerContext& ctx, const Death& d, const PeerEnding& ending) {
  auto& live = *ctx.live;
  ReconnectInputs in;
  in.backoff = d.backoff;
  in.fetched_bytes = d.fetched;
  in.alias = live.aliases.contains(ctx.addr);
  // Removing the mark makes it good for one death only. Seconds are truncated, so a mark 9.9 s old
  // still counts and one of 10 s does not.
  if (auto kept_at = live.recently_kept.remove(ctx.addr))
    in.recently_kept = std::chrono::duration_cast<std::chrono::seconds>(live.now() - *kept_at).count() < 10;
  in.task_time = live.now() - ctx.started_at;
  in.table_entries = live.peers.states().size();
  in.live_peers = live.peers.counts().live.load();
  in.ending = ending;
  return in;
}

// The peer waits out its delay in a task of its own, then goes back to the queue.
void schedule_reconnect(PeerContext& ctx, rt::Duration delay) {
  auto& live = *ctx.live;
  live.spawn_task(fmt::format("[{}][addr={}]wait_for_peer", live.id(), ctx.addr),
                  wait_and_requeue_peer(ctx.live, ctx.addr, delay), live.token.child_token(),
                  rt::log::Span(rt::log::Level::debug, std::string(kPeerReconnectLog), "wait_for_peer",
                                fmt::format("peer={} duration={}", ctx.addr, duration_text(delay))));
}

}  // namespace

EngineResult<Ok> on_peer_died(PeerContext& ctx, const std::optional<EngineError>& error) {
  auto& live = *ctx.live;
  // Done before the table lookup so that the unchoke count is corrected even when the entry is
  // missing.
  forget_unchoke(ctx);
  const PeerEnding ending = error ? peer_ending(*error) : PeerEnding{};
  const auto death = settle_entry(ctx, error, ending);
  if (!death) {
    rt::log::warn(kPeerReconnectLog, "bug: peer not found in table. Forgetting it forever id={} info_hash={} addr={}", live.id(),
                  live.info_hash(), ctx.addr);
    return Ok{};
  }
  // Comes before the switch because a self-connect ends as not needed and would return there.
  remember_own_address(ctx, ending);
  switch (death->outcome) {
    case Death::Outcome::WrongState:
      rt::log::warn(kPeerReconnectLog, "bug: peer was in a wrong state {}, ignoring it forever id={} info_hash={} addr={}",
                    death->wrong_state, live.id(), live.info_hash(), ctx.addr);
      live.peers.drop_peer(ctx.addr);
      return Ok{};
    case Death::Outcome::Bookkeeping: return unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty));
    case Death::Outcome::Retry: break;
    default: return Ok{};
  }
  // Only a peer that reached the live state is compared with twins. This runs before the inputs
  // are gathered, so they see whatever resolving the pair has changed.
  if (death->was_live) reconnect_twin_rule(live, ctx.addr);
  const auto delay = choose_reconnect_delay(reconnect_inputs(ctx, *death, ending), ctx.counters->quick_reconnects);
  if (!delay) {
    rt::log::debug(kPeerReconnectLog, "dropping peer, backoff exhausted peer={}", ctx.addr);
    live.peers.drop_peer(ctx.addr);
    return Ok{};
  }
  schedule_reconnect(ctx, *delay);
  return Ok{};
}

// Holds the handle and address by value, since the task outlives the call that started it. It
// fails only when the entry was requeued but the queue would not take it.
rt::Task<EvStatus> wait_and_requeue_peer(LiveHandle live, SocketAddr addr, rt::Duration delay) {
  rt::log::trace(kPeerReconnectLog, "waiting to reconnect again peer={}", addr);
  co_await rt::sleep(delay);
  for (;;) {
    auto kept = live->aliases.get(addr);
    if (!kept) break;
    // While the kept address is active, dialling this one would only make a second connection to
    // the same client, so it checks again every 30 s. Once inactive, the alias is removed and
    // looked up again before going on.
    if (live->peers.peer_is_active(*kept)) {
      co_await rt::sleep(30s);
      continue;
    }
    live->aliases.remove(addr);
  }
  rt::log::trace(kPeerReconnectLog, "finished waiting peer={}", addr);
  if (requeue_dead_peer(live->peers, addr) && !live->peers.queue_peer(addr))
    co_return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive).into_value());
  co_return EvStatus{};
}

// True only if this call moved the entry from dead to queued. The state may have changed during
// the wait, so a missing entry or any other state gives false and the caller queues nothing.
bool requeue_dead_peer(PeerTable& peers, const SocketAddr& addr) {
  return peers
      .with_entry(addr,
                  [&](PeerEntry& e) {
                    if (std::holds_alternative<PeerDead>(e.state)) {
                      peers.transition(e, PeerQueued{});
                      return true;
                    }
                    if (!std::holds_alternative<PeerNotNeeded>(e.state))
                      rt::log::trace(kPeerReconnectLog, "peer is no longer dead, skipping requeue state={}", peer_state_text(e.state));
                    return false;
                  })
      .value_or(false);
}

}  // namespace libpeerweave
