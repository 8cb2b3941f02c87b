/*
 * Turns each decoded peer message into changes of the peer's table entry, its request window and
 * the torrent's chunk assignments, then wakes whoever waits on what changed. The connection's
 * reader calls LivePeerHandler one message at a time; handle_message dispatches to the free
 * functions, and an error it returns ends the connection. State is changed before the wake-up, so
 * a woken requester sees the new values. The extended handshake can also start a peer-exchange
 * sender, which runs as a task of its own and feeds the same writer queue.
 */
#include "peer_messages.hpp"

#include <algorithm>

#include "peer_handshake.hpp"
#include "libpeerweave/session_services.hpp"
#include "storage_writes.hpp"
#include "upload.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kPeerMessagesLog = "libpeerweave::torrent_state::live";

std::uint32_t piece_count(const PeerContext& ctx) { return ctx.live->lengths.total_pieces(); }
// Compared with the last valid index, not the count, so the bound is inclusive.
bool valid_piece(const PeerContext& ctx, std::uint32_t p) { return p <= ctx.live->lengths.last_piece_id().get(); }

// Bitfields are rounded up to whole bytes, so a clear bit past the last piece must not count as a
// gap. For 10 pieces in 16 bits, a first clear bit at 10 means complete, while one at 9 does not.
bool covers_all(const BitVec& bits, std::uint32_t n) {
  if (bits.size() < n) return false;
  auto gap = bits.find_next(false);
  return !gap || *gap >= n;
}

// Replaces the peer's bitfield and keeps its seeder flag and the seeder counts right.
void update_peer_bitfield(PeerContext& ctx, BitVec bits) {
  auto& peers = ctx.live->peers;
  const std::uint32_t n = piece_count(ctx);
  peers.with_live(ctx.addr, [&](LivePeerState& l, PeerEntry&) {
    l.bitfield = std::move(bits);
    const bool seeder = covers_all(l.bitfield, n);
    // The shared seeder count moves only when the flag flips, so a peer that repeats its bitfield
    // is not counted twice.
    if (seeder != l.seeder) {
      l.seeder = seeder;
      peers.count_seeder_change(seeder);
    }
    return 0;
  });
}

IpAddr peer_messages_unmapped(const IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

bool in_v4(const boost::asio::ip::address_v4& a, std::uint32_t net, int bits) {
  // Zero bits needs its own case, since shifting a 32-bit value by 32 is undefined. For 12 bits
  // the shift is 20 and the mask is 0xFFF00000.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

bool private_v4(const boost::asio::ip::address_v4& a) {
  return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
         in_v4(a, v4(192, 168, 0, 0), 16);
}

// A receiving peer at a public address is told of private addresses on every message.
bool public_peer(const IpAddr& ip0) {
  const IpAddr ip = peer_messages_unmapped(ip0);
  if (ip.is_v4()) return !private_v4(ip.to_v4());
  const auto b = ip.to_v6().to_bytes();
  // Masking with 0xFE drops the lowest bit, so first bytes 0xFC and 0xFD both match the unique
  // local range fc00::/7.
  return !ip.is_loopback() && (b[0] & 0xFE) != 0xFC;
}
bool private_addr(const IpAddr& ip0) {
  const IpAddr ip = peer_messages_unmapped(ip0);
  if (ip.is_v4()) return private_v4(ip.to_v4());
  const auto b = ip.to_v6().to_bytes();
  // The last test is link-local fe80::/10: the top two bits of the second byte must be 10, which
  // covers fe80 to febf.
  return ip.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// A failed add is logged and goes no further, so one bad address in a peer-exchange message does
// not cost the connection.
void add_peer_or_warn(PeerContext& ctx, const SocketAddr& a) {
  auto& live = *ctx.live;
  auto r = live.peers.add_peer_if_not_seen(a);
  if (!r)
    rt::log::warn(kPeerMessagesLog, "failed to add peer: {} id={} info_hash={} peer={}", r.error().text(), live.id(),
                  live.info_hash(), a);
}

}  // namespace

bool is_junk_peer_ip(const IpAddr& ip0) {
  const IpAddr ip = peer_messages_unmapped(ip0);
  if (ip.is_v4()) {
    const auto a = ip.to_v4();
    return in_v4(a, 0, 8) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(224, 0, 0, 0), 4) ||
           in_v4(a, v4(240, 0, 0, 0), 4) || a.to_uint() == 0xFFFFFFFFu || in_v4(a, v4(192, 0, 2, 0), 24) ||
           in_v4(a, v4(198, 51, 100, 0), 24) || in_v4(a, v4(203, 0, 113, 0), 24);
  }
  const auto a = ip.to_v6();
  return a.is_unspecified() || a.is_loopback() || a.to_bytes()[0] == 0xFF;
}

// Decides whether an address a peer reports for us may be noted as our external one, so private
// and link-local addresses are turned down in addition to the junk ranges.
bool acceptable_yourip(const IpAddr& ip0) {
  const IpAddr ip = peer_messages_unmapped(ip0);
  if (ip.is_v4()) {
    const auto a = ip.to_v4();
    if (in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16) ||
        in_v4(a, v4(169, 254, 0, 0), 16))
      return false;
    return !is_junk_peer_ip(ip);
  }
  // First bytes 0x20 to 0x3F are exactly 2000::/3, the global unicast block, so ::1 and fe80::1
  // both fail.
  const auto first = ip.to_v6().to_bytes()[0];
  return first >= 0x20 && first <= 0x3F;
}

