// The timers of a uTP stream and of the dispatcher's handshake, on virtual time: delayed
// acknowledgements, SYN and SYN-ACK resends and when they give up, retransmission time-outs with
// their back-off, cap and reset, and when a silent peer ends a stream. The test plays the peer by
// hand, so every packet and every instant is its own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "libpeerweave-utp/virtual_socket.hpp"
#include "socket_core.hpp"
#include "stream_harness.hpp"
#include "support/log_capture.hpp"

namespace libpeerweave::utp {
namespace {

using namespace stream_test;

// ---- acknowledgements ----

TEST(UtpTimers, DelayedAcknowledgement) {
  struct Arrival {
    int at_ms;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    bool past_256k;  // the peer has already sent more than 262,144 bytes in order
    std::vector<Arrival> arrivals;
    std::vector<std::int64_t> acks_ms;  // when acknowledgements went out
  };
  const std::size_t mss = 528;
  const Case cases[] = {
      {"one small packet waits 10 ms", false, {{0, 100}}, {10}},
      {"a second small packet does not postpone the deadline", false, {{0, 100}, {5, 100}}, {10}},
      {"two full segments reach the threshold at once", false, {{0, mss}, {0, mss}}, {0}},
      {"the threshold is reached when the second arrives", false, {{0, mss}, {4, mss}}, {4}},
      {"past 256 KiB two full segments wait", true, {{0, mss}, {0, mss}}, {10}},
      {"past 256 KiB four full segments are acknowledged at once", true, {{0, mss}, {0, mss}, {0, mss}, {0, mss}},
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connect(no_probes(), 50ms);
    std::uint16_t seq = 500;
    int base = 0;
    if (c.past_256k) {
      for (std::size_t got = 0; got < 262144; got += mss) h.deliver(UtpPacketType::ST_DATA, seq++, 100, mss);
      h.run_to(100ms);
      base = 100;
      h.sent.clear();
    }
    for (const auto& a : c.arrivals) {
      h.run_to(std::chrono::milliseconds(base + a.at_ms));
      h.deliver(UtpPacketType::ST_DATA, seq++, 100, a.bytes);
    }
    h.run_to(std::chrono::milliseconds(base + 1000));
    std::vector<std::int64_t> acks;
    for (auto t : h.times_of(UtpPacketType::ST_STATE)) acks.push_back(t - base);
    EXPECT_EQ(acks, c.acks_ms);
    ASSERT_FALSE(h.sent.empty());
    EXPECT_EQ(h.sent.back().m.header.ack_nr, static_cast<std::uint16_t>(seq - 1));
    EXPECT_FALSE(h.vs->timer_ack_delay().deadline);
  }
}

TEST(UtpTimers, WindowReopeningIsAnnouncedWithoutTheDelay) {
  ValidatedOpts o = no_probes();
  o.vsock_rx_bufsize = 4 * 528;
  Harness h;
  h.connect(o, 50ms);
  for (std::uint16_t seq = 500; seq < 504; ++seq) h.deliver(UtpPacketType::ST_DATA, seq, 100, 528);
  ASSERT_FALSE(h.sent.empty());
  EXPECT_EQ(h.sent.back().m.header.wnd_size, 0u);  // the reader has everything it can hold
  h.run_to(50ms);
  const std::size_t before = h.sent.size();

  std::vector<std::uint8_t> buf(4 * 528);
  std::span<std::uint8_t> one(buf);
  ASSERT_EQ(h.rx->read(std::span(&one, 1), [] {}).n, buf.size());
  h.run_to(50ms);  // no time passes
  ASSERT_EQ(h.sent.size(), before + 1);
  EXPECT_EQ(h.sent.back().m.header.htype, UtpPacketType::ST_STATE);
  EXPECT_EQ(h.sent.back().m.header.wnd_size, 4u * 528);
  EXPECT_EQ(ms_of(h.sent.back().at), 50);
}

TEST(UtpTimers, ClosedRemoteWindowIsProbedWithBackOff) {
  Harness h;
  h.connect(no_probes(), 50ms);
  h.write(100);  // seq_nr 101
  h.run_to(50ms);
  h.deliver(UtpPacketType::ST_STATE, 500, 101, 0, 0);  // acknowledged, and the window is shut
  h.run_to(60s);
  EXPECT_TRUE(h.data_seqs() == std::vector<std::uint16_t>{101}) << "nothing waits, so nothing is probed";

  h.write(2 * 528);
  const std::size_t before = h.sent.size();
  h.run_to(60s + 40s);
  std::vector<std::int64_t> probes;
  for (std::size_t i = before; i < h.sent.size(); ++i) {
    const auto& m = h.sent[i].m;
    ASSERT_EQ(m.header.htype, UtpPacketType::ST_DATA);
    EXPECT_EQ(m.header.seq_nr, 101) << "a probe repeats what the peer already has";
    EXPECT_EQ(m.payload.size(), 1u);
    probes.push_back(ms_of(h.sent[i].at) - 60000);
  }
  EXPECT_EQ(probes, (std::vector<std::int64_t>{1000, 3000, 7000, 15000, 31000}));

  // The answer to a probe carries the open window; the waiting data goes out and probing stops.
  h.deliver(UtpPacketType::ST_STATE, 500, 101, 0, 1 << 20);
  EXPECT_TRUE(h.data_seqs() == (std::vector<std::uint16_t>{101, 101, 101, 101, 101, 101, 102, 103}));
  EXPECT_FALSE(h.vs->timer_zero_window().deadline);
}

// ---- handshake resends ----

TEST(UtpTimers, SynAckResentEvery200msUntilTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::int64_t> syn_acks_ms;
    std::int64_t fails_at_ms;
  };
  const Case cases[] = {
      {5, {0, 200, 400, 600, 800}, 1000},
      {1, {0}, 200},
      {3, {0, 200, 400}, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ValidatedOpts o;
    o.max_retransmissions = c.limit;
    Harness h;
    h.accept(o);
    h.run_to(10s);
    EXPECT_EQ(h.times_of(UtpPacketType::ST_STATE), c.syn_acks_ms);
    ASSERT_TRUE(h.end);
    EXPECT_EQ(h.end->error.kind, UtpError::Kind::MaxSynAckRetransmissionsReached);
    EXPECT_EQ(h.end->error.message(), "max syn-ack retransmissions reached");
    EXPECT_EQ(h.elapsed_ms(), c.fails_at_ms);
    // The failing stream says goodbye once.
    EXPECT_EQ(h.times_of(UtpPacketType::ST_FIN), std::vector<std::int64_t>{c.fails_at_ms});
    for (const auto& s : h.sent) {
      if (s.m.header.htype != UtpPacketType::ST_STATE) continue;
      EXPECT_EQ(s.m.header.ack_nr, 700);
      EXPECT_EQ(s.m.header.seq_nr, 300);
      EXPECT_EQ(s.m.header.connection_id, 2000);
    }
  }
}

TEST(UtpTimers, SynAckResendsStopOnceThePeerAnswers) {
  Harness h;
  h.accept({});
  h.run_to(300ms);
  h.deliver(UtpPacketType::ST_STATE, 701, 299);
  EXPECT_TRUE(std::holds_alternative<Established>(h.vs->state()));
  h.run_to(30s);
  EXPECT_FALSE(h.vs->timer_syn_ack().deadline);
  EXPECT_FALSE(h.end);
  EXPECT_EQ(h.times_of(UtpPacketType::ST_STATE), (std::vector<std::int64_t>{0, 200}));
}

// The dispatcher resends an unanswered SYN on its 100 ms tick after 200, 450, 900 and 1,800 ms,
// then stops resending; the connect call itself waits until its caller gives up.
TEST(UtpTimers, SynResendScheduleOnTheDispatcherTick) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    std::optional<int> dropped_at_ms;  // the connect call gives up
    std::vector<std::int64_t> syns_ms;
  };
  const Case cases[] = {
      {"never answered", std::nullopt, {0, 200, 700, 1600, 3400}},
      {"abandoned after the first resend", 300, {0, 200}},
      {"abandoned before any resend", 150, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::udp::socket peer(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.non_blocking(true);
    auto core = std::make_shared<detail::SocketCore>(
        asio::ip::udp::socket(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0)), ValidatedOpts{}, false, false);
    core->start();  // its cancel ends it
    const Instant t0 = core->created_at;
    Instant now = t0;
    core->clock = [&now] { return now; };

    std::vector<std::int64_t> seen;
    std::vector<std::vector<std::uint8_t>> syns;
    auto drain = [&] {
      std::vector<std::uint8_t> buf(64);
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = peer.receive(asio::buffer(buf), 0, ec);
        if (ec) break;
        seen.push_back(ms_of(now - t0));
        syns.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    };
    auto call = std::make_shared<detail::PendingCall>();
    core->on_connect_request(call, peer.local_endpoint(), 42);
    drain();
    bool dropped = false;
    for (int tick = 100; tick <= 20000; tick += 100) {
      now = t0 + std::chrono::milliseconds(tick);
      if (c.dropped_at_ms && !dropped && tick >= *c.dropped_at_ms) {
        core->on_connect_dropped(peer.local_endpoint(), 42);
        dropped = true;
      }
      core->utp_retransmit_syns(now);
      drain();
    }
    EXPECT_EQ(seen, c.syns_ms);
    EXPECT_FALSE(call->done);  // no answer, and no time limit of its own
    for (const auto& s : syns) {
      auto m = utp_deserialize_message(s);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->header.htype, UtpPacketType::ST_SYN);
      EXPECT_EQ(m->header.seq_nr, utp_deserialize_message(syns.front())->header.seq_nr);
    }
    core->cancel();
    io.run();
  }
}

// A connect arriving while the tick of an abandoned one is still armed restarts the interval: its
// first resend comes on a tick a full 100 ms after it, not on the older grid.
TEST(UtpTimers, SynIntervalRestartsWhenConnectsStartAgain) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket peer(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer.non_blocking(true);
  auto core = std::make_shared<detail::SocketCore>(
      asio::ip::udp::socket(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0)), ValidatedOpts{}, false, false);
  core->start();  // its cancel ends it
  const Instant t0 = core->created_at;
  Instant now = t0;
  core->clock = [&now] { return now; };
  auto received = [&] {
    std::vector<std::uint8_t> buf(64);
    boost::system::error_code ec;
    std::size_t n = 0;
    while (!ec) {
      peer.receive(asio::buffer(buf), 0, ec);
      if (!ec) ++n;
    }
    return n;
  };
  core->on_connect_request(std::make_shared<detail::PendingCall>(), peer.local_endpoint(), 1);
  core->on_connect_dropped(peer.local_endpoint(), 1);
  io.run_for(std::chrono::milliseconds(30));
  const auto restarted = std::chrono::steady_clock::now();
  core->on_connect_request(std::make_shared<detail::PendingCall>(), peer.local_endpoint(), 2);
  ASSERT_EQ(received(), 2u);
  now = t0 + std::chrono::seconds(10);  // any tick from here resends
  while (received() == 0 && std::chrono::steady_clock::now() - restarted < std::chrono::seconds(2))
    io.run_one_for(std::chrono::milliseconds(5));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(95));
  core->cancel();
  io.run();
}

