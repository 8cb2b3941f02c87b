/*
 * Addresses reach a running peer by two roads. Queued ones pass through peer_adder_loop, which
 * waits for a free slot and then spawns manage_peer_task; connections that are already open go to
 * add_incoming_peer, which admits or refuses them without waiting. Both tasks build a PeerContext,
 * race the connection against the chunk requester in run_peer and hand the result to finish_peer.
 * The semaphore permit is moved into the spawned task, so the live-peer slot stays taken while
 * that task exists.
 */
#include "peer_tasks.hpp"

#include <algorithm>

#include "chunk_requester.hpp"
#include "outgoing_filter.hpp"
#include "peer_messages.hpp"
#include "peer_reconnect.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/span.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPeerTasksLog = "libpeerweave::torrent_state::live";

PeerConnection connection_for(const LiveTorrentState& live, const SocketAddr& addr,
                              std::shared_ptr<PeerConnectionHandler> handler) {
  PeerConnection c;
  c.handler = std::move(handler);
  c.addr = addr;
  c.info_hash = live.info_hash();
  c.peer_id = live.shared->peer_id;
  c.options = live.shared->options.peer_options;
  c.connector = live.shared->connector;
  c.spawner = live.shared->spawner;
  c.client_name = live.shared->client_name;
  return c;
}

// The connection and the requester side by side; the first to end decides.
rt::Task<EngineResult<Ok>> run_peer(rt::Task<EngineResult<Ok>> connection, PeerContextHandle ctx) {
  using rt::log::Level;
  auto conn = rt::in_span(rt::log::Span(Level::debug, std::string(kPeerTasksLog), "peer_connection"), std::move(connection));
  auto requester =
      rt::in_span(rt::log::Span(Level::debug, std::string(kPeerTasksLog), "chunk_requester"), chunk_request_loop(ctx));
  auto won = co_await rt::select(std::move(conn), std::move(requester));
  // Index 0 is the connection, 1 the requester; the winner's result, success or error, becomes the
  // peer's.
  co_return std::move(won.index() == 0 ? std::get<0>(won) : std::get<1>(won));
}

// An error of the peer itself is logged and passed to on_peer_died but does not fail the task;
// only a failure of on_peer_died is returned. ctx is a reference, so the caller must keep its
// shared_ptr until the await ends.
rt::Task<EvStatus> finish_peer(PeerContext& ctx, EngineResult<Ok> result) {
  std::optional<EngineError> error;
  if (!result) {
    rt::log::debug(kPeerTasksLog, "error managing peer: {} addr={}", result.error().text(true), ctx.addr);
    error = std::move(result).error();
  }
  ctx.token.cancel();  // ends the peer's own tasks (peer exchange)
  auto died = on_peer_died(ctx, error);
  if (!died) co_return unexpected(died.error().into_value());
  co_return EvStatus{};
}

rt::Task<EvStatus> manage_incoming_peer_task(LiveHandle live, CheckedIncomingConnection conn,
                                             std::shared_ptr<PeerCounters> counters, WriterQueueSender tx,
                                             WriterQueue rx, rt::SemaphorePermit permit) {
  // A child token lets finish_peer cancel this peer alone, leaving the torrent's token untouched.
  auto ctx = std::make_shared<PeerContext>(live, conn.addr, tx, counters, true, live->token.child_token());
  const PeerConnection pc = connection_for(*live, conn.addr, std::make_shared<LivePeerHandler>(ctx));
  auto road = run_incoming_connection(pc, std::move(rx), live->subscribe_haves(), std::move(conn));
  auto both = run_peer(std::move(road), ctx);
  auto result = co_await std::move(both);
  auto done = finish_peer(*ctx, std::move(result));
  co_return co_await std::move(done);
}

}  // namespace