HandlerResult on_bitfield(PeerContext& ctx, ByteSpan bytes) {
  // Rounded up to whole bytes: 10 pieces need 2 bytes. Any other length is an error, which drops
  // the peer before its stored bitfield is touched.
  const std::size_t expected = (piece_count(ctx) + 7) / 8;
  if (bytes.size() != expected)
    return unexpected(ErrorValue::msg(
        fmt::format("dropping peer as its bitfield has unexpected size. Got {}, expected {}", bytes.size(), expected)));
  BitVec bits = BitVec::from_bytes(bytes, bytes.size() * 8);
  if (covers_all(bits, piece_count(ctx))) rt::log::debug(kPeerMessagesLog, "peer has full torrent");
  update_peer_bitfield(ctx, std::move(bits));
  ctx.availability_notify.notify_waiters();
  return Ok{};
}

// Sets one bit, under the table's access to this live peer. An index beyond the bitfield is
// reported but does not end the connection.
void on_have(PeerContext& ctx, std::uint32_t piece) {
  auto& live = *ctx.live;
  const std::uint32_t n = piece_count(ctx);
  bool out_of_range = false;
  live.peers.with_live(ctx.addr, [&](LivePeerState& l, PeerEntry&) {
    // A peer may send Have without any bitfield before it. The field is then created with every
    // bit clear and in the same byte-rounded size that on_bitfield stores.
    if (l.bitfield.empty()) l.bitfield = BitVec(((n + 7) / 8) * 8);
    if (piece >= l.bitfield.size()) {
      out_of_range = true;
      return 0;
    }
    l.bitfield.set(piece);
    rt::log::trace(kPeerMessagesLog, "updated bitfield with have={}", piece);
    const bool seeder = covers_all(l.bitfield, n);
    if (seeder != l.seeder) {
      l.seeder = seeder;
      live.peers.count_seeder_change(seeder);
      if (seeder) rt::log::debug(kPeerMessagesLog, "peer has full torrent");
    }
    return 0;
  });
  // The flag carries the result out of the callback, so the warning is written after access to the
  // peer's entry has ended.
  if (out_of_range)
    rt::log::warn(kPeerMessagesLog, "received have {} out of range id={} info_hash={} addr={}", piece, live.id(), live.info_hash(),
                  ctx.addr);
  ctx.availability_notify.notify_waiters();
}

// Builds the bitfield that a complete Bitfield message would have given, leaving the spare bits
// after the last piece clear, so later code need not tell the two apart.
void on_have_all(PeerContext& ctx) {
  const std::uint32_t n = piece_count(ctx);
  BitVec bits(((n + 7) / 8) * 8);
  for (std::uint32_t i = 0; i < n; ++i) bits.set(i);
  rt::log::debug(kPeerMessagesLog, "peer has full torrent (BEP 6 HaveAll)");
  update_peer_bitfield(ctx, std::move(bits));
  ctx.availability_notify.notify_waiters();
}

