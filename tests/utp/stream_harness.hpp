#pragma once
// One uTP stream on a virtual clock with the test playing its peer by hand: every packet the stream
// sends is kept with the instant it left, and every packet it gets is the test's own.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave-utp/message.hpp"
#include "libpeerweave-utp/virtual_socket.hpp"

namespace libpeerweave::utp::stream_test {

const Endpoint kPeer(boost::asio::ip::make_address("127.0.0.1"), 6881);

inline std::int64_t ms_of(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The peer's handshake packets. Our SYN had seq_nr 100; the peer starts at 500. The accepting case
// answers a SYN with seq_nr 700 and picks 300 for itself.
inline UtpHeader syn_ack_from_peer() {
  UtpHeader h;
  h.htype = UtpPacketType::ST_STATE;
  h.connection_id = 1000;
  h.seq_nr = 500;
  h.ack_nr = 100;
  h.wnd_size = 1 << 20;
  return h;
}
inline UtpHeader syn_from_peer() {
  UtpHeader h;
  h.htype = UtpPacketType::ST_SYN;
  h.connection_id = 2000;
  h.seq_nr = 700;
  h.wnd_size = 1 << 20;
  return h;
}

// One stream on a virtual clock. Everything it sends is kept with the instant it left.
class Harness : public StreamLink {
 public:
  struct Sent {
    Duration at;  // since the stream was made
    UtpMessage m;
  };

  Instant now() override { return t_; }
  SendOutcome send(const Endpoint&, std::span<const std::span<const std::uint8_t>> parts, std::size_t total,
                   bool) override {
    if (full) {
      ++full_refusals;
      return {SendOutcome::Kind::SocketFull, {}};
    }
    if (largest_datagram && total > *largest_datagram) {
      refused.push_back(total);
      SendOutcome out;
      out.kind = SendOutcome::Kind::Error;
      out.error = std::make_error_code(std::errc::message_size);
      return out;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(total);
    for (auto p : parts) bytes.insert(bytes.end(), p.begin(), p.end());
    auto m = utp_deserialize_message(bytes);
    EXPECT_TRUE(m) << "the stream sent a malformed datagram";
    if (m) sent.push_back({t_ - t0_, std::move(*m)});
    return {};
  }

  // The connecting side, made from the peer's SYN-ACK after a handshake of `rtt`.
  void connect(ValidatedOpts o, Duration rtt) { make(o, utp_connect_creation(kPeer, syn_ack_from_peer(), rtt)); }
  // The accepting side, made from the peer's SYN; it has no RTT sample.
  void accept(ValidatedOpts o) { make(o, utp_accept_creation(kPeer, syn_from_peer(), 300)); }

  void make(const ValidatedOpts& o, StreamCreation c) {
    vs = std::make_unique<VirtualSocket>(o, t0_, std::move(c), this, [this] { woken_ = true; });
    poll();
    tx = std::make_unique<TxWriter>(vs->user_tx());
    rx = std::make_unique<RxReader>(vs->user_rx());
  }

  // Moves virtual time to `t0 + at`, polling the stream whenever it is woken or its deadline comes.
  void run_to(Duration at) {
    const Instant until = t0_ + at;
    for (int guard = 0; !end; ++guard) {
      if (guard > 100000) {
        ADD_FAILURE() << "the stream keeps asking to be polled at " << ms_of(t_ - t0_) << " ms";
        return;
      }
      if (woken_) {
        poll();
        continue;
      }
      if (!wake_at_ || *wake_at_ > until) break;
      t_ = std::max(t_, *wake_at_);
      poll();
    }
    if (!end && until > t_) t_ = until;
  }

  // A packet from the peer, handled at once.
  void deliver(UtpPacketType type, std::uint16_t seq_nr, std::uint16_t ack_nr, std::size_t payload = 0,
               std::uint32_t wnd_size = 1 << 20) {
    UtpMessage m;
    m.header.htype = type;
    m.header.connection_id = vs->conn_id_recv();
    m.header.seq_nr = seq_nr;
    m.header.ack_nr = ack_nr;
    m.header.wnd_size = wnd_size;
    m.payload.assign(payload, 0x5a);
    vs->push_incoming(std::move(m));
    poll();
  }

  void write(std::size_t n) {
    const std::vector<std::uint8_t> bytes(n, 0x33);
    auto r = tx->write(bytes, [] {});
    ASSERT_EQ(r.kind, TxWriter::Outcome::Kind::Done);
    ASSERT_EQ(r.n, n);
  }

  // When packets of `type` left, in milliseconds since the stream was made.
  [[nodiscard]] std::vector<std::int64_t> times_of(UtpPacketType type) const {
    std::vector<std::int64_t> out;
    for (const auto& s : sent)
      if (s.m.header.htype == type) out.push_back(ms_of(s.at));
    return out;
  }
  [[nodiscard]] std::vector<std::uint16_t> data_seqs() const {
    std::vector<std::uint16_t> out;
    for (const auto& s : sent)
      if (s.m.header.htype == UtpPacketType::ST_DATA) out.push_back(s.m.header.seq_nr);
    return out;
  }
  [[nodiscard]] std::int64_t elapsed_ms() const { return ms_of(t_ - t0_); }
  [[nodiscard]] std::optional<Duration> deadline_in(const Timer& t) const {
    if (!t.deadline) return std::nullopt;
    return *t.deadline - t0_;
  }

  // The socket can send again: it wakes the stream, as the UDP socket's writability wait does.
  void writable() {
    full = false;
    poll();
  }

  // A full socket refuses every datagram with "would block"; how many it refused.
  bool full = false;
  std::size_t full_refusals = 0;
  std::size_t polls = 0;
  // A path that refuses larger datagrams as too long; the sizes it refused.
  std::optional<std::size_t> largest_datagram;
  std::vector<std::size_t> refused;

  std::unique_ptr<VirtualSocket> vs;
  std::unique_ptr<TxWriter> tx;
  std::unique_ptr<RxReader> rx;
  std::vector<Sent> sent;
  std::optional<PollResult> end;  // once the stream finished or failed

 private:
  void poll() {
    woken_ = false;
    ++polls;
    PollResult r = vs->utp_stream_poll();
    if (r.kind != PollResult::Kind::Pending) end = r;
    wake_at_ = r.wake_at;
  }

  const Instant t0_ = Instant{} + std::chrono::hours(1);
  Instant t_ = t0_;
  std::optional<Instant> wake_at_;
  bool woken_ = false;
};

// A path MTU no larger than the starting segment, so that no MTU probe changes the segments.
inline ValidatedOpts no_probes() {
  ValidatedOpts o;
  o.link_mtu = 576;  // IPv4: mss = max_mss = 528
  return o;
}

}  // namespace libpeerweave::utp::stream_test
