#pragma once
// Validated socket options, the values every stream of a socket copies at creation.

#include <cstdint>

#include "libpeerweave-utp/time.hpp"

namespace libpeerweave::utp {

struct ValidatedOpts {
  std::uint64_t mtu_probe_max_retransmissions = 1;
  Duration remote_inactivity_timeout = 65s;
  std::uint16_t link_mtu = 1500;
  std::uint64_t vsock_rx_bufsize = 8 * 1024 * 1024;
  std::uint64_t vsock_tx_bufsize = 64 * 1024;
  std::uint64_t vsock_tx_bufsize_max = 4 * 1024 * 1024;
  std::uint64_t max_retransmissions = 5;
  std::uint64_t max_active_streams = 128;
  bool nagle = true;
  bool congestion_tracing = false;
  bool linger_last_ack = true;  // wait for the acknowledgement of our FIN in LastAck
};

}  // namespace libpeerweave::utp