// Goes through update_peer_bitfield rather than skipping the empty case, so a peer that was
// counted as a seeder loses the flag and the count drops with it.
void on_have_none(PeerContext& ctx) {
  const std::uint32_t n = piece_count(ctx);
  update_peer_bitfield(ctx, BitVec(((n + 7) / 8) * 8));
  ctx.availability_notify.notify_waiters();
}

// Takes back what was asked of the peer: first the window and the throughput samples, then its
// chunk assignments, its in-flight requests and its pieces. The requester is woken at the end,
// when all of these agree.
void on_choked(PeerContext& ctx) {
  auto& live = *ctx.live;
  const std::uint64_t limit = request_limit(live.max_requests_per_peer());
  {
    std::lock_guard l(ctx.window_lock);
    // The counter follows the returned flag, as in on_unchoked, so that a choke changes it only
    // when window_on_choke says so.
    if (window_on_choke(ctx.request_window, limit)) live.counters.unchoking_peers.fetch_sub(1);
  }
  ctx.interval_bytes.store(0);
  ctx.last_window_update_ms.store(0);
  ctx.first_sample_ms.store(0);
  live.chunk_table.release_peer(ctx.addr);

  std::size_t dropped = 0;
  live.peers.with_live(ctx.addr, [&](LivePeerState& l, PeerEntry&) {
    // Requests for allowed-fast pieces stay in flight through a choke. With chunks of pieces 3, 3
    // and 7 in flight and only 7 allowed, two are removed and dropped becomes 2.
    const bool keep_fast = !l.allowed_fast.empty();
    dropped = l.inflight_requests.remove_if(
        [&](const ChunkKey& k, rt::Instant) { return !keep_fast || l.allowed_fast.count(k.piece) == 0; });
    if (dropped > 0) {
      // Dropped requests may still be answered, so their number is added to the tolerance for late
      // chunks. The sum is made in 64 bits and capped, since a 32-bit sum could wrap to a small
      // value.
      const std::uint64_t t = std::uint64_t{l.late_cancelled_request_tolerance} + dropped;
      l.late_cancelled_request_tolerance = static_cast<std::uint32_t>(std::min<std::uint64_t>(t, 0xffffffffu));
      // The old wake-up threshold referred to the in-flight count before the removal, so it is
      // disarmed and the waiters are woken directly.
      l.notify_at_inflight = kNotifyNever;
      l.request_slots_changed->notify_waiters();
    }
    return 0;
  });

  auto freed = live.release_pieces_of(ctx.addr);
  const std::size_t released = freed ? *freed : 0;
  live.peers.wake_requester(ctx.addr);
  // Other requesters are woken only if a request or a piece was really given back.
  if (dropped || released) live.new_pieces_notify.notify_waiters();
}

void on_unchoked(PeerContext& ctx) {
  auto& live = *ctx.live;
  rt::log::trace(kPeerMessagesLog, "we are unchoked");
  const std::uint64_t limit = request_limit(live.max_requests_per_peer());
  {
    std::lock_guard l(ctx.window_lock);
    if (window_on_unchoke(ctx.request_window, limit)) live.counters.unchoking_peers.fetch_add(1);
  }
  // Woken after the window has been updated and its lock released, so the requester finds the
  // unchoked window.
  live.peers.wake_requester(ctx.addr);
}

void on_peer_interested(PeerContext& ctx) {
  rt::log::trace(kPeerMessagesLog, "peer is interested");
  ctx.live->peers.with_live(ctx.addr, [](LivePeerState& l, PeerEntry&) { return l.peer_interested = true; });
}

