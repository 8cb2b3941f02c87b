/*
 * Opens peer connections in both directions and hands them to run_peer_connection. An outgoing
 * dial tries the plain handshake first and, if the failure looks like a refusal, dials anew under
 * MSE; both roads meet in accept_outgoing_handshake. An incoming connection arrives with the
 * peer's handshake already read, so only the checks and our reply remain. In both cases the info
 * hash and peer id are checked before the handler sees the handshake. Our handshake is serialized
 * once into the write buffer, which later moves on to the runner.
 */
#include "peer_connection.hpp"

#include <cctype>

#include "libpeerweave-peer-protocol/mse.hpp"
#include "libpeerweave-peer-protocol/with_timeout.hpp"
#include "rt/log.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kPeerConnectionLog = "libpeerweave::peer_connection";

rt::Task<EngineResult<Ok>> write_handshake_bytes(PeerWriter& w, ByteSpan bytes) {
  auto ec = co_await write_all(w, bytes);
  // The error kind matters beyond the log: leads_to_fallback and dropped_during_handshake both
  // decide by it.
  if (ec) co_return unexpected(EngineError::write_handshake(IoError{ec, {}}));
  co_return Ok{};
}

// Failures of the plain handshake that look like a peer refusing plain text.
bool leads_to_fallback(const EngineError& e) {
  using K = EngineError::Kind;
  // Kinds not listed end the attempt without a second dial. Failures to connect are returned
  // before this is asked.
  switch (e.kind()) {
    case K::WriteHandshake:
    case K::ReadHandshake:
    case K::Timeout:
    case K::PeerDisconnectedReadingHandshake:
    case K::DeserializeHandshake: return true;
    default: return false;
  }
}

// The handshake fills the first kHandshakeLen bytes, which is the part the callers send.
WriteBuf new_write_buf_with_handshake(const PeerConnection& conn) {
  WriteBuf buf(kWriteBufLen);
  serialize_handshake(Handshake::make(conn.info_hash, conn.peer_id), buf);
  return buf;
}

// What a finished handshake leaves for the runner. The read buffer goes along with the halves
// because it may already hold bytes the peer sent after its handshake.
struct HandshakeDone {
  PeerHalves halves;
  ReadBuf read_buf;
  Handshake peer;
  ConnectionKind kind;
};

// The plain attempt on an open connection: write ours, read theirs.
rt::Task<EngineResult<Handshake>> plain_handshake(PeerHalves& halves, ReadBuf& read_buf, ByteSpan ours,
                                                  Duration timeout) {
  // Our write must finish before the read starts, and each step gets the timeout anew, so the
  // whole attempt can last about twice as long.
  auto w = co_await with_timeout<Ok>("writing", timeout, write_handshake_bytes(*halves.writer, ours));
  if (!w) co_return unexpected(std::move(w).error());
  co_return co_await read_handshake(read_buf, *halves.reader, timeout);
}

// One connection whose MSE handshake carries ours; `zero_led_secret` as mse_handshake_outgoing sets it.
rt::Task<EngineResult<HandshakeDone>> mse_dial(const PeerConnection& conn, ByteSpan ours, Duration timeout,
                                               bool& zero_led_secret) {
  const auto& o = conn.options;
  auto stream = co_await with_timeout<ConnectedStream>("connecting mse fallback", o.connect_timeout_or_default(),
                                                       conn.connector->connect_stream(conn.addr));
  if (!stream) co_return unexpected(std::move(stream).error());
  // Offers both plain and RC4, leaving the choice to the peer. Our handshake is copied, since the
  // span must stay usable for another dial.
  auto mse = co_await mse_handshake_outgoing(std::move(stream->halves.reader), std::move(stream->halves.writer),
                                             conn.info_hash, kCryptoPlain | kCryptoRc4,
                                             std::vector<std::uint8_t>(ours.begin(), ours.end()), timeout,
                                             &zero_led_secret);
  if (!mse) co_return unexpected(std::move(mse).error());
  // Uses the halves that MSE returned, as the raw ones were moved into it, and a fresh read
  // buffer, since bytes from the plain attempt belong to another connection. The empty handshake
  // is filled in below.
  HandshakeDone done{PeerHalves{std::move(mse->reader), std::move(mse->writer)}, ReadBuf(kReadBufInitial), {},
                     stream->kind};
  auto peer = co_await read_handshake(done.read_buf, *done.halves.reader, timeout);
  if (!peer) co_return unexpected(std::move(peer).error());
  done.peer = *peer;
  rt::log::debug(kPeerConnectionLog, "connected via MSE/PE fallback addr={} is_rc4={}", conn.addr, mse->is_rc4);
  co_return std::move(done);
}

