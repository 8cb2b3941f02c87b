#pragma once
// What a live torrent does with a peer's handshake: it refuses a connection to ourselves and a
// second address of a client it already knows (keeping one of the two addresses), and marks the
// peer live otherwise.
//
// Events go to "libpeerweave::torrent_state::live".

#include <string>

#include "peer_context.hpp"

namespace libpeerweave {

// Why the handshake hook refused a peer. The reconnect rules decide on the kind; the texts are
// what the logs show.
struct HandshakeRefusal {
  enum class Kind {
    ConnectedToSelf,  // "connected to self"
    DuplicateClient,  // "duplicate peer id (alias of {kept})"
  };
  Kind kind = Kind::ConnectedToSelf;
  SocketAddr kept;  // DuplicateClient: the address kept for the client

  [[nodiscard]] std::string text() const;
};

// The peer's handshake was read: refuses ourselves and duplicate clients (a `HandshakeRefusal`
// at the error's root), else marks it live.
HandlerResult on_peer_handshake(PeerContext& ctx, const Handshake& h, ConnectionKind kind);
// Decides which of two addresses of one client is kept.
void resolve_duplicate_client(LiveTorrentState& live, const SocketAddr& a, const SocketAddr& b);

}  // namespace libpeerweave
