// Reads and writes that need no wait take no timer: the socket halves' try_ forms, the MSE halves'
// over them, and their use by the message reader and the writer helper.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave-peer-protocol/mse_stream.hpp"
#include "libpeerweave-peer-protocol/read_buf.hpp"

namespace libpeerweave {
namespace {

using test::Bytes;
using Local = boost::asio::local::stream_protocol::socket;

Rc4State ready_key_state() {
  Bytes key = test::bytes("0123456789abcdefghij");
  auto st = mse_rc4_new(key);
  mse_rc4_discard(st, 1024);
  return st;
}

TEST(PeerStream, SocketHalvesAnswerAtOnceOrSayTheyWouldWait) {
  boost::asio::io_context ctx;
  Local a(ctx), b(ctx);
  boost::asio::local::connect_pair(a, b);
  auto [far_reader, far_writer] = split_socket(std::move(b));
  auto [reader, writer] = split_socket(std::move(a));
  Bytes in(64);
  std::array<MutByteSpan, 2> slices{MutByteSpan(in).first(3), MutByteSpan(in).subspan(3)};

  EXPECT_FALSE(reader->try_read_some(slices)) << "nothing sent yet";
  const Bytes hello = test::bytes("hello");
  auto w = far_writer->try_write_some(hello);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->n, 5u);
  auto r = reader->try_read_some(slices);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ec);
  ASSERT_EQ(r->n, 5u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 5), hello);

  far_writer.reset();
  far_reader.reset();  // the far side closes
  auto eof = reader->try_read_some(slices);
  ASSERT_TRUE(eof);
  EXPECT_FALSE(eof->ec);
  EXPECT_EQ(eof->n, 0u);

  // A peer that never reads: the writes stop being taken at once, and none blocks.
  Local c(ctx), d(ctx);
  boost::asio::local::connect_pair(c, d);
  auto [silent_reader, silent_writer] = split_socket(std::move(d));
  auto [unused_reader, flooding] = split_socket(std::move(c));
  const Bytes block(16384, 'x');
  int taken = 0;
  for (; taken < 10000; ++taken)
    if (!flooding->try_write_some(block)) break;
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 10000);
}

TEST(PeerStream, MseHalvesDecryptAndEncryptOnTheReadyRoadOnce) {
  Bytes plain(40000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  Bytes cipher = plain;
  auto st = ready_key_state();
  mse_rc4_apply(st, cipher);

  // Reading: the read-ahead first, then what the transport holds, then "would wait".
  auto inner = std::make_unique<test::ScriptedReader>();
  inner->ready = true;
  inner->chunks.emplace_back(cipher.begin() + 10, cipher.begin() + 30);
  MseReadStream r(std::move(inner), Bytes(cipher.begin(), cipher.begin() + 10), ready_key_state());
  Bytes got(64);
  auto first = r.try_read_some({MutByteSpan(got), MutByteSpan()});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->n, 10u);
  auto second = r.try_read_some({MutByteSpan(got).subspan(10, 5), MutByteSpan(got).subspan(15)});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->n, 20u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 30), Bytes(plain.begin(), plain.begin() + 30));
  EXPECT_FALSE(r.try_read_some({MutByteSpan(got), MutByteSpan()}));

  // Writing: a transport that takes 1,000 bytes at once and then must wait. The chunk encrypted
  // for the ready road goes out by the next write_some of the same bytes, encrypted once.
  auto out = std::make_unique<test::RecordingWriter>();
  auto* rec = out.get();
  rec->ready = 1000;
  MseWriteStream w(std::move(out), ready_key_state());
  EXPECT_FALSE(w.try_write_some(plain));
  EXPECT_EQ(w.pending_bytes(), kMseMaxWrite - 1000);
  auto rest = test::run(w.write_some(plain));
  ASSERT_FALSE(rest.ec);
  EXPECT_EQ(rest.n, kMseMaxWrite);
  rec->ready = plain.size();
  auto tail = w.try_write_some(ByteSpan(plain).subspan(kMseMaxWrite));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->n, plain.size() - kMseMaxWrite);
  EXPECT_EQ(rec->out, cipher);
}

// A message already in the transport is read, and a write the transport takes at once is done,
// though their asynchronous forms would never complete: neither waits on a timer.
TEST(PeerStream, ReadyBytesNeedNoWait) {
  test::Virtual v;
  test::ScriptedReader reader;
  reader.ready = true;
  reader.hang = true;
  Bytes have(9);
  ASSERT_TRUE(serialize_peer_message(PeerMessage{msg::Have{7}}, have).ok());
  reader.chunks.push_back(have);
  ReadBuf buf;
  auto m = v.run(read_next_message(buf, reader, std::chrono::seconds(10)));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->record_form(), "Have(7)");
  EXPECT_EQ(v.elapsed(), 0.0);
  EXPECT_EQ(reader.reads, 0);

  test::RecordingWriter writer;
  writer.hang = true;
  writer.ready = 16397;
  Bytes piece(16397, 'p');
  ByteSpan data(piece);
  EXPECT_FALSE(write_ready(writer, data));
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(writer.out, piece);
  EXPECT_EQ(writer.calls, 0);
}

}  // namespace
}  // namespace libpeerweave