void on_allowed_fast(PeerContext& ctx, std::uint32_t piece) {
  if (!valid_piece(ctx, piece)) return;
  auto& live = *ctx.live;
  auto added =
      live.peers.with_live(ctx.addr, [&](LivePeerState& l, PeerEntry&) { return l.allowed_fast.insert(piece).second; });
  // False for a repeated grant and empty when the peer is no longer live; in both cases nothing
  // changed and nobody needs waking.
  if (!added.value_or(false)) return;
  rt::log::trace(kPeerMessagesLog, "peer granted BEP 6 AllowedFast piece piece={}", piece);
  live.peers.wake_requester(ctx.addr);
  live.new_pieces_notify.notify_waiters();
}

void on_suggest_piece(PeerContext& ctx, std::uint32_t piece) {
  if (!valid_piece(ctx, piece)) return;
  ctx.live->peers.add_suggested_piece(ctx.addr, piece);
}

// Gives a refused chunk back so that it can be requested again. An index, offset or length that
// does not describe a chunk of this torrent is ignored.
void on_reject_request(PeerContext& ctx, const Request& r) {
  auto& live = *ctx.live;
  if (!valid_piece(ctx, r.index)) return;
  auto chunk = live.lengths.chunk_info_from_received(r.index, r.begin, r.length);
  if (!chunk) return;
  auto found = live.peers.with_live(ctx.addr, [&](LivePeerState& l, PeerEntry&) {
    // Erasing doubles as the check that we had asked for this chunk. A second reject, or one for a
    // request never made, finds nothing and so cannot release an assignment.
    if (!l.inflight_requests.erase(ChunkKey{r.index, chunk->chunk_index})) return false;
    l.notify_at_inflight = kNotifyNever;
    l.request_slots_changed->notify_waiters();
    return true;
  });
  if (!found.value_or(false)) return;
  live.chunk_table.unassign_chunk(PieceIndex(r.index), chunk->chunk_index, ctx.addr);
  // Read before window_lock is taken, because the count comes from the peer table and the two
  // locks must not be held together.
  const auto n = live.peers.peer_inflight_count(ctx.addr).second;
  {
    std::lock_guard l(ctx.window_lock);
    window_on_reject(ctx.request_window, n);
  }
  live.new_pieces_notify.notify_waiters();
}

void on_pex_message(PeerContext& ctx, const UtPex& pex) {
  auto added = pex.added_peers();
  // Cut before the loop, so one message can offer no more than this many addresses, however long
  // its lists are.
  if (added.size() > kMaxPexPeersPerMessage) added.resize(kMaxPexPeersPerMessage);
  for (const auto& p : added) add_peer_or_warn(ctx, p.addr);
}

void on_extended_handshake(PeerContext& ctx, const ExtendedHandshake& h) {
  auto& live = *ctx.live;
  if (h.v) {
    const std::string_view raw(reinterpret_cast<const char*>(h.v->data()), h.v->size());
    // Remote bytes reach logs and the peer list: ill-formed UTF-8 becomes U+FFFD.
    const std::string name(rt::text::trim(rt::text::utf8_lossy(raw)));
    if (!name.empty()) {
      live.peers.set_client_name(ctx.addr, name);
      live.connection_records.with_mut_void(ctx.addr, [&](ConnectionRecord& r) { r.client_version = name; });
    }
  }
  // Noted in its unmapped form, so that the mapped and the plain spelling of one IPv4 address
  // count as the same.
  if (h.yourip && acceptable_yourip(*h.yourip)) live.note_yourip(peer_messages_unmapped(*h.yourip));
  // A reqq of 0 is treated as absent. The requester is woken further down only if the value really
  // changed the window.
  if (h.reqq && *h.reqq != 0) {
    std::optional<std::uint64_t> changed;
    {
      std::lock_guard l(ctx.window_lock);
      changed = window_on_reqq(ctx.request_window, *h.reqq, request_limit(live.max_requests_per_peer()));
    }
    if (changed) {
      rt::log::debug(kPeerMessagesLog, "updated peer request window from extended handshake reqq={} request_window={}", *h.reqq,
                     *changed);
      live.peers.wake_requester(ctx.addr);
    }
  }
  // A peer that repeats its extended handshake gets no second sender.
  if (!live.is_private() && h.m.ut_pex && !ctx.pex_started.exchange(true)) {
    // The condition exchanges pex_started last, so a private torrent or a handshake without ut_pex
    // does not use up the one start. A later handshake that adds ut_pex can still launch the
    // sender.
    live.spawn_task(fmt::format("[{}][addr={}]sending_pex_to_peer", live.id(), ctx.addr),
                    pex_sender_loop(ctx.live, ctx.writer, ctx.addr), ctx.token.child_token(),
                    rt::log::Span(rt::log::Level::debug, std::string(kPeerMessagesLog), "sending_pex_to_peer",
                                  fmt::format("peer={}", ctx.addr)));
  }
  // Redialled at the address the connection came from: the addresses a peer claims in its handshake
  // would let it point us at any host.
  if (ctx.incoming && h.p && *h.p != 0 && *h.p < 65536)
    live.peers.set_outgoing_address(ctx.addr, SocketAddr(ctx.addr.address(), static_cast<std::uint16_t>(*h.p)));
}