// How libtorrent 2.0 ends a connection whose key it got wrong: it closes (or resets) it during the
// handshake, seen by our next read or write of it.
bool dropped_during_handshake(const EngineError& e) {
  using K = EngineError::Kind;
  if (e.kind() == K::PeerDisconnectedReadingHandshake) return true;
  // A disconnect while reading is enough by itself; a read or write error counts only with one of
  // the three codes below, so a timeout does not lead to another dial.
  if (e.kind() != K::ReadHandshake && e.kind() != K::WriteHandshake) return false;
  if (!e.io()) return false;
  const auto& code = e.io()->code;
  return code == std::errc::connection_reset || code == std::errc::broken_pipe || code == std::errc::connection_aborted;
}

// The retry under encryption. libtorrent 2.0 drops an initiator whose shared secret starts with a
// zero byte (1 key in 256); our key goes out before the peer's arrives, so only a new connection
// with a new key helps: a dial lost that way, and only that way, is made once more.
rt::Task<EngineResult<HandshakeDone>> mse_fallback(const PeerConnection& conn, ByteSpan ours, Duration timeout) {
  bool zero_led = false;
  auto first = co_await mse_dial(conn, ours, timeout, zero_led);
  // All three conditions are needed for another try: the dial failed, the secret began with a zero
  // byte, and the peer dropped us during the handshake. Otherwise the first outcome stands.
  if (first || !zero_led || !dropped_during_handshake(first.error())) co_return first;
  rt::log::debug(kPeerConnectionLog, "MSE/PE dial with a zero-led shared secret failed, dialling once more addr={} err={}", conn.addr,
                 first.error().text(true));
  // Returned whatever it is, even if this secret starts with zero too. One call to
  // connect_with_mse_fallback therefore makes at most three connections: one plain and two under
  // MSE.
  co_return co_await mse_dial(conn, ours, timeout, zero_led);
}

}  // namespace

std::optional<DecodedPeerId> decode_azureus_id(const PeerId& id) {
  const auto& b = id.bytes;
  // Expects a dash, two letters, four letters or digits, and a dash: an id starting with
  // "-AB1234-" gives client "AB" and version "1234". Other ids give nullopt, which only affects
  // the log text.
  if (b[0] != '-' || b[7] != '-') return std::nullopt;
  if (!std::isalpha(b[1]) || !std::isalpha(b[2])) return std::nullopt;
  for (int i = 3; i < 7; ++i)
    if (!std::isalnum(b[i])) return std::nullopt;
  return DecodedPeerId{std::string(id.view().substr(1, 2)), std::string(id.view().substr(3, 4))};
}

std::string to_string(const std::optional<DecodedPeerId>& d) {
  if (!d) return "None";
  // Doubled braces print as single ones: Some(AzureusStyle { kind: "AB", version: "1234" }).
  return fmt::format("Some(AzureusStyle {{ kind: \"{}\", version: \"{}\" }})", d->client, d->version);
}