// Handles one address at a time and ends only with an error: the queue closed, the session is
// gone, or no permit came even after waiting.
rt::Task<EvStatus> peer_adder_loop(LiveHandle live, rt::mpsc::UnboundedReceiver<SocketAddr> rx) {
  // Set 10 s back, beyond the 1500 ms spacing below, so the first shortage may evict at once.
  rt::Instant last_eviction = live->now() - 10s;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive).into_value());
    const SocketAddr addr = *next;
    const SessionView& session = live->session;
    if (!session.session_alive()) co_return unexpected(EngineError(EngineError::Kind::SessionDestroyed).into_value());
    const IpAddr ip = addr.address();
    // The port must match too, since other peers can share our public address: with listen port
    // 4240, that address at 4240 is ours, at 5000 it is not.
    const bool ours_by_yourip = live->is_yourip(ip) && session.tcp_listen_addr && session.tcp_listen_addr->port() == addr.port();
    const auto refusal = outgoing_refusal(session, addr, live->shared->options.initial_peers, ours_by_yourip);
    // Only these two refusals also drop the table entry; the others just skip the address this
    // time.
    if (refusal == OutgoingRefusal::Junk || refusal == OutgoingRefusal::OwnAddress) live->peers.drop_peer(addr);
    if (refusal != OutgoingRefusal::None) continue;
    if (live->is_banned(addr)) {
      rt::log::debug(kPeerTasksLog, "skipping banned peer addr={}", addr);
      continue;
    }
    auto permit = live->live_peer_semaphore->try_acquire_owned();
    if (!permit) {
      // One eviction attempt per 1500 ms, stamped even when no peer qualifies. After an attempt at
      // 0 ms, an address at 1000 ms only waits, while one at 1500 ms may evict again.
      if (live->now() - last_eviction >= 1500ms) {
        last_eviction = live->now();
        evict_idle_peer(*live);
      }
      // Eviction merely asks a peer to leave, so the slot still has to be awaited; a permit from
      // any other ending peer serves as well.
      auto wait = live->live_peer_semaphore->acquire_owned();
      permit = co_await std::move(wait);
      if (!permit) co_return unexpected(EngineError(EngineError::Kind::SemaphoreAcquireError).into_value());
    }
    live->spawn_task(fmt::format("[{}][addr={}]manage_peer", live->id(), addr),
                     manage_peer_task(live, addr, std::move(*permit)), live->token.child_token(),
                     live->task_span("manage_peer", fmt::format("peer={}", addr)));
  }
}

// Marking the address as connecting comes first because it yields the writer queue: the sender
// goes into the context, the receiver to the connection. The two early errors return before a
// context exists, so they bypass finish_peer.
rt::Task<EvStatus> manage_peer_task(LiveHandle live, SocketAddr addr, rt::SemaphorePermit permit) {
  auto queue = live->peers.mark_peer_connecting(addr);
  if (!queue) co_return unexpected(queue.error().into_value());
  auto counters = live->peers.peer_counters(addr);
  if (!counters) co_return unexpected(EngineError(EngineError::Kind::BugPeerNotFound).into_value());
  auto ctx = std::make_shared<PeerContext>(live, addr, queue->second, *counters, false, live->token.child_token());
  const PeerConnection conn = connection_for(*live, addr, std::make_shared<LivePeerHandler>(ctx));
  auto haves = live->subscribe_haves();
  (*counters)->outgoing_connection_attempts.fetch_add(1);
  // The attempt was counted before the result is known, so failed dials count too.
  auto road = connect_with_mse_fallback(conn, std::move(queue->first), std::move(haves));
  auto both = run_peer(std::move(road), ctx);
  auto result = co_await std::move(both);
  auto done = finish_peer(*ctx, std::move(result));
  co_return co_await std::move(done);
}