void build_extended_handshake(const LiveTorrentState& live, ExtendedHandshake& h) {
  const std::size_t size = live.metadata->info_bytes.size();
  // A size of zero, or one that does not fit 32 bits, leaves the field unset instead of sending a
  // truncated number.
  if (size >= 1 && size <= 0xffffffffu) h.metadata_size = static_cast<std::uint32_t>(size);
  const auto m = live.max_requests_per_peer();
  // A configured limit of 0 goes out as 1, since a receiver that works like on_extended_handshake
  // would ignore a reqq of 0.
  h.reqq = m ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*m, 1, 0xffffffffu))
             : static_cast<std::uint32_t>(kDefaultMaxRequestsPerPeer);
  if (live.session.tcp_listen_addr) h.p = live.session.tcp_listen_addr->port();
}

// Sends the peer the difference between the live outgoing addresses and what it was told before.
// It holds the torrent and the writer queue but not the PeerContext, and ends when that queue
// closes.
rt::Task<EvStatus> pex_sender_loop(LiveHandle live, WriterQueueSender writer, SocketAddr peer) {
  co_await rt::sleep(4s);
  auto ticks = co_await rt::interval(60s);
  std::unordered_set<SocketAddr, SocketAddrHash> sent;
  const bool peer_public = public_peer(peer.address());
  for (;;) {
    co_await ticks.tick();
    if (writer.is_closed()) co_return EvStatus{};
    std::vector<SocketAddr> connected;
    std::vector<SocketAddr> dropped;
    live->peers.with_live_outgoing([&](const std::unordered_set<SocketAddr, SocketAddrHash>& set) {
      for (const auto& a : set) {
        // Addresses over the limit are not lost: they stay out of sent, so a later tick finds them
        // again. The dropped list works the same way, because its leftovers remain in sent.
        if (connected.size() >= kMaxPexPeersPerMessage) break;
        if (!sent.count(a)) connected.push_back(a);
      }
      for (const auto& a : sent) {
        if (dropped.size() >= kMaxPexPeersPerMessage) break;
        if (!set.count(a)) dropped.push_back(a);
      }
    });
    rt::log::trace(kPeerMessagesLog, "sending pex connected_len={} dropped_len={}", connected.size(), dropped.size());
    if (connected.empty() && dropped.empty()) continue;
    struct Bodies {
      std::string added, added6, dropped, dropped6;
    };
    // The message holds spans into these strings, so the queued request shares their ownership
    // until it is written. All appending must be finished before the spans are taken, since growth
    // can move a string's bytes.
    auto bodies = std::make_shared<Bodies>();
    for (const auto& a : connected) append_compact(a.address().is_v6() ? bodies->added6 : bodies->added, a);
    for (const auto& a : dropped) append_compact(a.address().is_v6() ? bodies->dropped6 : bodies->dropped, a);
    UtPex msg;
    // An empty list becomes an absent field, not an empty one.
    auto span = [](const std::string& s) { return s.empty() ? std::optional<ByteSpan>() : std::optional(as_bytes(s)); };
    msg.added = span(bodies->added);
    msg.added6 = span(bodies->added6);
    msg.dropped = span(bodies->dropped);
    msg.dropped6 = span(bodies->dropped6);
    if (!writer.send(WriterRequest{WriterRequest::UtPexMsg{msg, bodies}})) co_return EvStatus{};
    // The set changes only after the send succeeded, so it records what was really queued for the
    // peer.
    for (const auto& a : dropped) sent.erase(a);
    // A private address told to a public peer is not remembered, so it is offered again while it
    // stays live and is never listed as dropped.
    for (const auto& a : connected)
      if (!(peer_public && private_addr(a.address()))) sent.insert(a);
  }
}

