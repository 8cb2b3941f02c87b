#pragma once
// The check a listener runs on every accepted connection before any torrent sees it: block and
// allow lists, plain or encrypted handshake told apart by its first bytes, the MSE responder, the
// peer's BitTorrent handshake, the refusal of connections from ourselves, the torrent the
// handshake names and a wait of at most 5 s for it to be live.
//
// Events go to the log target "libpeerweave::session".

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave-peer-protocol/read_buf.hpp"
#include "libpeerweave/peer_connection_options.hpp"
#include "libpeerweave/stream_connect.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// A connection that passed the check, for the torrent's admission and the incoming road.
struct CheckedIncomingConnection {
  Handshake handshake;      // the peer's
  PeerHalves halves;        // MSE halves when the peer used MSE
  ReadBuf read_buf;         // holds whatever followed the handshake
  ConnectionKind kind = ConnectionKind::Tcp;
  SocketAddr addr;
};

// What the check reads and changes of the session. Calls come from the listener's task; an
// implementation takes its own locks and holds none across the check's waits.
class IncomingSession {
 public:
  virtual ~IncomingSession() = default;
  [[nodiscard]] virtual PeerConnectionOptions peer_options() const = 0;
  [[nodiscard]] virtual bool blocklist_contains(const IpAddr& ip) const = 0;
  // None when no allow list is configured.
  [[nodiscard]] virtual std::optional<bool> allowlist_contains(const IpAddr& ip) const = 0;
  virtual void count_blocked_incoming() = 0;
  [[nodiscard]] virtual PeerId peer_id() const = 0;
  virtual void insert_own_address(const IpAddr& ip) = 0;
  // The info hash of the torrent whose HASH("req2", info hash) is `req2` (see find_req2).
  [[nodiscard]] virtual std::optional<InfoHash> lookup_req2(const Id20& req2) const = 0;
};

// One managed torrent as the check sees it; `Live` is the session's live torrent state.
template <class Live>
class IncomingTorrent {
 public:
  virtual ~IncomingTorrent() = default;
  [[nodiscard]] virtual std::uint64_t id() const = 0;
  // Completes once the torrent has left its initialising state; an error when it went to error.
  virtual rt::Task<rt::Status> wait_until_initialized() = 0;
  // The live state, when live.
  [[nodiscard]] virtual std::shared_ptr<Live> live() const = 0;
};

template <class Live>
class IncomingCheckHost : public IncomingSession {
 public:
  [[nodiscard]] virtual std::shared_ptr<IncomingTorrent<Live>> find_torrent(const InfoHash& info_hash) const = 0;
};

// Scans `info_hashes` for the one whose HASH("req2", info hash) equals `req2`: one SHA-1 per
// torrent, no index.
template <class Range>
std::optional<InfoHash> find_req2(const Range& info_hashes, const Id20& req2);

// The bytes part of the check (address filter to self check). Returns the connection, or an
// error value whose outermost text is one of the check's messages.
rt::Task<Expected<CheckedIncomingConnection, ErrorValue>> check_incoming_handshake(IncomingSession& session,
                                                                                 SocketAddr addr, ConnectionKind kind,
                                                                                 PeerHalves halves);

// How long the check waits for a torrent that is still initialising.
inline constexpr Duration kIncomingLiveWait = std::chrono::seconds(5);

// Waits for the torrent to be live; the message "torrent {} is not live, ignoring connection".
template <class Live>
rt::Task<Expected<std::shared_ptr<Live>, ErrorValue>> wait_for_live_torrent(IncomingTorrent<Live>& torrent);

template <class Live>
using IncomingCheckResult = Expected<std::pair<std::shared_ptr<Live>, CheckedIncomingConnection>, ErrorValue>;

// The whole check of one accepted connection. Dropping the await closes the connection.
template <class Live>
rt::Task<IncomingCheckResult<Live>> check_incoming_connection(IncomingCheckHost<Live>& session, SocketAddr addr,
                                                              ConnectionKind kind, PeerHalves halves) {
  auto checked = co_await check_incoming_handshake(session, addr, kind, std::move(halves));
  if (!checked) co_return unexpected(std::move(checked).error());
  const auto& ih = checked->handshake.info_hash;
  auto torrent = session.find_torrent(ih);
  if (!torrent) co_return unexpected(ErrorValue::msg(fmt::format("didn't find a matching torrent {}", ih.to_hex())));
  auto live = co_await wait_for_live_torrent(*torrent);
  if (!live) co_return unexpected(std::move(live).error());
  co_return std::pair{std::move(live).value(), std::move(checked).value()};
}

}  // namespace libpeerweave

#include "incoming_check_impl.hpp"
