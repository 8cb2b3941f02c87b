// How a stream cuts its outgoing bytes into packets and sends them, on virtual time with the test
// as the peer: path-MTU probes (sent alone, acknowledged, refused as too long, expired), the Nagle
// rule, and the peer's window as the bound of every pass.
#include <gtest/gtest.h>

#include "stream_harness.hpp"
#include "support/log_capture.hpp"

namespace libpeerweave::utp {
namespace {

using namespace stream_test;

// Payload sizes of the data packets sent from index `from` on.
std::vector<std::size_t> data_sizes(const Harness& h, std::size_t from = 0) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < h.sent.size(); ++i)
    if (h.sent[i].m.header.htype == UtpPacketType::ST_DATA) out.push_back(h.sent[i].m.payload.size());
  return out;
}

// Writes, then lets the stream run at the current instant.
void write_now(Harness& h, std::size_t n) {
  h.write(n);
  h.run_to(std::chrono::milliseconds(h.elapsed_ms()));
}

TEST(UtpSegmentation, AProbeAtTheLinkMtuGoesAloneAndRaisesTheSegmentOnceAcknowledged) {
  Harness h;
  h.connect(ValidatedOpts{}, 50ms);  // IPv4, link MTU 1500: segments of 528, probes up to 1452
  ASSERT_EQ(h.vs->mss(), 528);
  ASSERT_EQ(h.vs->max_mss(), 1452);
  write_now(h, 5000);
  EXPECT_EQ(data_sizes(h), (std::vector<std::size_t>{1452}));

  // While the probe is out, the rest is cut at the normal size and waits behind it; the short
  // tail waits for the queue to empty.
  h.deliver(UtpPacketType::ST_STATE, 500, 100);
  EXPECT_EQ(data_sizes(h), (std::vector<std::size_t>{1452}));

  std::size_t mark = h.sent.size();
  h.deliver(UtpPacketType::ST_STATE, 500, 101);  // the probe arrived
  EXPECT_EQ(h.vs->mss(), 1452);
  EXPECT_EQ(data_sizes(h, mark), (std::vector<std::size_t>(6, 528)));
  mark = h.sent.size();
  h.deliver(UtpPacketType::ST_STATE, 500, 107);
  EXPECT_EQ(data_sizes(h, mark), (std::vector<std::size_t>{380}));
}

TEST(UtpSegmentation, AProbeTooLongForThePathIsCutAgainHalfwayDown) {
  test_support::LogCapture log(rt::log::Level::debug);
  Harness h;
  h.largest_datagram = 1100;
  h.connect(ValidatedOpts{}, 50ms);
  write_now(h, 5000);
  EXPECT_EQ(h.refused, (std::vector<std::size_t>{20 + 1452}));
  EXPECT_EQ(h.vs->max_mss(), 1451);
  // The next opportunity probes between the segment and the new ceiling: 528 + (1451 - 528) / 2 + 1.
  ASSERT_FALSE(data_sizes(h).empty());
  EXPECT_EQ(data_sizes(h).front(), 990u);
  EXPECT_EQ(h.sent.front().m.header.seq_nr, 101);
  EXPECT_EQ(log.count("popped too large MTU probe, will retry"), 1u) << log.text();
}

TEST(UtpSegmentation, AnUnansweredProbeIsSentTwiceThenCutAgainAtTheNormalSize) {
  test_support::LogCapture log(rt::log::Level::debug);
  Harness h;
  h.connect(ValidatedOpts{}, 50ms);
  write_now(h, 1000);  // more than a segment: one probe of all of it
  ASSERT_EQ(data_sizes(h), (std::vector<std::size_t>{1000}));
  const Duration rto = h.vs->rtte().rto();
  h.run_to(50ms + rto);
  EXPECT_EQ(data_sizes(h), (std::vector<std::size_t>{1000, 1000}));
  EXPECT_EQ(h.vs->rtte().rto(), rto) << "a probe's time-out does not back off";
  h.run_to(50ms + 2 * rto + 1ms);
  EXPECT_EQ(log.count("MTU probe expired payload_size=1000"), 1u) << log.text();
  EXPECT_EQ(h.vs->max_mss(), 999);
  EXPECT_EQ(h.vs->rto_retransmissions(), 0u);
  // The bytes are cut again: a full segment leaves at once, the tail waits for it (Nagle).
  EXPECT_EQ(data_sizes(h), (std::vector<std::size_t>{1000, 1000, 528}));
  EXPECT_TRUE(h.data_seqs() == (std::vector<std::uint16_t>{101, 101, 101}));
}

TEST(UtpSegmentation, EachPassCutsAndSendsAtMostThePeersWindow) {
  test_support::LogCapture log(rt::log::Level::trace);
  Harness h;
  h.connect(no_probes(), 50ms);
  h.deliver(UtpPacketType::ST_STATE, 500, 100, 0, 3000);
  write_now(h, 10000);
  EXPECT_EQ(data_sizes(h), (std::vector<std::size_t>{528, 528, 528, 528, 528, 360}));
  EXPECT_EQ(log.count("remote_window_remaining=3000 congestion_controller_window=3000 remaining=10000 "
                      "self.last_remote_window=3000"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("segmented bytes=528"), 5u);
  EXPECT_EQ(log.count("segmented bytes=360"), 1u);
  const std::size_t mark = h.sent.size();
  h.deliver(UtpPacketType::ST_STATE, 500, 106, 0, 3000);
  EXPECT_EQ(data_sizes(h, mark), (std::vector<std::size_t>{528, 528, 528, 528, 528, 360}));
}

}  // namespace
}  // namespace libpeerweave::utp
