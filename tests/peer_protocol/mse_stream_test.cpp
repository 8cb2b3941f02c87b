/*
 * Runs the encrypted stream's two halves over in-memory transports and compares the outcome with
 * RC4 applied to the whole buffer in one go. Both directions rest on one fact: equal cipher states
 * yield equal keystream, so the tests encrypt with one state and hand the stream another just like
 * it. The read test varies how the bytes are cut up. The write tests set how much the transport
 * accepts and look at what it recorded.
 */
#include <gtest/gtest.h>

#include <random>

#include "fakes.hpp"
#include "libpeerweave-peer-protocol/mse_stream.hpp"

namespace libpeerweave {
namespace {

using test::Bytes;

// Each call builds a new state at the same keystream position, so using up one side's state never
// disturbs the other's.
Rc4State key_state() {
  Bytes key = test::bytes("0123456789abcdefghij");
  auto st = mse_rc4_new(key);
  mse_rc4_discard(st, 1024);
  return st;
}

// However the ciphertext is split between the handshake's read-ahead, the transport's reads and
// the caller's buffers, the reader yields RC4 of the whole stream, each byte decrypted once.
TEST(MseReadStream, AnySplitGivesTheSamePlaintext) {
  std::mt19937 rng(42);
  Bytes plain(5000);
  for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
  for (bool rc4 : {true, false}) {
    Bytes cipher = plain;
    if (rc4) {
      auto st = key_state();
      mse_rc4_apply(st, cipher);
    }
    for (int trial = 0; trial < 200; ++trial) {
      std::size_t ahead = std::uniform_int_distribution<std::size_t>(0, 300)(rng);
      if (trial == 0) ahead = 0;
      auto reader = std::make_unique<test::ScriptedReader>();
      for (std::size_t pos = ahead; pos < cipher.size();) {
        std::size_t n = std::min(cipher.size() - pos, std::uniform_int_distribution<std::size_t>(1, 700)(rng));
        reader->chunks.emplace_back(cipher.begin() + pos, cipher.begin() + pos + n);
        pos += n;
      }
      // The stream takes ownership of the reader, so this pointer is valid only while s lives; it
      // is kept to watch the read count.
      auto* raw = reader.get();
      MseReadStream s(std::move(reader), Bytes(cipher.begin(), cipher.begin() + ahead),
                      rc4 ? std::optional(key_state()) : std::nullopt);
      Bytes got;
      bool first = true;
      while (true) {
        // The first buffer has at least one byte, so a result of 0 can only mean end of stream;
        // the second may be empty.
        Bytes a(std::uniform_int_distribution<std::size_t>(1, 500)(rng));
        Bytes b(std::uniform_int_distribution<std::size_t>(0, 500)(rng));
        int reads_before = raw->reads;
        auto r = test::run(s.read_some({MutByteSpan(a), MutByteSpan(b)}));
        ASSERT_FALSE(r.ec);
        // Read-ahead bytes are handed out without touching the transport.
        if (first && ahead > 0) {
          EXPECT_EQ(raw->reads, reads_before);
        }
        first = false;
        if (r.n == 0) break;
        // a is filled before b is touched: with sizes 100 and 50 and r.n of 120, 100 bytes come
        // from a and 20 from b.
        std::size_t from_a = std::min(r.n, a.size());
        got.insert(got.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(from_a));
        got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n - from_a));
      }
      ASSERT_EQ(got, plain) << "trial " << trial << " ahead " << ahead;
    }
  }
}

TEST(MseWriteStream, EncryptsAtMost32KiBPerWrite) {
  // At 32768 bytes per call this takes four calls: three full ones make 98304, and the last
  // carries 1696.
  Bytes plain(100000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
  Bytes expect = plain;
  auto st = key_state();
  mse_rc4_apply(st, expect);

  auto inner = std::make_unique<test::RecordingWriter>();
  inner->max_per_call = 1000;  // partial writes are completed inside one call
  auto* rec = inner.get();
  MseWriteStream w(std::move(inner), key_state());
  std::size_t pos = 0;
  while (pos < plain.size()) {
    auto r = test::run(w.write_some(ByteSpan(plain).subspan(pos)));
    ASSERT_FALSE(r.ec);
    EXPECT_LE(r.n, kMseMaxWrite);
    if (pos == 0) {
      EXPECT_EQ(r.n, 32768u);
    }
    pos += r.n;
  }
  EXPECT_EQ(rec->out, expect);
  EXPECT_EQ(test::run(w.write_some({})).n, 0u);
}

TEST(MseWriteStream, ZeroAcceptKeepsTheChunkAndErrorsDropIt) {
  Bytes plain = test::bytes("first chunk of data");
  Bytes expect = plain;
  auto st = key_state();
  mse_rc4_apply(st, expect);

  auto inner = std::make_unique<test::RecordingWriter>();
  auto* rec = inner.get();
  // The transport takes nothing and reports no error. The chunk is already encrypted and its
  // keystream spent, so it must be kept: encrypting the data again would use later keystream than
  // the peer expects.
  rec->scripted.push_back(IoResult{{}, 0});
  MseWriteStream w(std::move(inner), key_state());
  auto r = test::run(w.write_some(plain));
  ASSERT_TRUE(r.ec);
  EXPECT_EQ(r.ec.message(), "write zero byte into MSE stream");
  EXPECT_EQ(w.pending_bytes(), plain.size());
  // The repeated call writes the earlier ciphertext and answers the earlier count, whatever it is given.
  auto again = test::run(w.write_some(test::bytes("x")));
  ASSERT_FALSE(again.ec);
  EXPECT_EQ(again.n, plain.size());
  EXPECT_EQ(rec->out, expect);

  rec->scripted.push_back(IoResult{std::make_error_code(std::errc::broken_pipe), 0});
  auto failed = test::run(w.write_some(test::bytes("lost")));
  EXPECT_EQ(failed.ec, std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(w.pending_bytes(), 0u);

  // Flush and shutdown finish a waiting chunk first.
  rec->scripted.push_back(IoResult{{}, 0});
  EXPECT_TRUE(test::run(w.write_some(test::bytes("tail"))).ec);
  EXPECT_FALSE(test::run(w.shutdown()));
  EXPECT_EQ(w.pending_bytes(), 0u);
  EXPECT_TRUE(rec->shut);
  // The 19 bytes of the first chunk plus the 4 of tail; neither x nor lost reached the transport.
  EXPECT_EQ(rec->out.size(), plain.size() + 4);
}

}  // namespace
}  // namespace libpeerweave