// ---- the connection handler ----

void LivePeerHandler::on_transport_connected(Duration elapsed) {
  ctx_->counters->total_time_connecting_ms.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  ctx_->counters->outgoing_connections.fetch_add(1);
}

HandlerResult LivePeerHandler::on_peer_handshake(const Handshake& h, ConnectionKind kind) {
  // The namespace qualifier is required: the bare name would find this member function and not the
  // free one.
  return libpeerweave::on_peer_handshake(*ctx_, h, kind);
}

void LivePeerHandler::build_extended_handshake(ExtendedHandshake& h) { libpeerweave::build_extended_handshake(*ctx_->live, h); }

// Decides the writer's first frames: a bitfield if we have any bytes, otherwise a HaveNone when
// the peer supports the fast extension.
bool LivePeerHandler::has_pieces_to_announce() { return ctx_->live->counters.have_bytes.load() != 0; }

Expected<std::size_t, ErrorValue> LivePeerHandler::write_bitfield(MutByteSpan out) {
  return libpeerweave::write_bitfield(*ctx_->live, out);
}

// Length prefix, message id, one bit per piece.
std::size_t LivePeerHandler::bitfield_message_len() { return 5 + ctx_->live->lengths.piece_bitfield_bytes(); }

// The reader asks this before each read to choose between the normal time-out and the longer idle
// one, and again after each message to decide whether its buffer may shrink.
bool LivePeerHandler::awaits_data() {
  const auto [live, n] = ctx_->live->peers.peer_inflight_count(ctx_->addr);
  return live && n > 0;
}

HandlerResult LivePeerHandler::on_extended_handshake(const ExtendedHandshake& h) {
  libpeerweave::on_extended_handshake(*ctx_, h);
  return Ok{};
}

// A peer that already has the piece gains nothing from a Have, so the writer skips it.
bool LivePeerHandler::announce_have(std::uint32_t piece) { return !ctx_->live->peers.peer_has_piece(ctx_->addr, piece); }

HandlerResult LivePeerHandler::read_chunk(const ChunkInfo& chunk, MutByteSpan out) {
  auto r = libpeerweave::read_chunk(*ctx_->live, ctx_->addr, chunk, out);
  if (!r) return unexpected(std::move(r).error());
  return Ok{};
}

// Adds the same payload size to the peer, torrent and session totals. The writer calls this once
// per chunk sent, without the 13 bytes of the Piece header.
void LivePeerHandler::count_uploaded(std::uint64_t bytes) {
  ctx_->counters->uploaded_bytes.fetch_add(bytes);
  ctx_->live->counters.uploaded_bytes.fetch_add(bytes);
  ctx_->live->session.stats->uploaded_bytes.fetch_add(bytes);
}

