#pragma once
// Outgoing uTP connections of the session's uTP socket, as the stream connector dials them, and
// the peer-stream halves of any uTP stream (dialled or accepted).

#include <memory>

#include "libpeerweave-utp/socket.hpp"
#include "libpeerweave/stream_connect.hpp"

namespace libpeerweave {

// Dials through `socket`; a failure carries the uTP layer's text ("dispatcher dead" once the
// socket was cancelled). No time limit of its own: the caller bounds the connect.
std::shared_ptr<UtpDialer> utp_socket_dialer(utp::UtpSocket socket);

// The stream's halves as the peer connection reads and writes them; end of stream reads 0 bytes.
PeerHalves utp_stream_halves(utp::UtpStream stream);

}  // namespace libpeerweave
