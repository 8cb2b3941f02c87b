#include "incoming_check.hpp"

#include <algorithm>
#include <cstring>

#include "libpeerweave-peer-protocol/mse.hpp"
#include "libpeerweave-peer-protocol/mse_stream.hpp"
#include "libpeerweave-peer-protocol/with_timeout.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kIncomingCheckLog = "libpeerweave::session";
constexpr auto kMaxCheckStep = std::chrono::seconds(8);
constexpr std::string_view kPrefixLabel = "reading handshake prefix";
constexpr std::size_t kPlainPrefixLen = 1 + kProtocolString.size();  // "\x13BitTorrent protocol"

bool incoming_check_is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6().is_loopback();
}

// Reads until `buf` holds `want` bytes, each read bounded by `timeout`.
rt::Task<EngineResult<std::monostate>> read_prefix(PeerReader& reader, std::vector<std::uint8_t>& buf, std::size_t want,
                                       Duration timeout) {
  while (buf.size() < want) {
    std::size_t have = buf.size();
    buf.resize(want);
    auto step = [&]() -> rt::Task<EngineResult<std::size_t>> {
      auto r = co_await reader.read_some({MutByteSpan(buf).subspan(have), MutByteSpan()});
      if (r.ec) co_return unexpected(EngineError::read_handshake(IoError{r.ec, {}}));
      if (r.n == 0) co_return unexpected(EngineError(EngineError::Kind::PeerDisconnectedReadingHandshake));
      co_return r.n;
    };
    auto n = co_await with_timeout<std::size_t>(std::string(kPrefixLabel), timeout, step());
    buf.resize(have + (n ? *n : 0));
    if (!n) co_return unexpected(std::move(n).error());
  }
  co_return std::monostate{};
}

struct Prefixed {
  PeerHalves halves;
  bool rc4 = false;
};

// Tells plain from encrypted by the first bytes and runs the MSE responder when needed.
rt::Task<EngineResult<Prefixed>> read_prefix_and_decrypt(IncomingSession& session, PeerHalves halves,
                                                         Duration timeout) {
  std::vector<std::uint8_t> first;
  auto r = co_await read_prefix(*halves.reader, first, 1, timeout);
  if (!r) co_return unexpected(std::move(r).error());
  // A first byte of 19 is the protocol string's length, unless it starts an MSE public key (1 in
  // 256 keys do): only the whole protocol string picks the plain road. Ya is 96 bytes, so reading
  // 20 never stalls an encrypting peer.
  if (first[0] == kProtocolString.size()) {
    auto r = co_await read_prefix(*halves.reader, first, kPlainPrefixLen, timeout);
    if (!r)
      co_return unexpected(std::move(r).error());
    if (std::memcmp(first.data() + 1, kProtocolString.data(), kProtocolString.size()) == 0) {
      auto reader = std::make_unique<MseReadStream>(std::move(halves.reader), std::move(first), std::nullopt);
      co_return Prefixed{PeerHalves{std::move(reader), std::move(halves.writer)}};
    }
  }
  auto mse = co_await mse_handshake_incoming(std::move(halves.reader), std::move(halves.writer), std::move(first),
                                             timeout, [&](const Id20& req2) { return session.lookup_req2(req2); });
  if (!mse) co_return unexpected(std::move(mse).error());
  // The torrent is the one the peer's handshake names, not the one its key matched.
  co_return Prefixed{PeerHalves{std::move(mse->reader), std::move(mse->writer)}, mse->is_rc4};
}

}  // namespace

rt::Task<Expected<CheckedIncomingConnection, ErrorValue>> check_incoming_handshake(IncomingSession& session,
                                                                                 SocketAddr addr, ConnectionKind kind,
                                                                                 PeerHalves halves) {
  const Duration timeout = std::min<Duration>(session.peer_options().rw_timeout_or_default(), kMaxCheckStep);
  const IpAddr ip = addr.address();

  if (session.blocklist_contains(ip)) {
    session.count_blocked_incoming();
    co_return unexpected(ErrorValue::msg(fmt::format("Incoming ip {} is in blocklist", ip.to_string())));
  }
  if (auto allowed = session.allowlist_contains(ip); allowed && !*allowed) {
    session.count_blocked_incoming();
    co_return unexpected(ErrorValue::msg(fmt::format("Incoming ip {} is not in allowlist", ip.to_string())));
  }

  auto prefixed = co_await read_prefix_and_decrypt(session, std::move(halves), timeout);
  if (!prefixed)
    co_return unexpected(std::move(prefixed).error().into_value().context("error checking incoming MSE/plaintext prefix"));
  if (prefixed->rc4) rt::log::debug(kIncomingCheckLog, "accepted incoming connection via MSE/PE addr={}", addr);

  CheckedIncomingConnection c{{}, std::move(prefixed->halves), ReadBuf(kReadBufInitial), kind, addr};
  auto hs = co_await read_handshake(c.read_buf, *c.halves.reader, timeout);
  if (!hs) co_return unexpected(std::move(hs).error().into_value().context("error reading handshake"));
  c.handshake = *hs;
  rt::log::trace(kIncomingCheckLog, "received handshake from {}: {}", addr, c.handshake.record_form());

  if (c.handshake.peer_id == session.peer_id()) {
    // Loopback addresses are shared by every program on this machine: never remember them.
    if (!incoming_check_is_loopback(ip)) session.insert_own_address(ip);
    co_return unexpected(ErrorValue::msg("seems like we are connecting to ourselves, ignoring"));
  }
  co_return std::move(c);
}

}  // namespace libpeerweave