rt::Task<HandlerResult> LivePeerHandler::handle_message(const PeerMessage& m) {
  PeerContext& ctx = *ctx_;
  // The first message that is not about availability shows that the peer has moved past its
  // opening bitfield, so those waiting for one are woken and can stop. The exchange makes this
  // happen once. Bitfield, HaveAll and HaveNone are left out because their handlers notify after
  // storing the bits.
  const bool availability_only = std::holds_alternative<msg::Bitfield>(m.v) ||
                                 std::holds_alternative<msg::HaveAll>(m.v) || std::holds_alternative<msg::HaveNone>(m.v);
  if (!availability_only && !ctx.peer_spoke.exchange(true)) ctx.availability_notify.notify_waiters();

  if (const auto* p = std::get_if<Piece>(&m.v)) {
    // The piece borrows its bytes from the read buffer. Awaiting the receipt here keeps them
    // valid, as the reader does not read again until this task is done.
    auto receipt = on_received_piece(ctx_, *p);
    auto r = co_await std::move(receipt);
    if (!r) co_return unexpected(std::move(r).error().context("on_received_piece"));
    co_return Ok{};
  }
  if (const auto* r = std::get_if<msg::RequestMsg>(&m.v)) {
    auto res = on_download_request(ctx, r->r);
    if (!res) co_return unexpected(std::move(res).error().context("on_download_request"));
    co_return Ok{};
  }
  if (const auto* b = std::get_if<msg::Bitfield>(&m.v)) {
    auto res = on_bitfield(ctx, b->bytes);
    if (!res) co_return unexpected(std::move(res).error().context("on_bitfield"));
    co_return Ok{};
  }
  // The handlers from here on return nothing, so they cannot end the connection; the metadata
  // request below is the exception.
  if (const auto* h = std::get_if<msg::Have>(&m.v)) on_have(ctx, h->index);
  else if (std::holds_alternative<msg::Choke>(m.v)) on_choked(ctx);
  else if (std::holds_alternative<msg::Unchoke>(m.v)) on_unchoked(ctx);
  else if (std::holds_alternative<msg::Interested>(m.v)) on_peer_interested(ctx);
  else if (std::holds_alternative<msg::NotInterested>(m.v)) rt::log::trace(kPeerMessagesLog, "received \"not interested\", but we don't process it yet");
  else if (std::holds_alternative<msg::Cancel>(m.v)) rt::log::trace(kPeerMessagesLog, "received \"cancel\", but we don't process it yet");
  else if (std::holds_alternative<msg::KeepAlive>(m.v)) rt::log::trace(kPeerMessagesLog, "keepalive received");
  else if (const auto* port = std::get_if<msg::Port>(&m.v)) {
    const auto& session = ctx.live->session;
    // One hint per connection: a peer repeating PORT, with the same port or others, gets no more.
    if (port->port != 0 && session.dht && session.session_alive() && !ctx.dht_port_hinted.exchange(true))
      session.dht->add_node_hint(SocketAddr(ctx.addr.address(), port->port));
  } else if (const auto* s = std::get_if<msg::SuggestPiece>(&m.v)) on_suggest_piece(ctx, s->index);
  else if (std::holds_alternative<msg::HaveAll>(m.v)) on_have_all(ctx);
  else if (std::holds_alternative<msg::HaveNone>(m.v)) on_have_none(ctx);
  else if (const auto* rj = std::get_if<msg::RejectRequest>(&m.v)) on_reject_request(ctx, rj->r);
  else if (const auto* af = std::get_if<msg::AllowedFast>(&m.v)) on_allowed_fast(ctx, af->index);
  else if (const auto* ext = std::get_if<ExtendedMessage>(&m.v)) {
    auto& live = *ctx.live;
    if (const auto* md = std::get_if<UtMetadata>(&ext->v)) {
      // Only requests are answered here; other metadata messages are logged and the connection
      // goes on. A private torrent gives out no metadata, and the noncompliant peer is kept.
      if (const auto* req = std::get_if<UtMetadata::Request>(&md->v)) {
        if (live.is_private()) {
          rt::log::warn(kPeerMessagesLog, "received noncompliant ut_metadata message from {}, ignoring", ctx.addr);
        } else if (auto res = on_ut_metadata_request(ctx, req->piece); !res) {
          co_return unexpected(std::move(res).error().context(fmt::format("error sending metadata piece {}", req->piece)));
        }
      } else {
        rt::log::warn(kPeerMessagesLog, "received unsupported message {}, ignoring", m.record_form());
      }
    } else if (const auto* pex = std::get_if<UtPex>(&ext->v)) {
      // Matches on_extended_handshake, which starts no sender for a private torrent: peer exchange
      // is off in both directions.
      if (live.is_private()) rt::log::warn(kPeerMessagesLog, "received noncompliant PEX message from {}, ignoring", ctx.addr);
      else on_pex_message(ctx, *pex);
    } else {
      rt::log::warn(kPeerMessagesLog, "received unsupported message {}, ignoring", m.record_form());
    }
  }
  co_return Ok{};
}

}  // namespace libpeerweave
