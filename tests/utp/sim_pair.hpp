#pragma once
// Opens a connection between the two ends of a Sim the way the dispatcher does: the accepting side
// is created from a SYN, the connecting side from the SYN-ACK that comes back.

#include "sim_link.hpp"

namespace libpeerweave::utp::test {

inline const Endpoint kEnd0(boost::asio::ip::make_address("127.0.0.1"), 6881);
inline const Endpoint kEnd1(boost::asio::ip::make_address("127.0.0.1"), 6882);

inline void connect_pair(Sim& sim, const ValidatedOpts& o, std::uint16_t syn_seq, std::uint16_t accept_seq,
                         std::uint16_t conn_id = 1000) {
  UtpHeader syn;
  syn.htype = UtpPacketType::ST_SYN;
  syn.connection_id = conn_id;
  syn.seq_nr = syn_seq;
  syn.wnd_size = static_cast<std::uint32_t>(o.vsock_rx_bufsize);
  const Instant syn_sent = sim.clock.now;
  sim.make_stream(1, o, utp_accept_creation(kEnd0, syn, accept_seq));
  sim.on_orphan = [&sim, o, syn, syn_sent](int side, const UtpMessage& m) {
    if (side != 0 || m.header.htype != UtpPacketType::ST_STATE || m.header.ack_nr != syn.seq_nr) return;
    sim.make_stream(0, o, utp_connect_creation(kEnd1, m.header, sim.clock.now - syn_sent));
  };
}

}  // namespace libpeerweave::utp::test