rt::Task<EngineResult<Ok>> connect_with_mse_fallback(const PeerConnection& conn, WriterQueue queue,
                                                     HaveBroadcast haves) {
  const auto& o = conn.options;
  // Taken before the first dial, so the time reported to the handler includes a failed plain
  // attempt and the retry.
  const rt::Instant started = co_await rt::now();

  auto first = co_await with_timeout<ConnectedStream>("connecting", o.connect_timeout_or_default(),
                                                      conn.connector->connect_stream(conn.addr));
  // No fallback for a failed connect: the retry under encryption answers failed handshakes only.
  if (!first) co_return unexpected(std::move(first).error());

  const Duration fallback_timeout = fallback_handshake_timeout(o);
  const Duration plain_timeout = plain_handshake_timeout(o);
  WriteBuf write_buf = new_write_buf_with_handshake(conn);
  // A view into write_buf, used by the plain attempt and by each MSE dial. write_buf must not be
  // moved or written until those are over.
  const ByteSpan ours(write_buf.data(), kHandshakeLen);
  ReadBuf read_buf(kReadBufInitial);

  auto plain = co_await plain_handshake(first->halves, read_buf, ours, plain_timeout);
  if (plain) {
    co_return co_await accept_outgoing_handshake(conn, std::move(first->halves), std::move(read_buf),
                                                 std::move(write_buf), *plain, first->kind, started, std::move(queue),
                                                 std::move(haves));
  }
  if (!leads_to_fallback(plain.error())) co_return unexpected(std::move(plain).error());
  rt::log::trace(kPeerConnectionLog, "plaintext handshake rejected/timed out, retrying with MSE/PE addr={} err={}", conn.addr,
                 plain.error().text(true));

  // The first connection stays open until the retry has ended either way.
  auto retried = co_await mse_fallback(conn, ours, fallback_timeout);
  // Closes our side of the first connection before the runner starts; otherwise it would stay open
  // as long as the second one runs.
  first->halves = {};
  if (!retried) co_return unexpected(std::move(retried).error());
  // Moves out the halves and the buffer but not the peer's handshake, which is passed by reference
  // and stays in this frame while the call is awaited.
  co_return co_await accept_outgoing_handshake(conn, std::move(retried->halves), std::move(retried->read_buf),
                                               std::move(write_buf), retried->peer, retried->kind, started,
                                               std::move(queue), std::move(haves));
}

rt::Task<EngineResult<Ok>> accept_outgoing_handshake(const PeerConnection& conn, PeerHalves halves, ReadBuf read_buf,
                                                     WriteBuf write_buf, const Handshake& peer, ConnectionKind kind,
                                                     rt::Instant started, WriterQueue queue, HaveBroadcast haves) {
  conn.handler->on_transport_connected((co_await rt::now()) - started);
  rt::log::trace(kPeerConnectionLog, "connected peer_id={} decoded_id={}", peer.peer_id.to_hex(), to_string(decode_azureus_id(peer.peer_id)));
  // The handler's on_peer_handshake runs only after both checks, so it does not see a handshake
  // for another torrent or one carrying our own id.
  if (peer.info_hash != conn.info_hash) co_return unexpected(EngineError(EngineError::Kind::WrongInfoHash));
  if (peer.peer_id == conn.peer_id) co_return unexpected(EngineError(EngineError::Kind::ConnectingToOurselves));
  // The handler may refuse the peer here, for instance when the metadata reader finds no extension
  // support; its error then ends the connection.
  if (auto r = conn.handler->on_peer_handshake(peer, kind); !r) co_return unexpected(EngineError::error_value(std::move(r).error()));
  co_return co_await run_peer_connection(conn, std::move(halves), std::move(read_buf), std::move(write_buf),
                                         peer.supports_extended(), peer.supports_fast(), std::move(queue),
                                         std::move(haves));
}

rt::Task<EngineResult<Ok>> run_incoming_connection(const PeerConnection& conn, WriterQueue queue,
                                                   HaveBroadcast haves, CheckedIncomingConnection checked) {
  const Duration rw = conn.options.rw_timeout_or_default();
  // Refers into checked, whose halves and read buffer are moved out further down. The handshake
  // itself is not, so the flags can still be read in that call.
  const Handshake& peer = checked.handshake;
  if (peer.info_hash != conn.info_hash) co_return unexpected(EngineError(EngineError::Kind::WrongInfoHash));
  if (peer.peer_id == conn.peer_id) co_return unexpected(EngineError(EngineError::Kind::ConnectingToOurselves));
  rt::log::trace(kPeerConnectionLog, "incoming connection: id={}", to_string(decode_azureus_id(peer.peer_id)));

  WriteBuf write_buf = new_write_buf_with_handshake(conn);
  // Our reply goes out only after the checks above, so a peer with the wrong info hash gets no
  // handshake from us. The handler is told after the write has succeeded.
  auto w = co_await with_timeout<Ok>("writing handshake", rw,
                                     write_handshake_bytes(*checked.halves.writer, ByteSpan(write_buf.data(), kHandshakeLen)));
  if (!w) co_return unexpected(std::move(w).error());
  if (auto r = conn.handler->on_peer_handshake(peer, checked.kind); !r)
    co_return unexpected(EngineError::error_value(std::move(r).error()));
  co_return co_await run_peer_connection(conn, std::move(checked.halves), std::move(checked.read_buf),
                                         std::move(write_buf), peer.supports_extended(), peer.supports_fast(),
                                         std::move(queue), std::move(haves));
}

}  // namespace libpeerweave