IncomingAdmission add_incoming_peer(const LiveHandle& live, CheckedIncomingConnection conn) {
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  auto channel = rt::mpsc::unbounded_channel<WriterRequest>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  const SocketAddr addr = conn.addr;
  if (live->is_banned(addr)) {
    rt::log::debug(kPeerTasksLog, "refusing banned incoming peer addr={}", addr);
    return IncomingAdmission::Banned;
  }
  if (!live->peers.has_room_for(addr)) {
    rt::log::debug(kPeerTasksLog, "peer table full, dropping incoming peer addr={}", addr);
    return IncomingAdmission::LimitReached;
  }
  // Held from the address check until the table entry is live. Otherwise two connections from one
  // IP, say from ports 5000 and 6000, could both pass the check before either shows up in the
  // table.
  auto admitting = live->peers.lock_incoming_admission();
  if (live->peers.ip_active_elsewhere(addr)) {
    admitting.unlock();
    rt::log::debug(kPeerTasksLog, "peer already active at another port, ignoring incoming connection addr={} kind={}", addr,
                   to_string(conn.kind));
    return IncomingAdmission::AlreadyActive;
  }
  // Unlike the adder, this does not wait for a slot or evict a peer; at the limit the connection
  // is counted and dropped.
  auto permit = live->live_peer_semaphore->try_acquire_owned();
  if (!permit) {
    admitting.unlock();
    rt::log::debug(kPeerTasksLog, "limit of live peers reached, dropping incoming peer addr={}", addr);
    live->peers.count_incoming_connection(addr);
    return IncomingAdmission::LimitReached;
  }
  // Copies tx, because the table entry and the spawned task each need a sender, and reads conn
  // before it is moved into the task.
  auto make_live = [&] {
    LivePeerState l;
    l.peer_id = conn.handshake.peer_id;
    l.tx = tx;
    l.peer_interested = true;
    l.connection_kind = conn.kind;
    l.connected_at = live->now();
    return l;
  };
  std::shared_ptr<PeerCounters> counters;
  bool active = false;
  // The last callback runs for new and existing entries alike. A live or connecting entry is left
  // untouched, so a dial already under way to the same address wins over the incoming connection;
  // an entry in another state becomes live.
  live->peers.states().with_or_insert(
      addr,
      [&] {
        PeerEntry e;
        e.addr = addr;
        e.state = make_live();
        return e;
      },
      [&](PeerEntry& e, bool inserted) {
        // Tested first because a new entry is already live and would otherwise be taken for an
        // active peer and refused.
        if (inserted) {
          live->peers.count_new(e, false);
        } else if (std::holds_alternative<LivePeerState>(e.state) || std::holds_alternative<PeerConnecting>(e.state)) {
          active = true;
          return;
        } else {
          live->peers.transition(e, make_live());
        }
        e.counters->incoming_connections.fetch_add(1);
        counters = e.counters;
      });
  admitting.unlock();
  // counters is still null in this case, so the function must return before the spawn.
  if (active) {
    rt::log::debug(kPeerTasksLog, "peer already active, ignoring incoming connection addr={} kind={}", addr, to_string(conn.kind));
    return IncomingAdmission::AlreadyActive;
  }
  // addr is a copy, so the names can be formatted in whatever order the arguments are evaluated
  // beside the move of conn.
  live->spawn_task(fmt::format("[{}][addr={}]manage_incoming_peer", live->id(), addr),
                   manage_incoming_peer_task(live, std::move(conn), counters, tx, std::move(rx), std::move(*permit)),
                   live->token.child_token(), live->task_span("manage_incoming_peer", fmt::format("addr={}", addr)));
  return IncomingAdmission::Accepted;
}

// Of peers connected for 25 s and 40 s with nothing fetched and one for 300 s that delivered data,
// the 40 s one is picked. True means that a peer was asked to leave, not that its slot is free.
bool evict_idle_peer(LiveTorrentState& live) {
  const rt::Instant now = live.now();
  std::optional<std::pair<SocketAddr, rt::Instant>> pick;
  WriterQueueSender tx;
  live.peers.states().for_each([&](const SocketAddr& a, const PeerEntry& e) {
    const auto* l = std::get_if<LivePeerState>(&e.state);
    if (!l || !l->inflight_requests.empty() || e.counters->fetched_bytes.load() != 0) return;
    // The cast drops fractions: 19.9 s counts as 19 and is spared, 20 s qualifies.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - l->connected_at).count() < 20) return;
    if (!pick || l->connected_at < pick->second) {
      pick = std::pair{a, l->connected_at};
      // The sender is copied out so that the request goes out after the walk over the table has
      // ended.
      tx = l->tx;
    }
  });
  if (!pick) return false;
  tx.send(WriterRequest{WriterRequest::Disconnect{}});
  return true;
}

}  // namespace libpeerweave
