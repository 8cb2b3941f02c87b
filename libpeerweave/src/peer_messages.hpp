#pragma once
// The live torrent's side of one connection: the handler the connection loop reports to. It keeps
// the peer's view in the peer table up to date (its pieces, whether it chokes us, what it allows
// and suggests), resizes the request window on chokes, unchokes, rejects and the peer's "reqq",
// learns from the peer's extended handshake, fills ours, and runs one peer-exchange sender per
// peer. Received pieces go to chunk receipt, requests to upload serving.
//
// All handlers of one connection run one at a time on its reader. Events go to
// "libpeerweave::torrent_state::live".

#include <cstdint>
#include <memory>

#include "peer_connection.hpp"
#include "peer_context.hpp"

namespace libpeerweave {

class LivePeerHandler final : public PeerConnectionHandler {
 public:
  explicit LivePeerHandler(PeerContextHandle ctx) : ctx_(std::move(ctx)) {}

  void on_transport_connected(Duration elapsed) override;
  HandlerResult on_peer_handshake(const Handshake& h, ConnectionKind kind) override;
  void build_extended_handshake(ExtendedHandshake& h) override;
  bool has_pieces_to_announce() override;
  Expected<std::size_t, ErrorValue> write_bitfield(MutByteSpan out) override;
  std::size_t bitfield_message_len() override;
  bool awaits_data() override;
  HandlerResult on_extended_handshake(const ExtendedHandshake& h) override;
  rt::Task<HandlerResult> handle_message(const PeerMessage& m) override;
  bool announce_have(std::uint32_t piece) override;
  HandlerResult read_chunk(const ChunkInfo& chunk, MutByteSpan out) override;
  void count_uploaded(std::uint64_t bytes) override;

  [[nodiscard]] const PeerContextHandle& context() const { return ctx_; }

 private:
  PeerContextHandle ctx_;
};

// The handlers of the peer's messages.
HandlerResult on_bitfield(PeerContext& ctx, ByteSpan bytes);
void on_have(PeerContext& ctx, std::uint32_t piece);
void on_have_all(PeerContext& ctx);
void on_have_none(PeerContext& ctx);
void on_choked(PeerContext& ctx);
void on_unchoked(PeerContext& ctx);
void on_peer_interested(PeerContext& ctx);
void on_allowed_fast(PeerContext& ctx, std::uint32_t piece);
void on_suggest_piece(PeerContext& ctx, std::uint32_t piece);
void on_reject_request(PeerContext& ctx, const Request& r);
void on_pex_message(PeerContext& ctx, const UtPex& pex);
void on_extended_handshake(PeerContext& ctx, const ExtendedHandshake& h);
// Our handshake's "metadata_size", "reqq" and "p".
void build_extended_handshake(const LiveTorrentState& live, ExtendedHandshake& h);

// Whether a "yourip" can be our own public address: no private, link-local or unusable IPv4
// address, IPv6 only in 2000::/3. A mapped IPv4 address counts as IPv4.
bool acceptable_yourip(const IpAddr& ip);
// Unusable as a peer address: unspecified, loopback, multicast, reserved, broadcast, documentation.
bool is_junk_peer_ip(const IpAddr& ip);

// Tells the peer every minute (first after 4 s) about the live peers we dialled and those gone.
rt::Task<EvStatus> pex_sender_loop(LiveHandle live, WriterQueueSender writer, SocketAddr peer);

inline constexpr std::size_t kMaxPexPeersPerMessage = 50;

}  // namespace libpeerweave