// ---- retransmission time-out ----

TEST(UtpTimers, RetransmissionTimeoutDoublesWithinItsBounds) {
  struct Case {
    const char* name;
    Duration handshake_rtt;
    std::vector<std::int64_t> resends_ms;  // of the oldest segment
    std::int64_t fails_at_ms;              // max number of retransmissions reached
    Duration last_rto;
  };
  const Case cases[] = {
      // srtt 100 ms, rttvar 50 ms: 300 ms, doubled at every expiry.
      {"from 300 ms", 100ms, {300, 900, 2100, 4500, 9300}, 18900, 9600ms},
      // 2 + max(10, 4) ms is raised to the 200 ms floor.
      {"from the floor", 2ms, {200, 600, 1400, 3000, 6200}, 12600, 6400ms},
      // 10 + 20 s = 30 s; doubling stops at 60 s.
      {"up to the cap", 10s, {30000, 90000, 150000, 210000, 270000}, 330000, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValidatedOpts o = no_probes();
    o.remote_inactivity_timeout = std::chrono::hours(1);  // leave the failure to the retransmission limit
    Harness h;
    h.connect(o, c.handshake_rtt);
    h.write(2 * 528);
    h.run_to(0ms);
    ASSERT_EQ(h.data_seqs(), (std::vector<std::uint16_t>{101, 102}));
    h.run_to(std::chrono::hours(1));
    std::vector<std::int64_t> expected{0, 0};
    expected.insert(expected.end(), c.resends_ms.begin(), c.resends_ms.end());
    EXPECT_EQ(h.times_of(UtpPacketType::ST_DATA), expected);
    // Only the oldest segment goes out again; nothing new is sent while time-outs go unanswered.
    const auto seqs = h.data_seqs();
    for (std::size_t i = 2; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], 101);
    ASSERT_TRUE(h.end);
    EXPECT_EQ(h.end->error.kind, UtpError::Kind::MaxRetransmissionsReached);
    EXPECT_EQ(h.elapsed_ms(), c.fails_at_ms);
    EXPECT_EQ(h.vs->rtte().rto(), c.last_rto);
  }
}

