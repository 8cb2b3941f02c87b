// The receive assembler that puts packets back in order for the reader, and the read and write
// halves the peer code uses like a TCP connection.
#include <gtest/gtest.h>

#include <numeric>

#include "libpeerweave-utp/stream_rx.hpp"
#include "libpeerweave-utp/stream_tx.hpp"
#include "support/log_capture.hpp"

namespace libpeerweave::utp {
namespace {

// Packets carry no sequence number here; the tests pass the assembler an offset instead.
UtpMessage data(std::size_t n, std::uint8_t fill = 0x5a) {
  UtpMessage m;
  m.header.htype = UtpPacketType::ST_DATA;
  m.payload.assign(n, fill);
  return m;
}
UtpMessage fin() {
  UtpMessage m;
  m.header.htype = UtpPacketType::ST_FIN;
  return m;
}

using Add = Assembler::AddResult::Kind;

// A read's result flattened for comparison, with n left at 0 unless bytes were delivered.
struct Read {
  RxReader::Outcome::Kind kind;
  std::size_t n = 0;
  std::string error;
  std::error_code code;  // what the halves complete the read with
};
// Does one read over several buffers, one for each size. The buffers are gone on return, so the
// tests compare counts and not contents. The waker does nothing: after Pending a test simply reads
// again.
Read read_into(RxReader& r, std::vector<std::size_t> sizes) {
  std::vector<std::vector<std::uint8_t>> store;
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto s : sizes) store.emplace_back(s);
  for (auto& s : store) bufs.emplace_back(s);
  auto o = r.read(bufs, [] {});
  return {o.kind, o.n, o.error, o.code};
}

// The slot count is the window divided by the payload size, held between 64 and 2048. 1048576 /
// 1400 gives 748, 8 MiB / 528 would be 15887 and is capped, and 1000 / 1400 would be 0 and is
// raised.
TEST(UtpAssembler, SlotsOrderAndSelectiveAck) {
  EXPECT_EQ(Assembler(1 << 20, 1400).slot_count(), 748u);
  EXPECT_EQ(Assembler(8 << 20, 528).slot_count(), 2048u);
  EXPECT_EQ(Assembler(1000, 1400).slot_count(), 64u);

  Assembler a(1 << 20, 1400);
  const Waker none;
  auto m1 = data(10), m2 = data(10);
  // Offsets count from the next packet expected in order. With 1 and 2 stored and 0 missing,
  // nothing is ready for the reader.
  EXPECT_EQ(a.utp_assembler_add(m1, 1, none).kind, Add::Stored);
  EXPECT_EQ(a.utp_assembler_add(m2, 2, none).kind, Add::Stored);
  EXPECT_EQ(a.filled_front(), 0u);
  auto sack = a.utp_assembler_sack();
  ASSERT_TRUE(sack);
  // Bit 0 stands for offset 1, since offset 0 is by definition the missing packet.
  EXPECT_TRUE(sack->bit(0) && sack->bit(1) && !sack->bit(2));
  EXPECT_EQ(sack->bit_len, 64u);
  auto again = data(10);
  EXPECT_EQ(a.utp_assembler_add(again, 1, none).kind, Add::Duplicate);
  EXPECT_EQ(a.stored_segments(), 2u);
  auto m0 = data(10);
  auto r = a.utp_assembler_add(m0, 0, none);
  EXPECT_EQ(r.kind, Add::Stored);
  // Filling the gap makes the new packet and the two waiting behind it contiguous, so nothing is
  // left to acknowledge selectively.
  EXPECT_EQ(r.in_order_packets, 3u);
  EXPECT_FALSE(a.utp_assembler_sack());

  // The window ends slot_count - filled_front packets ahead.
  const std::uint64_t edge = a.slot_count() - a.filled_front();
  // Three slots hold packets in order, so the edge is 748 - 3 = 745: that offset is refused and
  // 744 is the last one accepted.
  auto past = data(10), last = data(10);
  EXPECT_EQ(a.utp_assembler_add(past, edge, none).kind, Add::NotTaken);
  EXPECT_EQ(a.utp_assembler_add(last, edge - 1, none).kind, Add::Stored);

  auto empty = data(0);
  EXPECT_EQ(a.utp_assembler_add(empty, 5, none).error.kind, UtpError::Kind::ZeroPayloadStData);
  UtpMessage state;
  state.header.htype = UtpPacketType::ST_STATE;
  EXPECT_EQ(a.utp_assembler_add(state, 5, none).error.kind, UtpError::Kind::BugInvalidMessageExpectedStDataOrFin);
}

TEST(UtpAssembler, TheReadersRoomBoundsEachFlush) {
  test_support::LogCapture log(rt::log::Level::trace);
  // The reader's queue has room for 1000 bytes, while the assembler still has its minimum of 64
  // slots. Bytes, not slots, are the limit here.
  Assembler a(1000, 100);
  bool stream_woken = false;
  const Waker stream = [&] { stream_woken = true; };
  // Offset 0 is right for each packet, because offsets start after those already in order and not
  // yet flushed.
  for (std::size_t n : {400, 400, 300, 100}) {
    auto m = data(n);
    ASSERT_EQ(a.utp_assembler_add(m, 0, stream).kind, Add::Stored);
  }
  auto end = fin();
  ASSERT_EQ(a.utp_assembler_add(end, 0, stream).kind, Add::Stored);
  // 400 + 400 fit; 300 does not fit the 200 left, and the 100 behind it waits too.
  EXPECT_EQ(a.utp_flush_out_of_order(stream), 800u);
  // The 300, the 100 and the FIN stay behind. The 100 would fit the room left but must not
  // overtake the 300.
  EXPECT_EQ(a.filled_front(), 3u);
  EXPECT_EQ(a.remaining_rx_window(), 200u);
  EXPECT_EQ(log.count("did not flush everything flushed_bytes=800 flushed_packets=2 out_of_order_filled_front=3"), 1u)
      << log.text();

  RxReader reader(a.user_rx());
  EXPECT_EQ(read_into(reader, {2000}).n, 800u);
  EXPECT_TRUE(stream_woken) << "a reader that frees room wakes the stream";
  // The read emptied the queue, so 300 + 100 now fit, and the FIN goes along without adding bytes.
  EXPECT_EQ(a.utp_flush_out_of_order(stream), 400u);
  EXPECT_EQ(read_into(reader, {2000}).n, 400u);
  EXPECT_EQ(read_into(reader, {2000}).kind, RxReader::Outcome::Kind::Eof) << "the end comes after the data";
  // The end is lasting: reading again gives Eof once more, not Pending.
  EXPECT_EQ(read_into(reader, {2000}).kind, RxReader::Outcome::Kind::Eof);
}

TEST(UtpHalves, ReadsTakeTheHeldRestThenTheQueueAndKeepBytesBeforeAnError) {
  Assembler a(1 << 20, 1400);
  const Waker none;
  RxReader reader(a.user_rx());
  // Stores one packet and flushes it at once, so each push becomes a separate item in the reader's
  // queue.
  auto push = [&](std::size_t n) {
    auto m = data(n);
    a.utp_assembler_add(m, 0, none);
    a.utp_flush_out_of_order(none);
  };
  // One packet serves three reads of 10, 10 and 5. The short third read shows that a read returns
  // what it has and is Pending only with nothing to give.
  push(25);
  EXPECT_EQ(read_into(reader, {10}).n, 10u);
  EXPECT_EQ(read_into(reader, {10}).n, 10u);
  EXPECT_EQ(read_into(reader, {10}).n, 5u);
  EXPECT_EQ(read_into(reader, {10}).kind, RxReader::Outcome::Kind::Pending);
  push(5);
  push(7);
  // A single read crosses both packets and all three buffers: 5 + 7 = 12.
  EXPECT_EQ(read_into(reader, {4, 4, 4}).n, 12u);

  // The error is queued behind the data, so reads that end within or exactly at the 100 bytes do
  // not see it; the next one does.
  push(100);
  utp_user_rx_push_error(*a.user_rx(), UtpError(UtpError::Kind::MaxRetransmissionsReached));
  EXPECT_EQ(read_into(reader, {60}).n, 60u);
  EXPECT_EQ(read_into(reader, {40}).n, 40u);
  const auto failed = read_into(reader, {40});
  EXPECT_EQ(failed.kind, RxReader::Outcome::Kind::Error);
  EXPECT_EQ(failed.error, UtpError(UtpError::Kind::MaxRetransmissionsReached).message());

  Assembler b(1 << 20, 1400);
  RxReader whole(b.user_rx());
  auto m = data(100);
  b.utp_assembler_add(m, 0, none);
  b.utp_flush_out_of_order(none);
  utp_user_rx_push_error(*b.user_rx(), UtpError(UtpError::Kind::MaxRetransmissionsReached));
  EXPECT_EQ(read_into(whole, {200}).n, 100u) << "the bytes win, the error is dropped";
  // Had the error been kept, it would surface here. The read reports the closed queue instead.
  b.utp_user_rx_close();
  EXPECT_EQ(read_into(whole, {200}).error, "dispatcher dead");

  // The halves complete a read with the code alone: it still names the system's error.
  Assembler c(1 << 20, 1400);
  RxReader sent(c.user_rx());
  utp_user_rx_push_error(*c.user_rx(), UtpError::with_io(UtpError::Kind::Send, std::make_error_code(std::errc::network_unreachable)));
  const auto send_failed = read_into(sent, {10});
  EXPECT_EQ(send_failed.code.message(), "error sending UDP packet: Network is unreachable");
  EXPECT_EQ(send_failed.code.message(), send_failed.error);
}

TEST(UtpHalves, WriterYieldsWaitsForAcknowledgementsAndEnds) {
  test_support::LogCapture log(rt::log::Level::trace);
  auto tx = utp_new_user_tx(1 << 20);
  {
    TxWriter w(tx);
    // Six blocks are 384 KiB, well inside the 1 MiB ring, so a Pending in the loop below cannot
    // mean a full ring.
    const std::vector<std::uint8_t> block(64 * 1024, 1);
    int yields = 0, written = 0;
    while (written < 6) {
      bool woken = false;
      auto r = w.write(block, [&] { woken = true; });
      if (r.kind == TxWriter::Outcome::Kind::Pending) {
        EXPECT_TRUE(woken) << "a cooperative yield wakes its own task";
        // Four blocks make exactly 256 KiB, which is not yet over the limit. The fifth still goes
        // in, and the sixth attempt yields.
        EXPECT_EQ(written, 5) << "after more than 256 KiB";
        ++yields;
        // The waker has already run when the write returns, so the loop can retry at once; the
        // retry succeeds and the count of yields stays at 1.
        continue;
      }
      ASSERT_EQ(r.n, block.size());
      ++written;
    }
    EXPECT_EQ(yields, 1);

    EXPECT_EQ(w.flush([] {}).kind, TxWriter::Outcome::Kind::Pending) << "bytes still unacknowledged";
    // Stands in for the peer's acknowledgement of all six blocks, which is what lets the next
    // flush finish.
    EXPECT_FALSE(utp_user_tx_consume(*tx, 6 * block.size()));
    EXPECT_EQ(w.flush([] {}).kind, TxWriter::Outcome::Kind::Done);
    EXPECT_EQ(w.shutdown([] {}).kind, TxWriter::Outcome::Kind::Pending) << "until the stream has ended";
    // The first shutdown call records the request for the stream even though it returns Pending.
    EXPECT_TRUE(utp_user_tx_shutdown_requested(*tx));
    EXPECT_EQ(w.write(block, [] {}).error.message(), "no writing after shutdown");
    utp_user_tx_mark_dead(*tx);
    EXPECT_EQ(w.shutdown([] {}).kind, TxWriter::Outcome::Kind::Done);
    // Once the stream is dead, that error takes precedence over the one for writing after
    // shutdown.
    EXPECT_EQ(w.write(block, [] {}).error.message(), "socket closed");
  }
  // The writer was shut down and has now been destroyed at the end of the scope, yet its closing
  // is logged just once.
  EXPECT_EQ(log.count("closing writer"), 1u);
  EXPECT_TRUE(utp_user_tx_writer_closed(*tx));

  auto full = utp_new_user_tx(100);
  TxWriter w(full);
  const std::vector<std::uint8_t> bytes(150, 2);
  // A write larger than the room left is cut short, not refused: 100 of 150 bytes are taken, and
  // the next write has to wait.
  EXPECT_EQ(w.write(bytes, [] {}).n, 100u);
  EXPECT_EQ(w.write(bytes, [] {}).kind, TxWriter::Outcome::Kind::Pending) << "a full ring";
  // The 100 bytes were never acknowledged, so flushing a dead stream must report an error and not
  // Done.
  utp_user_tx_mark_dead(*full);
  EXPECT_EQ(w.flush([] {}).error.message(), "socket died");
}

}  // namespace
}  // namespace libpeerweave::utp
