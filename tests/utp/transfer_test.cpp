// Whole transfers between two streams over the simulated link: byte-exact delivery in both
// directions, clean close, under loss, duplication and reordering, across the sequence wrap.
#include <gtest/gtest.h>


#include "sim_pair.hpp"
#include "support/random_bytes.hpp"

namespace libpeerweave::utp::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::random_bytes;

struct Transfer {
  std::vector<std::uint8_t> a_to_b, b_to_a;
  std::vector<std::uint8_t> got_at_b, got_at_a;
  std::size_t sent_a = 0, sent_b = 0;
  bool eof_a = false, eof_b = false;
  std::unique_ptr<TxWriter> wa, wb;
  std::unique_ptr<RxReader> ra, rb;
  std::function<bool()> b_reads;  // when set, side 1 reads only while this holds
};

// Runs one transfer; side 0 connects, side 1 accepts. Each side writes its data, reads the peer's,
// then shuts its writer down and reads until the peer's end of stream.
void run_transfer(Sim& sim, const ValidatedOpts& o, Transfer& t, std::uint16_t syn_seq, std::uint16_t accept_seq) {
  connect_pair(sim, o, syn_seq, accept_seq);
  std::vector<std::uint8_t> buf(64 * 1024);
  auto step_side = [&](VirtualSocket* s, std::unique_ptr<TxWriter>& w, std::unique_ptr<RxReader>& r,
                       const std::vector<std::uint8_t>& out, std::size_t& sent, std::vector<std::uint8_t>& got,
                       bool& eof, std::size_t expected_in) {
    bool did = false;
    if (!w) {
      w = std::make_unique<TxWriter>(s->user_tx());
      r = std::make_unique<RxReader>(s->user_rx());
    }
    while (sent < out.size()) {
      auto res = w->write(std::span(out).subspan(sent, std::min<std::size_t>(out.size() - sent, 16384)), [] {});
      if (res.kind != TxWriter::Outcome::Kind::Done || res.n == 0) break;
      sent += res.n;
      did = true;
    }
    // A FIN ends the whole connection, so each side closes only once it has everything it expects.
    if (sent == out.size() && got.size() == expected_in) w->shutdown([] {});
    if (r.get() == t.rb.get() && t.b_reads && !t.b_reads()) return did;
    for (;;) {
      std::span<std::uint8_t> one(buf);
      auto res = r->read(std::span(&one, 1), [] {});
      if (res.kind == RxReader::Outcome::Kind::Bytes && res.n > 0) {
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
        did = true;
        continue;
      }
      if (res.kind == RxReader::Outcome::Kind::Eof && !eof) {
        eof = true;
        did = true;
      }
      break;
    }
    return did;
  };
  sim.app = [&] {
    bool did = false;
    if (sim.ends[0].stream && !sim.ends[0].result)
      did |= step_side(sim.ends[0].stream.get(), t.wa, t.ra, t.a_to_b, t.sent_a, t.got_at_a, t.eof_a, t.b_to_a.size());
    if (sim.ends[1].stream && !sim.ends[1].result && sim.ends[0].stream)
      did |= step_side(sim.ends[1].stream.get(), t.wb, t.rb, t.b_to_a, t.sent_b, t.got_at_b, t.eof_b, t.a_to_b.size());
    return did;
  };
  const bool finished = sim.run([&] { return sim.ends[0].result && sim.ends[1].result; });
  ASSERT_TRUE(finished) << "stalled at a=" << t.got_at_b.size() << " b=" << t.got_at_a.size();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sim.ends[i].result->kind, PollResult::Kind::Finished)
        << "side " << i << ": " << sim.ends[i].result->error.message();
  }
  // Readers keep what was queued before the stream ended, end of stream included.
  auto drain = [&](RxReader& r, std::vector<std::uint8_t>& got, bool& eof) {
    for (;;) {
      std::span<std::uint8_t> one(buf);
      auto res = r.read(std::span(&one, 1), [] {});
      if (res.kind != RxReader::Outcome::Kind::Bytes) {
        eof |= res.kind == RxReader::Outcome::Kind::Eof;
        return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
    }
  };
  drain(*t.ra, t.got_at_a, t.eof_a);
  drain(*t.rb, t.got_at_b, t.eof_b);
  EXPECT_EQ(t.got_at_b.size(), t.a_to_b.size());
  EXPECT_TRUE(t.got_at_b == t.a_to_b);
  EXPECT_EQ(t.got_at_a.size(), t.b_to_a.size());
  EXPECT_TRUE(t.got_at_a == t.b_to_a);
  EXPECT_TRUE(t.eof_a);
  EXPECT_TRUE(t.eof_b);
}

