/*
 * Checks the encrypted handshake from its parts up to complete exchanges. RC4 is compared with
 * published keystream, and the modular power with OpenSSL's big numbers. The handshake tests then
 * either run both real ends over a connected socket pair or pit one end against hand-built bytes,
 * so that padding lengths, method choices and an exact shared secret can be forced. Keys come from
 * the shared secret and the torrent's hash, and lookup is what gives the responder that hash.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "fakes.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave-peer-protocol/mse.hpp"
#include "libpeerweave-peer-protocol/mse_crypto.hpp"

// Counts this thread's heap allocations while `counting` is set: malloc is taken over in front
// of the C library's (operator new and OpenSSL both end there). Not in the sanitizer trees, whose
// allocators must stay in place.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MSE_TEST_SANITIZED 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(MSE_TEST_SANITIZED) && defined(__GLIBC__)
#define MSE_TEST_COUNTS_ALLOCATIONS 1
// glibc's own entry to its allocator. Forwarding to it, not to malloc, keeps the replacement from
// calling itself.
extern "C" void* __libc_malloc(std::size_t);
namespace {
// Thread-local, so allocations by other threads during the measured call do not count.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace
extern "C" void* malloc(std::size_t n) {
  if (counting) ++allocations;
  return __libc_malloc(n);
}
#endif

namespace libpeerweave {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::Bytes;
using test::hex;
using Socket = boost::asio::local::stream_protocol::socket;

// The MSE prime.
constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

// RFC 6229 keystream samples.
TEST(Rc4, MatchesRfc6229) {
  struct Vec {
    const char* key;
    std::vector<std::pair<std::size_t, const char*>> at;
  };
  const Vec vectors[] = {
      {"0102030405",
       {{0, "b2396305f03dc027ccc3524a0a1118a8"}, {16, "6982944f18fc82d589c403a47a0d0919"},
        {240, "28cb1132c96ce286421dcaadb8b69eae"}, {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {1520, "3294f744d8f9790507e70f62e5bbceea"}, {1536, "d8729db41882259bee4f825325f5a130"},
        {4080, "068326a2118416d21f9d04b2cd1ca050"}, {4096, "ff25b58995996707e51fbdf08b34d875"}}},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       {{0, "eaa6bd25880bf93d3f5d1e4ca2611d91"}, {16, "cfa45c9f7e714b54bdfa80027cb14380"},
        {1008, "c799b596738f6b018c76c74b1759bd90"}, {1024, "7fec5bfd9f9b89ce6548309092d7e958"},
        {4080, "a13a7c79c7e119b5ab0296ab28c300b9"}, {4096, "f3e4c0a2e02d1d01f7f0a74618af2b48"}}},
  };
  for (const auto& v : vectors) {
    Bytes key = hex(v.key);
    auto st = mse_rc4_new(key);
    Bytes stream(4112, 0);
    // Applied in uneven pieces: the state carries over between calls.
    std::size_t pos = 0;
    // The steps add up to 4112, which is the last sample's offset 4096 plus its 16 bytes.
    for (std::size_t step : {1u, 15u, 1000u, 3096u}) {
      mse_rc4_apply(st, MutByteSpan(stream).subspan(pos, step));
      pos += step;
    }
    for (const auto& [off, expect] : v.at) EXPECT_EQ(Bytes(stream.begin() + off, stream.begin() + off + 16), hex(expect)) << v.key << " @" << off;
  }
  // Two states from one key undo each other.
  Bytes msg = test::bytes("attack at dawn"), orig = msg;
  // b is copied before a is used, so both start at the same keystream position; a copy taken after
  // the first apply would decrypt with later bytes.
  auto a = mse_rc4_new(hex("0102030405")), b = a;
  mse_rc4_apply(a, msg);
  EXPECT_NE(msg, orig);
  mse_rc4_apply(b, msg);
  EXPECT_EQ(msg, orig);
}

TEST(MseDh, SmallExponentsReductionAndAgreement) {
  MseNumber two{};
  two.back() = 2;
  MsePrivateKey ten{};
  ten.back() = 10;
  auto r = mse_dh_modpow(two, ten);
  // The result is big-endian: 2^10 is 0x0400, so the last two bytes are 04 and 00 and the rest are
  // zero.
  EXPECT_EQ(r[94], 0x04);  // 1024
  EXPECT_EQ(r[95], 0x00);
  EXPECT_TRUE(std::all_of(r.begin(), r.begin() + 94, [](auto b) { return b == 0; }));

  // P + 5 reduces to 5.
  Bytes p = hex(kPrimeHex);
  MseNumber p5{}, five{};
  std::copy(p.begin(), p.end(), p5.begin());
  // The prime's last byte is 0x63, so adding 5 gives 0x68 with no carry into the byte before it.
  p5[95] += 5;
  five[95] = 5;
  MsePrivateKey e{};
  secure_random(e);
  EXPECT_EQ(mse_dh_modpow(p5, e), mse_dh_modpow(five, e));

  for (int i = 0; i < 5; ++i) {
    MsePrivateKey xa{}, xb{};
    secure_random(xa);
    secure_random(xb);
    EXPECT_EQ(mse_dh_modpow(mse_public_key(xb), xa), mse_dh_modpow(mse_public_key(xa), xb));
  }
}

// OpenSSL's arbitrary-precision modexp as the reference.
MseNumber reference_modpow(const MseNumber& base, const MsePrivateKey& e) {
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, kPrimeHex);
  BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
  BIGNUM* x = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r, b, x, p, ctx);
  MseNumber out{};
  // Pads on the left to the full width; without the padding a small result such as 1 would land as
  // one byte at the front of out.
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_CTX_free(ctx);
  for (BIGNUM* n : {p, b, x, r}) BN_free(n);
  return out;
}

// Crosses 46 bases (6 edge values and 40 random) with 7 exponents, 322 pairs in all. The edge
// values aim at the reduction and at unusual exponents: a base of zero, bases equal to or above
// the prime, and exponents with no bits or all bits set.
TEST(MseDh, MatchesReferenceWithoutAllocating) {
  Bytes pb = hex(kPrimeHex);
  MseNumber p{};
  std::copy(pb.begin(), pb.end(), p.begin());
  std::vector<MseNumber> bases;
  MseNumber n{};
  bases.push_back(n);  // 0
  n.back() = 1;
  bases.push_back(n);  // 1
  n.back() = 2;
  bases.push_back(n);  // the generator
  bases.push_back(p);  // P itself: 0
  MseNumber pm1 = p;
  pm1.back() -= 1;
  bases.push_back(pm1);
  MseNumber ones;
  ones.fill(0xFF);  // 2^768 - 1, above P
  bases.push_back(ones);
  for (int i = 0; i < 40; ++i) {
    secure_random(n);
    bases.push_back(n);
  }
  std::vector<MsePrivateKey> exps;
  MsePrivateKey e{};
  exps.push_back(e);
  e.fill(0xFF);
  exps.push_back(e);
  for (int i = 0; i < 4; ++i) {
    secure_random(e);
    exps.push_back(e);
  }
  e = {};
  e[19] = 3;  // leading zero bits
  exps.push_back(e);
  for (const auto& b : bases)
    for (const auto& x : exps) ASSERT_EQ(mse_dh_modpow(b, x), reference_modpow(b, x));
#ifdef MSE_TEST_COUNTS_ALLOCATIONS
  // Only the modular power runs while counting is on. The assertions and the BIGNUM reference may
  // allocate, so they stay outside. Index 10 is past the 6 fixed bases and index 3 past the 2
  // leading fixed exponents, so both operands are random.
  allocations = 0;
  counting = true;
  const auto r = mse_dh_modpow(bases[10], exps[3]);
  counting = false;
  EXPECT_EQ(allocations, 0u) << "the key exchange allocated";
  EXPECT_EQ(r, reference_modpow(bases[10], exps[3]));
#endif
}

// Two connected local sockets, each split into a reader and a writer, with one io_context to drive
// coroutines on both ends. ctx is declared first so that it is destroyed last, after the halves
// built on its sockets.
struct Pair {
  boost::asio::io_context ctx;
  std::unique_ptr<PeerReader> ra, rb;
  std::unique_ptr<PeerWriter> wa, wb;
  Pair() {
    Socket a(ctx), b(ctx);
    boost::asio::local::connect_pair(a, b);
    std::tie(ra, wa) = split_socket(std::move(a));
    std::tie(rb, wb) = split_socket(std::move(b));
  }
  template <class T>
  T run(rt::Task<T> t) {
    auto f = boost::asio::co_spawn(ctx, std::move(t), boost::asio::use_future);
    ctx.run();
    // A context that has run out of work is stopped, and a later run would return at once; restart
    // lets one Pair serve several calls.
    ctx.restart();
    return f.get();
  }
};

// Returns fewer than n bytes on an error or at end of stream; the shorter length is the only sign
// of it.
rt::Task<Bytes> read_exactly(PeerReader& r, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    auto res = co_await r.read_some({MutByteSpan(out).subspan(got), MutByteSpan()});
    if (res.ec || res.n == 0) break;
    got += res.n;
  }
  out.resize(got);
  co_return out;
}

const InfoHash kHash = sha1(as_bytes(std::string_view("torrent")));
constexpr auto kMseTimeout = std::chrono::seconds(5);

// The initiator sends only a hash of the info hash, so the responder has to find the torrent by
// hashing its own candidates the same way. This one knows a single torrent and answers nullopt for
// the rest.
std::optional<InfoHash> lookup(const Id20& req2) {
  if (req2 == mse_req2_hash(kHash)) return kHash;
  return std::nullopt;
}

// Our initiator and responder agree, and the initial payload is the first thing read.
TEST(Mse, InitiatorAndResponderAgree) {
  for (std::uint32_t provide : {kCryptoPlain | kCryptoRc4, kCryptoPlain}) {
    Pair p;
    Bytes ia(68, 0x13);
    // The two ends wait for each other's bytes, so && runs them together; awaiting one before
    // starting the other would leave it without a partner. The lambda's captures live in a
    // temporary that lasts to the end of this statement, and run finishes the coroutine before
    // that.
    auto both = p.run([&]() -> rt::Task<std::pair<EngineResult<MseHalves>, EngineResult<MseHalves>>> {
      auto r = co_await (mse_handshake_outgoing(std::move(p.ra), std::move(p.wa), kHash, provide, ia, kMseTimeout) &&
                         mse_handshake_incoming(std::move(p.rb), std::move(p.wb), {}, kMseTimeout, lookup));
      co_return std::pair{std::move(std::get<0>(r)), std::move(std::get<1>(r))};
    }());
    ASSERT_TRUE(both.first.ok()) << both.first.error().text();
    ASSERT_TRUE(both.second.ok()) << both.second.error().text();
    auto& out = *both.first;
    auto& in = *both.second;
    bool rc4 = provide & kCryptoRc4;
    EXPECT_EQ(out.is_rc4, rc4);
    EXPECT_EQ(in.is_rc4, rc4);
    EXPECT_EQ(in.info_hash, kHash);
    auto exchanged = p.run([&]() -> rt::Task<std::pair<Bytes, Bytes>> {
      Bytes first = co_await read_exactly(*in.reader, 68);
      Bytes hello = test::bytes("hello from the initiator");
      co_await write_all(*out.writer, hello);
      Bytes a = co_await read_exactly(*in.reader, hello.size());
      Bytes reply = test::bytes("and back");
      co_await write_all(*in.writer, reply);
      Bytes b = co_await read_exactly(*out.reader, reply.size());
      EXPECT_EQ(a, hello);
      co_return std::pair{first, b};
    }());
    EXPECT_EQ(exchanged.first, ia);
    EXPECT_EQ(exchanged.second, test::bytes("and back"));
  }
}

TEST(Mse, ResponderRefusesUnknownTorrent) {
  Pair p;
  auto r = p.run([&]() -> rt::Task<EngineResult<MseHalves>> {
    auto res = co_await (mse_handshake_outgoing(std::move(p.ra), std::move(p.wa), sha1(as_bytes(std::string_view("other"))),
                                                kCryptoRc4, {}, kMseTimeout) &&
                         mse_handshake_incoming(std::move(p.rb), std::move(p.wb), {}, kMseTimeout, lookup));
    co_return std::move(std::get<1>(res));
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "incoming MSE handshake: unknown torrent");
}

// Against Ya = P - 1 the secret is 1 for an even key and P - 1 for an odd one. A secret with a
// leading zero byte makes libtorrent drop us, so our responder must always land on P - 1: the
// initiator's step 3 here is keyed with P - 1 only.
TEST(Mse, ResponderSecretHasNoLeadingZeroByte) {
  Bytes p_minus_1 = hex(kPrimeHex);
  p_minus_1.back() -= 1;
  MseNumber s{};
  std::copy(p_minus_1.begin(), p_minus_1.end(), s.begin());
  auto text = [](const char* t) { return as_bytes(std::string_view(t)); };
  // The responder's key is random, so a single round proves little: if parity were left to chance,
  // each round would pass half the time and all eight with a chance of 1 in 256.
  for (int round = 0; round < 8; ++round) {
    Bytes in = p_minus_1;
    auto req1 = mse_hash({text("req1"), s});
    auto req2 = mse_req2_hash(kHash);
    auto req3 = mse_hash({text("req3"), s});
    in.insert(in.end(), req1.bytes.begin(), req1.bytes.end());
    // The torrent's hash is masked with a value from the shared secret; the responder can remove
    // the mask by XOR with its own req3.
    for (int i = 0; i < 20; ++i) in.push_back(req2.bytes[i] ^ req3.bytes[i]);
    Bytes vc = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kCryptoRc4, 0, 0, 0, 0};  // VC, provide, no PadC, no IA
    auto send = mse_rc4_new(mse_hash({text("keyA"), s, kHash.span()}).span());
    mse_rc4_discard(send, 1024);
    mse_rc4_apply(send, vc);
    in.insert(in.end(), vc.begin(), vc.end());
    // Everything can be queued up front because the secret is known before the responder picks its
    // key; its reply goes to a writer whose record is not looked at.
    auto reader = std::make_unique<test::ScriptedReader>();
    reader->chunks.push_back(in);
    auto r = test::run(mse_handshake_incoming(std::move(reader), std::make_unique<test::RecordingWriter>(), {},
                                              kMseTimeout, lookup));
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().text();
    EXPECT_TRUE(r->is_rc4);
  }
}

// A scripted responder: answers Ya with Yb, `pad_b` bytes of PadB, then step 4 with `select`, then
// `after` in plain text.
rt::Task<void> scripted_responder(PeerReader& r, PeerWriter& w, std::size_t pad_b, std::uint32_t select, Bytes after) {
  // Ya is all the answer needs: together with xb and the known torrent hash it fixes the sending
  // key. Whatever the initiator sends after it is left unread.
  Bytes ya = co_await read_exactly(r, 96);
  MsePrivateKey xb{};
  secure_random(xb);
  MseNumber yb = mse_public_key(xb), yan{};
  std::copy(ya.begin(), ya.end(), yan.begin());
  auto s = mse_dh_modpow(yan, xb);
  auto kb = mse_hash({as_bytes(std::string_view("keyB")), s, kHash.span()});
  auto send = mse_rc4_new(kb.span());
  mse_rc4_discard(send, 1024);
  Bytes msg(yb.begin(), yb.end());
  msg.resize(msg.size() + pad_b, 0x55);
  // Eight zero bytes of VC, encrypted below; their ciphertext is the marker the initiator searches
  // for after Yb and the padding.
  Bytes step4(8, 0);
  // Big-endian: a select of 0x10 becomes 00 00 00 10. The two zero bytes after it are the length
  // of an empty PadD.
  for (int sh = 24; sh >= 0; sh -= 8) step4.push_back(static_cast<std::uint8_t>(select >> sh));
  step4.push_back(0);
  step4.push_back(0);
  mse_rc4_apply(send, step4);
  msg.insert(msg.end(), step4.begin(), step4.end());
  msg.insert(msg.end(), after.begin(), after.end());
  // One write for all of it, so the plain bytes after step 4 can reach the initiator in the read
  // that completes the handshake.
  co_await write_all(w, msg);
}

TEST(Mse, InitiatorAgainstScriptedResponders) {
  struct Case {
    std::size_t pad_b;
    std::uint32_t select;
    std::string expect;  // "rc4", "plain" or the error text
  };
  // 512 bytes of padding is the longest the initiator accepts and 513 the first it refuses. With
  // both method bits selected, RC4 wins.
  const Case cases[] = {
      {512, kCryptoRc4, "rc4"},
      {513, kCryptoRc4, "MSE handshake failed: VC sync marker not found within 512 bytes"},
      {0, kCryptoRc4 | kCryptoPlain, "rc4"},
      {0, kCryptoPlain, "plain"},
      {0, 0x10, "MSE handshake failed: unsupported crypto_select 0x00000010"},
  };
  for (const auto& c : cases) {
    Pair p;
    auto& rb = *p.rb;
    auto& wb = *p.wb;
    Bytes after = test::bytes("plain bytes after step 4");
    // Built outside the coroutine: gcc 12 mishandles temporaries of ?: inside co_await.
    Bytes tail = c.select == kCryptoPlain ? after : Bytes{};
    auto r = p.run([&]() -> rt::Task<EngineResult<MseHalves>> {
      auto res = co_await (mse_handshake_outgoing(std::move(p.ra), std::move(p.wa), kHash, kCryptoPlain | kCryptoRc4, {}, kMseTimeout) &&
                           scripted_responder(rb, wb, c.pad_b, c.select, std::move(tail)));
      co_return std::move(res);
    }());
    if (c.expect == "rc4" || c.expect == "plain") {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->is_rc4, c.expect == "rc4");
      if (c.expect == "plain") {
        // Bytes that followed step 4 in the same read come first, unchanged.
        auto got = p.run(read_exactly(*r->reader, after.size()));
        EXPECT_EQ(got, after);
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.expect);
    }
  }
}

TEST(Mse, StepsTimeOutAndDisconnectsAreReported) {
  {
    auto reader = std::make_unique<test::ScriptedReader>();
    reader->hang = true;
    test::Virtual v;
    auto r = v.run(mse_handshake_outgoing(std::move(reader), std::make_unique<test::RecordingWriter>(), kHash,
                                          kCryptoRc4, {}, std::chrono::seconds(8)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "timeout reading mse handshake");
    EXPECT_NEAR(v.elapsed(), 8.0, 0.001);
  }
  {
    auto reader = std::make_unique<test::ScriptedReader>();
    reader->chunks.push_back(Bytes(50, 1));
    auto r = test::run(mse_handshake_incoming(std::move(reader), std::make_unique<test::RecordingWriter>(), {},
                                              kMseTimeout, lookup));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "peer disconnected while reading handshake");
  }
  {
    // 96 bytes of Ya and then garbage: the req1 marker is never found.
    auto reader = std::make_unique<test::ScriptedReader>();
    // 600 bytes exceed the 512 of allowed padding plus a 20-byte marker, so the search runs into
    // its limit before the input runs out.
    reader->chunks.push_back(Bytes(96 + 600, 7));
    auto r = test::run(mse_handshake_incoming(std::move(reader), std::make_unique<test::RecordingWriter>(), {},
                                              kMseTimeout, lookup));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "incoming MSE handshake failed: req1 marker not found within 512 bytes");
  }
}

}  // namespace
}  // namespace libpeerweave