// A time-out that comes while the socket is full waits for the socket, not for its own deadline,
// which is already past: the stream is not polled again until the socket can send.
TEST(UtpTimers, ExpiredTimeOutOnAFullSocketWaitsForTheSocket) {
  ValidatedOpts o = no_probes();
  o.remote_inactivity_timeout = std::chrono::hours(1);
  Harness h;
  h.connect(o, 100ms);  // RTO 300 ms
  h.write(528);
  h.run_to(0ms);
  ASSERT_EQ(h.data_seqs(), std::vector<std::uint16_t>{101});
  h.full = true;
  const std::size_t polls_before = h.polls;
  h.run_to(1s);
  ASSERT_FALSE(h.end);
  EXPECT_EQ(h.full_refusals, 1u) << "the resend was tried again against the full socket";
  EXPECT_EQ(h.polls - polls_before, 1u);
  h.writable();
  EXPECT_EQ(h.times_of(UtpPacketType::ST_DATA), (std::vector<std::int64_t>{0, 1000}));
}

TEST(UtpTimers, AcknowledgementEndsTheBackOffAndAFreshSampleResetsTheTimeout) {
  Harness h;
  h.connect(no_probes(), 100ms);
  h.write(2 * 528);
  h.run_to(300ms);
  EXPECT_EQ(h.times_of(UtpPacketType::ST_DATA), (std::vector<std::int64_t>{0, 0, 300}));
  EXPECT_EQ(h.vs->rtte().rto(), 600ms);
  EXPECT_EQ(h.vs->rto_retransmissions(), 1u);

  // The resent segment is acknowledged: the second one goes out again at once, under the
  // backed-off timeout (a retransmitted segment gives no RTT sample).
  h.run_to(350ms);
  h.deliver(UtpPacketType::ST_STATE, 500, 101);
  EXPECT_EQ(h.vs->rto_retransmissions(), 0u);
  EXPECT_EQ(h.data_seqs(), (std::vector<std::uint16_t>{101, 102, 101, 102}));
  EXPECT_EQ(h.times_of(UtpPacketType::ST_DATA).back(), 350);
  EXPECT_EQ(h.vs->rtte().rto(), 600ms);
  EXPECT_EQ(h.deadline_in(h.vs->timer_retransmit()), 950ms);

  // Everything acknowledged: no retransmission timer and no inactivity deadline remain.
  h.run_to(400ms);
  h.deliver(UtpPacketType::ST_STATE, 500, 102);
  EXPECT_FALSE(h.vs->timer_retransmit().deadline);
  EXPECT_FALSE(h.vs->timer_inactivity().deadline);
  EXPECT_EQ(h.vs->rtte().rto(), 600ms);

  // A segment sent once and acknowledged 50 ms later: srtt 93.75 ms, rttvar 50 ms.
  h.write(528);
  h.run_to(400ms);
  EXPECT_EQ(h.deadline_in(h.vs->timer_retransmit()), 1000ms);
  h.run_to(450ms);
  h.deliver(UtpPacketType::ST_STATE, 500, 103);
  EXPECT_EQ(h.vs->rtte().rto(), 293750us);
  EXPECT_FALSE(h.end);
}