TEST(UtpTransfer, CleanLinkBothDirections) {
  Sim sim(LinkFaults{});
  ValidatedOpts o;
  Transfer t;
  t.a_to_b = random_bytes<Bytes>(3 * 1024 * 1024 + 17, 1);
  t.b_to_a = random_bytes<Bytes>(512 * 1024 + 5, 2);
  run_transfer(sim, o, t, 100, 200);
  // The first probe at the link MTU was acknowledged, so the segment size grew.
  EXPECT_EQ(sim.ends[0].stream->mss(), 1452);
}

TEST(UtpTransfer, TwentyMegabytesOverALossyReorderingLinkAcrossTheWrap) {
  LinkFaults f;
  f.loss = 0.05;
  f.duplicate = 0.02;
  f.delay = 20ms;
  f.jitter = 15ms;
  Sim sim(f, 7);
  ValidatedOpts o;
  o.nagle = false;
  o.linger_last_ack = true;
  Transfer t;
  t.a_to_b = random_bytes<Bytes>(20 * 1000 * 1000, 3);
  t.b_to_a = random_bytes<Bytes>(1000 * 1000, 4);
  // Both sides start a few hundred packets before the wrap; 20 MB needs more than 13,000 packets.
  run_transfer(sim, o, t, 65000, 65300);
}

TEST(UtpTransfer, SessionOptionsWithoutNagleOrLastAckLinger) {
  LinkFaults f;
  f.loss = 0.02;
  f.jitter = 5ms;
  Sim sim(f, 11);
  ValidatedOpts o;
  o.nagle = false;
  o.linger_last_ack = false;
  o.vsock_rx_bufsize = 262144;
  Transfer t;
  t.a_to_b = random_bytes<Bytes>(2 * 1024 * 1024, 5);
  t.b_to_a = random_bytes<Bytes>(1, 6);
  run_transfer(sim, o, t, 1, 2);
}

TEST(UtpTransfer, LostWindowUpdatesDoNotStallTheSender) {
  Sim sim(LinkFaults{});
  ValidatedOpts o;
  o.link_mtu = 576;  // segments of 528 bytes
  o.vsock_rx_bufsize = 4 * 528;
  // The reader takes its data every two seconds, so the window closes in between; every packet that
  // reopens it is lost.
  Instant next_read = sim.clock.now;
  std::uint32_t last_wnd_to_a = 1;
  int lost_updates = 0;
  sim.drop = [&](int to, const std::vector<std::uint8_t>& bytes) {
    if (to != 0) return false;
    auto m = utp_deserialize_message(bytes);
    if (!m) return false;
    const bool reopens = last_wnd_to_a == 0 && m->header.wnd_size > 0;
    last_wnd_to_a = m->header.wnd_size;
    lost_updates += reopens ? 1 : 0;
    return reopens;
  };
  Transfer t;
  t.b_reads = [&] {
    if (sim.clock.now < next_read) return false;
    next_read = sim.clock.now + 2s;
    return true;
  };
  t.a_to_b = random_bytes<Bytes>(40 * 1024, 7);
  t.b_to_a = random_bytes<Bytes>(1, 8);
  run_transfer(sim, o, t, 10, 20);
  EXPECT_GT(lost_updates, 5);
}

}  // namespace
}  // namespace libpeerweave::utp::test
