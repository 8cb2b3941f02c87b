#pragma once
// One connection to one peer for one torrent: opening the transport, the BitTorrent handshake in
// plain text with one retry under Message Stream Encryption, and the message loop that runs the
// peer wire protocol on a reader half and a writer half.
//
// The connection knows nothing about torrents: it reports to a PeerConnectionHandler. Everything
// here runs inside the caller's task; dropping (cancelling) a road closes its connections.
// Events go to the log target "libpeerweave::peer_connection".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/error_value.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-core/lengths.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "libpeerweave-peer-protocol/extended.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave-peer-protocol/read_buf.hpp"
#include "libpeerweave/detail/blocking_spawner.hpp"
#include "incoming_check.hpp"
#include "libpeerweave/peer_connection_options.hpp"
#include "libpeerweave/stream_connect.hpp"
#include "writer_request.hpp"
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

using Ok = std::monostate;
using HandlerResult = Expected<Ok, ErrorValue>;

// What a connection reports to and asks of its owner. One object per connection, called only from
// the connection's task, never twice at once. Messages handed over borrow their bytes from the
// connection's read buffer: copy what you keep.
class PeerConnectionHandler {
 public:
  virtual ~PeerConnectionHandler() = default;

  // Outgoing connections only: the connect and handshake took `elapsed`.
  virtual void on_transport_connected(Duration elapsed) = 0;
  // The peer's checked handshake; an error refuses the peer.
  virtual HandlerResult on_peer_handshake(const Handshake& h, ConnectionKind kind) = 0;
  // Completes our extended handshake (ids, yourip and v are set already).
  virtual void build_extended_handshake(ExtendedHandshake& h) = 0;
  virtual bool has_pieces_to_announce() = 0;
  // Serialises a whole Bitfield message into `out`; returns its size. Fails when it does not fit.
  virtual Expected<std::size_t, ErrorValue> write_bitfield(MutByteSpan out) = 0;
  // The size of the message write_bitfield makes (length prefix included); 0 when unknown.
  virtual std::size_t bitfield_message_len() { return 0; }
  // True while replies are expected from the peer: reads then use the shorter time-out.
  virtual bool awaits_data() = 0;
  virtual HandlerResult on_extended_handshake(const ExtendedHandshake& h) = 0;
  // Every message other than an extended handshake.
  virtual rt::Task<HandlerResult> handle_message(const PeerMessage& m) = 0;
  // Whether the peer should hear of our new piece.
  virtual bool announce_have(std::uint32_t piece) = 0;
  // Fills `out` (exactly the chunk's size) with the chunk's bytes. Blocking work.
  virtual HandlerResult read_chunk(const ChunkInfo& chunk, MutByteSpan out) = 0;
  virtual void count_uploaded(std::uint64_t bytes) = 0;
};

// The fields of one connection attempt, fixed at construction.
struct PeerConnection {
  std::shared_ptr<PeerConnectionHandler> handler;
  SocketAddr addr;
  InfoHash info_hash;
  PeerId peer_id;               // ours
  PeerConnectionOptions options;
  std::shared_ptr<const StreamConnector> connector;
  BlockingSpawner spawner{1, false};  // reads upload chunks
  std::string client_name;      // sent as "v" in our extended handshake
};

using WriterQueue = rt::mpsc::UnboundedReceiver<WriterRequest>;
using WriterQueueSender = rt::mpsc::UnboundedSender<WriterRequest>;
// Newly verified piece indexes of the torrent.
using HaveBroadcast = rt::broadcast::Receiver<std::uint32_t>;

inline constexpr std::size_t kWriteBufLen = 16500;
using WriteBuf = std::vector<std::uint8_t>;

// The outgoing road: connect, plain handshake, and on a failure that looks like a refusal of plain
// text one more connection under MSE; then the message loop. Success when the loop ended without
// error, else the error of the step that failed.
rt::Task<EngineResult<Ok>> connect_with_mse_fallback(const PeerConnection& conn, WriterQueue queue,
                                                     HaveBroadcast haves);

// The incoming road, after the session's check and the torrent's admission: checks the handshake
// again, sends ours, runs the loop.
rt::Task<EngineResult<Ok>> run_incoming_connection(const PeerConnection& conn, WriterQueue queue,
                                                   HaveBroadcast haves, CheckedIncomingConnection checked);

// The common tail of the outgoing road once a handshake was read: counts the connect, checks the
// info hash and the peer id, asks the handler, runs the loop. `started` is when the road began.
rt::Task<EngineResult<Ok>> accept_outgoing_handshake(const PeerConnection& conn, PeerHalves halves, ReadBuf read_buf,
                                                     WriteBuf write_buf, const Handshake& peer, ConnectionKind kind,
                                                     rt::Instant started, WriterQueue queue, HaveBroadcast haves);

// The message loop: the writer sends the initial frames, then what is queued, Have messages for
// new pieces and keep-alives; the reader hands every message to the handler. Whichever half ends
// first ends the connection with its result.
rt::Task<EngineResult<Ok>> run_peer_connection(const PeerConnection& conn, PeerHalves halves, ReadBuf read_buf,
                                               WriteBuf write_buf, bool supports_extended, bool supports_fast,
                                               WriterQueue queue, HaveBroadcast haves);

// "-lt2080-..." as {client, version}; none for ids of other styles.
struct DecodedPeerId {
  std::string client;
  std::string version;
};
std::optional<DecodedPeerId> decode_azureus_id(const PeerId& id);
std::string to_string(const std::optional<DecodedPeerId>& d);

}  // namespace libpeerweave
