/*
 * Refuses a connection to ourselves, records the peer's id and transport, and for an outgoing
 * connection looks for another known address with the same peer id. resolve_duplicate_client then
 * makes one of the two an alias of the other, and the new connection is refused if its own address
 * is in the alias table. Marking the peer live comes last, so a refused handshake does not reach
 * it.
 */
#include "peer_handshake.hpp"

#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kPeerHandshakeLog = "libpeerweave::torrent_state::live";

}  // namespace

std::string HandshakeRefusal::text() const {
  switch (kind) {
    case Kind::ConnectedToSelf: return "connected to self";
    case Kind::DuplicateClient: return fmt::format("duplicate peer id (alias of {})", kept);
  }
  return "connected to self";
}

HandlerResult on_peer_handshake(PeerContext& ctx, const Handshake& h, ConnectionKind kind) {
  auto& live = *ctx.live;
  if (h.peer_id == live.shared->peer_id) {
    live.session.own_addresses->insert(ctx.addr.address());
    return unexpected(ErrorValue::from(HandshakeRefusal{HandshakeRefusal::Kind::ConnectedToSelf, {}}));
  }
  ctx.peer_fast = h.supports_fast();
  const bool utp = kind == ConnectionKind::Utp;
  const rt::Instant now = live.now();
  // Both records must be in place before the duplicate scan: resolve_duplicate_client looks up the
  // transport of this address in connection_records.
  live.peer_ids.insert(ctx.addr, PeerIdRecord{h.peer_id, utp});
  live.connection_records.insert(ctx.addr, ConnectionRecord{now, utp, std::nullopt});
  if (!ctx.incoming) {
    struct Seen {
      SocketAddr addr;
      std::optional<PeerId> live_id;  // the id a live peer handshook with
    };
    // Candidates are copied out first and judged after the walk, because resolving a duplicate
    // reads and may requeue entries of the same peer table.
    std::vector<Seen> seen;
    live.peers.states().for_each([&](const SocketAddr& a, const PeerEntry& e) {
      if (a == ctx.addr || std::holds_alternative<PeerNotNeeded>(e.state)) return;
      const auto* l = std::get_if<LivePeerState>(&e.state);
      seen.push_back(Seen{a, l ? std::optional(l->peer_id) : std::nullopt});
    });
    for (const auto& x : seen) {
      if (live.aliases.contains(x.addr)) continue;
      bool same = false;
      if (x.live_id) same = *x.live_id == h.peer_id;
      else if (auto rec = live.peer_ids.get(x.addr)) same = rec->peer_id == h.peer_id;
      if (!same) continue;
      resolve_duplicate_client(live, ctx.addr, x.addr);
      if (live.aliases.contains(ctx.addr))
        return unexpected(ErrorValue::from(HandshakeRefusal{HandshakeRefusal::Kind::DuplicateClient, x.addr}));
      break;
    }
  }
  live.peers.mark_peer_live(ctx.addr, h.peer_id, kind, now);
  return Ok{};
}

void resolve_duplicate_client(LiveTorrentState& live, const SocketAddr& a, const SocketAddr& b) {
  auto utp_of = [&](const SocketAddr& x) {
    auto r = live.connection_records.get(x);
    return r && r->utp;
  };
  const bool a_utp = utp_of(a);
  const bool b_utp = utp_of(b);
  bool keep_b = false;
  if (a_utp && !b_utp) keep_b = true;
  else if (b_utp && !a_utp) keep_b = false;
  else {
    // On equal transports b must have fetched strictly more to be kept. With 4096 bytes each, or
    // when b has left the table, a stays.
    const auto b_fetched = live.peers.states().with(b, [](const PeerEntry& e) { return e.counters->fetched_bytes.load(); });
    keep_b = b_fetched && *b_fetched > live.peers.peer_fetched_bytes(a);
  }
  const SocketAddr kept = keep_b ? b : a;
  const SocketAddr dropped = keep_b ? a : b;
  if (live.aliases.contains(kept) || live.aliases.contains(dropped)) return;
  rt::log::debug(kPeerHandshakeLog, "same client on two addresses, keeping one keep={} dropped={}", kept, dropped);
  live.aliases.insert(dropped, kept);
  live.recently_kept.insert(kept, live.now());
  if (live.peers.requeue_if_dead(kept)) live.peers.queue_peer(kept);
}

}  // namespace libpeerweave