// Loss recovery of a closing stream: once everything before the FIN went out again, the sending
// step ends and the FIN goes out again in the same pass.
TEST(UtpTimers, RecoveryOfAClosingStreamEndsWithTheFin) {
  Harness h;
  h.connect(no_probes(), 100ms);
  h.write(100);
  h.run_to(20ms);
  h.rx.reset();
  h.tx.reset();
  h.run_to(20ms);
  ASSERT_EQ(h.data_seqs(), std::vector<std::uint16_t>{101});
  ASSERT_EQ(h.times_of(UtpPacketType::ST_FIN), std::vector<std::int64_t>{20});
  // A peer without selective ACKs: its first ACK of nothing new is recorded, three duplicates
  // start the recovery.
  h.deliver(UtpPacketType::ST_STATE, 500, 100);
  test_support::LogCapture log(rt::log::Level::trace);
  h.run_to(30ms);
  for (int i = 0; i < 3; ++i) h.deliver(UtpPacketType::ST_STATE, 500, 100);
  EXPECT_EQ(h.data_seqs(), (std::vector<std::uint16_t>{101, 101}));
  EXPECT_EQ(h.times_of(UtpPacketType::ST_FIN), (std::vector<std::int64_t>{20, 30}));
  const auto lines = log.lines();
  const auto end = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("recovery sending") != std::string::npos; });
  ASSERT_NE(end, lines.end()) << log.text();
  EXPECT_TRUE(std::none_of(end, lines.end(), [](const std::string& l) { return l.find("did not send anything") != std::string::npos; }))
      << "the step went on to new segments\n" << log.text();
}

