#pragma once
// Outgoing uTP connections of the session's uTP socket, as the stream connector dials them.

#include <memory>

#include "libpeerweave-utp/socket.hpp"
#include "libpeerweave/stream_connect.hpp"

namespace libpeerweave {

std::shared_ptr<UtpDialer> utp_socket_dialer(utp::UtpSocket socket);

}  // namespace libpeerweave