// ---- a silent peer ----

TEST(UtpTimers, InactivityEndsOnlyStreamsThatWaitForThePeer) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> run;
    std::optional<std::int64_t> ends_at_ms;  // none: still open after a day
  };
  const Case cases[] = {
      {"an idle connection has no deadline and sends nothing",
       [](Harness& h) { h.connect({}, 50ms); }, std::nullopt},
      {"acknowledged data leaves no deadline",
       [](Harness& h) {
         h.connect(no_probes(), 50ms);
         h.write(100);
         h.run_to(30ms);
         h.deliver(UtpPacketType::ST_STATE, 500, 101);
       },
       std::nullopt},
      {"an accepted stream whose peer never speaks ends after 65 s",
       [](Harness& h) {
         ValidatedOpts o;
         o.max_retransmissions = 1000;  // keep the SYN-ACK limit out of the way
         h.accept(o);
       },
       65000},
      {"the deadline moves with the peer's progress",
       [](Harness& h) {
         h.accept({});
         h.run_to(300ms);
         h.deliver(UtpPacketType::ST_STATE, 701, 299);
       },
       65300},
      {"unacknowledged data is not kept alive by its retransmissions",
       [](Harness& h) {
         ValidatedOpts o = no_probes();
         o.max_retransmissions = 100;
         h.connect(o, 50ms);
         h.run_to(1s);
         h.write(100);
       },
       66000},
      {"a configured time-out",
       [](Harness& h) {
         ValidatedOpts o;
         o.max_retransmissions = 1000;
         o.remote_inactivity_timeout = 3s;
         h.accept(o);
       },
       3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.run(h);
    h.run_to(std::chrono::hours(24));
    if (!c.ends_at_ms) {
      EXPECT_FALSE(h.end);
      for (const auto& s : h.sent) EXPECT_LT(ms_of(s.at), 1000) << "a packet on an idle connection";
      continue;
    }
    ASSERT_TRUE(h.end);
    EXPECT_EQ(h.end->error.kind, UtpError::Kind::RemoteInactiveForTooLong);
    EXPECT_EQ(h.end->error.message(), "remote was inactive for too long");
    EXPECT_EQ(h.elapsed_ms(), *c.ends_at_ms);
  }
}

TEST(UtpTimers, ClosingStreamGivesASilentPeerOneSecond) {
  Harness h;
  h.connect(no_probes(), 100ms);
  h.run_to(2s);
  h.tx->shutdown([] {});
  h.run_to(std::chrono::hours(1));
  // The FIN is resent at each retransmission time-out (300 ms, then 600 ms later); one second
  // after it first went out the stream ends.
  EXPECT_EQ(h.times_of(UtpPacketType::ST_FIN), (std::vector<std::int64_t>{2000, 2300, 2900}));
  ASSERT_TRUE(h.end);
  EXPECT_EQ(h.end->error.kind, UtpError::Kind::RemoteInactiveForTooLong);
  EXPECT_EQ(h.elapsed_ms(), 3000);
}

}  // namespace
}  // namespace libpeerweave::utp
