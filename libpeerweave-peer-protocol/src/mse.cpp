/*
 * Runs both sides of the BitTorrent MSE handshake over a reader and a writer and returns the pair
 * to use afterwards. The two ends swap Diffie-Hellman public keys, hash the shared secret S and
 * the info hash into one RC4 state per direction, and find their place in padded input by
 * searching for a marker both can compute. Input collects in one buffer from whose front parsed
 * fields are erased, so what remains at the end already belongs to the stream and is handed on.
 * Each RC4 state advances with the bytes it handles, so encrypted fields must be processed once
 * and in wire order.
 */
#include "libpeerweave-peer-protocol/mse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-peer-protocol/mse_crypto.hpp"
#include "libpeerweave-peer-protocol/mse_stream.hpp"
#include "libpeerweave-peer-protocol/with_timeout.hpp"

namespace libpeerweave {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Ok = EngineResult<std::monostate>;

// The search window is this plus the marker length, so a marker behind a full 512 bytes of padding
// is still found: 520 bytes for the 8-byte VC, 532 for the 20-byte hash.
constexpr std::size_t kPadSearch = 512;
// Pad lengths arrive as 16-bit fields and could claim 65535 bytes; this bounds what a peer can
// make us buffer.
constexpr std::size_t kMaxPad = 512;
constexpr std::size_t kMaxIa = 4096;
// A random S starts with a zero byte about once in 256 times, so a second try is rare and 32 in a
// row practically means that no key of ours will help.
constexpr int kSecretTries = 32;

ByteSpan text(std::string_view s) { return as_bytes(s); }

EngineError protocol_error(std::string message) { return EngineError::msg(std::move(message)); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// The bytes are widened before the shift because a plain uint8_t promotes to int, where a first
// byte of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t mse_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

rt::Task<Ok> write_step(PeerWriter& w, ByteSpan data) {
  if (auto ec = co_await write_all(w, data); ec) co_return unexpected(EngineError::write_handshake(IoError{ec, {}}));
  co_return std::monostate{};
}

// The time-out covers the whole of write_all, however many partial writes it takes, unlike reads,
// which are timed one by one.
rt::Task<Ok> write_labelled(PeerWriter& w, ByteSpan data, const char* label, Duration timeout) {
  co_return co_await with_timeout<std::monostate>(label, timeout, write_step(w, data));
}

// One read of at most `max` bytes appended to `buffer`.
rt::Task<Ok> read_step(PeerReader& r, Bytes& buffer, std::size_t max) {
  std::array<std::uint8_t, 1024> scratch;
  // The second span is empty because the data goes through one linear scratch array. A call adds
  // at most 1024 bytes even when max is larger.
  auto res = co_await r.read_some({MutByteSpan(scratch.data(), std::min(max, scratch.size())), MutByteSpan()});
  if (res.ec) co_return unexpected(EngineError::read_handshake(IoError{res.ec, {}}));
  if (res.n == 0) co_return unexpected(EngineError(EngineError::Kind::PeerDisconnectedReadingHandshake));
  buffer.insert(buffer.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(res.n));
  co_return std::monostate{};
}

// The whole needle must lie within the first `window` bytes: with a window of 520 and 8 bytes to
// find, offsets 0 to 512 are tried.
std::optional<std::size_t> find(const Bytes& hay, ByteSpan needle, std::size_t window) {
  std::size_t limit = std::min(hay.size(), window);
  if (limit < needle.size()) return std::nullopt;
  for (std::size_t k = 0; k + needle.size() <= limit; ++k)
    if (std::memcmp(hay.data() + k, needle.data(), needle.size()) == 0) return k;
  return std::nullopt;
}

void erase_front(Bytes& b, std::size_t n) { b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Named by direction and not by role: the outgoing side sends with a and receives with b, the
// incoming side the reverse.
struct Keys {
  Rc4State a;  // keyA: initiator → responder
  Rc4State b;  // keyB: responder → initiator
};

// Both ends must drop the same 1024 keystream bytes before the first use, or nothing after that
// decrypts. The info hash is part of the key, so the responder can call this only once it knows
// the torrent.
Keys derive_keys(const MseNumber& s, const InfoHash& ih) {
  auto ka = mse_hash({text("keyA"), s, ih.span()});
  auto kb = mse_hash({text("keyB"), s, ih.span()});
  Keys k{mse_rc4_new(ka.span()), mse_rc4_new(kb.span())};
  mse_rc4_discard(k.a, 1024);
  mse_rc4_discard(k.b, 1024);
  return k;
}

MsePrivateKey random_private_key() {
  MsePrivateKey x;
  secure_random(x);
  return x;
}

// recv and send must stand just past the last handshake byte they handled. With RC4, `rest` is
// still ciphertext and the read stream decrypts it; without RC4 it must already be plain.
MseHalves make_halves(std::unique_ptr<PeerReader> reader, std::unique_ptr<PeerWriter> writer, Bytes rest, bool rc4,
                      Rc4State recv, Rc4State send, const InfoHash& ih) {
  MseHalves h;
  h.is_rc4 = rc4;
  h.info_hash = ih;
  if (rc4) {
    h.reader = std::make_unique<MseReadStream>(std::move(reader), std::move(rest), recv);
    h.writer = mse_stream_new(std::move(writer), send);
  } else {
    // With nothing left over the caller gets the original reader back; otherwise a wrapper without
    // a cipher replays the surplus bytes first.
    h.reader = rest.empty() ? std::move(reader)
                            : std::make_unique<MseReadStream>(std::move(reader), std::move(rest), std::nullopt);
    h.writer = std::move(writer);
  }
  return h;
}

}  // namespace

// Depends on the torrent alone and not on S, so it can be computed ahead for each torrent and used
// as a lookup key.
Id20 mse_req2_hash(const InfoHash& info_hash) { return mse_hash({text("req2"), info_hash.span()}); }

// The time-out restarts with each read, so a slow peer may take longer in total. The buffer can
// end up longer than min_len, and no read happens when it already holds enough.
rt::Task<EngineResult<std::monostate>> mse_read_until(PeerReader& reader, Bytes& buffer, std::size_t min_len,
                                                      Duration timeout) {
  while (buffer.size() < min_len) {
    auto r = co_await with_timeout<std::monostate>("reading mse handshake", timeout, read_step(reader, buffer, 1024));
    if (!r) co_return r;
  }
  co_return std::monostate{};
}

// Initiator side. It owns both streams, so an error return destroys them. zero_led_secret may be
// null; otherwise it is set as soon as S is known, so the caller can read it even when a later
// step fails.
rt::Task<EngineResult<MseHalves>> mse_handshake_outgoing(std::unique_ptr<PeerReader> reader,
                                                         std::unique_ptr<PeerWriter> writer, const InfoHash& ih,
                                                         std::uint32_t crypto_provide, Bytes initial_payload,
                                                         Duration timeout, bool* zero_led_secret) {
  // Step 1: Ya and PadA.
  auto xa = random_private_key();
  std::uint8_t pad_len_byte;
  do {
    secure_random(MutByteSpan(&pad_len_byte, 1));
  } while (pad_len_byte >= 255);  // 255 = 15 * 17: unbiased modulo 17
  // Gives 0 to 16 bytes of padding: 200 leaves 200 - 187 = 13.
  std::size_t pad_a = pad_len_byte % 17;
  auto ya = mse_public_key(xa);
  Bytes step1(ya.begin(), ya.end());
  step1.resize(kMseKeyLen + pad_a);
  secure_random(MutByteSpan(step1).subspan(kMseKeyLen));
  if (auto r = co_await write_labelled(*writer, step1, "writing mse step1", timeout); !r) co_return unexpected(std::move(r).error());

  // Step 2: Yb.
  Bytes buf;
  buf.reserve(512);
  if (auto r = co_await mse_read_until(*reader, buf, kMseKeyLen, timeout); !r) co_return unexpected(std::move(r).error());
  MseNumber yb;
  std::copy_n(buf.begin(), kMseKeyLen, yb.begin());
  // Reads are not cut at field borders, so the rest may already hold PadB and even part of step 4.
  erase_front(buf, kMseKeyLen);

  auto s = mse_dh_modpow(yb, xa);
  if (zero_led_secret) *zero_led_secret = s[0] == 0;
  auto keys = derive_keys(s, ih);
  Rc4State& send = keys.a;
  Rc4State& recv = keys.b;
  // The responder's VC is eight zero bytes, so its ciphertext equals the next eight keystream
  // bytes. They are drawn from a copy because recv itself must still be at that position when the
  // VC is decrypted below.
  std::array<std::uint8_t, 8> marker{};
  Rc4State peek = recv;
  mse_rc4_apply(peek, marker);

  // Step 3.
  auto req1 = mse_hash({text("req1"), s});
  auto req2 = mse_req2_hash(ih);
  auto req3 = mse_hash({text("req3"), s});
  Bytes step3;
  // 56 is 20 for req1, 20 for the XORed hashes, 8 for the VC, 4 for crypto_provide and 2 each for
  // the lengths of PadC and IA.
  step3.reserve(56 + initial_payload.size());
  step3.insert(step3.end(), req1.bytes.begin(), req1.bytes.end());
  // The XOR hides the torrent's hash from anyone who does not know S; the responder computes req3
  // itself and XORs again to get req2 back.
  for (int i = 0; i < 20; ++i) step3.push_back(req2.bytes[i] ^ req3.bytes[i]);
  step3.insert(step3.end(), 8, 0);
  put32(step3, crypto_provide);
  put16(step3, 0);
  put16(step3, static_cast<std::uint16_t>(initial_payload.size()));
  step3.insert(step3.end(), initial_payload.begin(), initial_payload.end());
  // The first 40 bytes stay unencrypted because the responder needs them to find the torrent, and
  // so the key, before it can decrypt anything.
  mse_rc4_apply(send, MutByteSpan(step3).subspan(40));
  if (auto r = co_await write_labelled(*writer, step3, "writing mse step3", timeout); !r) co_return unexpected(std::move(r).error());

  // Step 4: PadB, then the encrypted VC.
  while (true) {
    if (auto k = find(buf, marker, kPadSearch + 8)) {
      // Only the padding goes; the VC stays because recv has to run over it.
      erase_front(buf, *k);
      break;
    }
    // The search has just failed on at least 520 bytes, so every allowed offset has been tried and
    // more input cannot help.
    if (buf.size() >= kPadSearch + 8)
      co_return unexpected(protocol_error("MSE handshake failed: VC sync marker not found within 512 bytes"));
    auto r = co_await with_timeout<std::monostate>("reading mse step4", timeout, read_step(*reader, buf, 512));
    if (!r) co_return unexpected(std::move(r).error());
  }
  // 14 is 8 for the VC, 4 for crypto_select and 2 for the length of PadD.
  if (auto r = co_await mse_read_until(*reader, buf, 14, timeout); !r) co_return unexpected(std::move(r).error());
  mse_rc4_apply(recv, MutByteSpan(buf).first(14));
  bool vc_ok = std::all_of(buf.begin(), buf.begin() + 8, [](std::uint8_t b) { return b == 0; });
  std::uint32_t select = mse_be32(buf.data() + 8);
  std::size_t pad_d = be16(buf.data() + 12);
  erase_front(buf, 14);
  if (!vc_ok) co_return unexpected(protocol_error("MSE handshake failed: invalid VC after decryption"));
  if (pad_d > kMaxPad) co_return unexpected(protocol_error(fmt::format("MSE handshake failed: PadD too large ({})", pad_d)));
  if (pad_d > 0) {
    if (auto r = co_await mse_read_until(*reader, buf, pad_d, timeout); !r) co_return unexpected(std::move(r).error());
    // PadD is thrown away but still decrypted, since recv must advance over it to stay in step
    // with the sender.
    mse_rc4_apply(recv, MutByteSpan(buf).first(pad_d));
    erase_front(buf, pad_d);
  }
  bool rc4;
  // RC4 wins when the peer sets both bits.
  if (select & kCryptoRc4) rc4 = true;
  else if (select & kCryptoPlain) rc4 = false;
  else co_return unexpected(protocol_error(fmt::format("MSE handshake failed: unsupported crypto_select 0x{:08x}", select)));
  co_return make_halves(std::move(reader), std::move(writer), std::move(buf), rc4, recv, send, ih);
}

// Responder side. `buf` holds what the caller has already read from the peer and counts as the
// start of Ya. lookup_req2 turns the hash back into an info hash; an empty result ends the
// handshake.
rt::Task<EngineResult<MseHalves>> mse_handshake_incoming(
    std::unique_ptr<PeerReader> reader, std::unique_ptr<PeerWriter> writer, Bytes buf, Duration timeout,
    std::function<std::optional<InfoHash>(const Id20&)> lookup_req2) {
  // Step 1: Ya.
  if (auto r = co_await mse_read_until(*reader, buf, kMseKeyLen, timeout); !r) co_return unexpected(std::move(r).error());
  MseNumber ya;
  std::copy_n(buf.begin(), kMseKeyLen, ya.begin());
  erase_front(buf, kMseKeyLen);

  // Step 2: Yb alone. libtorrent (2.0.8 seen) derives a wrong HASH("req3", S) when S starts with a
  // zero byte and drops the connection as an unknown torrent; our key is picked after theirs, so
  // pick again. Bounded: a public key such as 1 gives that S whatever we pick.
  MsePrivateKey xb;
  MseNumber s;
  for (int tries = 0; tries < kSecretTries; ++tries) {
    xb = random_private_key();
    s = mse_dh_modpow(ya, xb);
    if (s[0] != 0) break;
  }
  // Computed after the loop so that it matches the xb behind the S that was kept; if every try
  // failed, the last pair is used all the same.
  auto yb = mse_public_key(xb);
  if (auto r = co_await write_labelled(*writer, yb, "writing mse step2", timeout); !r) co_return unexpected(std::move(r).error());

  auto req1 = mse_hash({text("req1"), s});
  auto req3 = mse_hash({text("req3"), s});

  // Step 3: PadA, then HASH("req1", S).
  while (true) {
    if (auto k = find(buf, req1.span(), kPadSearch + 20)) {
      // Unlike the VC on the other side, this hash is not encrypted, so it can be dropped together
      // with PadA without any cipher state moving.
      erase_front(buf, *k + 20);
      break;
    }
    if (buf.size() >= kPadSearch + 20)
      co_return unexpected(protocol_error("incoming MSE handshake failed: req1 marker not found within 512 bytes"));
    auto r = co_await with_timeout<std::monostate>("reading mse step3", timeout, read_step(*reader, buf, 512));
    if (!r) co_return unexpected(std::move(r).error());
  }
  if (auto r = co_await mse_read_until(*reader, buf, 20, timeout); !r) co_return unexpected(std::move(r).error());
  Id20 req2;
  for (int i = 0; i < 20; ++i) req2.bytes[i] = buf[i] ^ req3.bytes[i];
  erase_front(buf, 20);
  auto ih = lookup_req2(req2);
  if (!ih) co_return unexpected(protocol_error("incoming MSE handshake: unknown torrent"));

  auto keys = derive_keys(s, *ih);
  Rc4State& recv = keys.a;
  Rc4State& send = keys.b;

  if (auto r = co_await mse_read_until(*reader, buf, 14, timeout); !r) co_return unexpected(std::move(r).error());
  std::array<std::uint8_t, 14> head;
  std::copy_n(buf.begin(), 14, head.begin());
  mse_rc4_apply(recv, head);
  erase_front(buf, 14);
  bool vc_ok = std::all_of(head.begin(), head.begin() + 8, [](std::uint8_t b) { return b == 0; });
  std::uint32_t provide = mse_be32(head.data() + 8);
  std::size_t pad_c = be16(head.data() + 12);
  if (!vc_ok) co_return unexpected(protocol_error("incoming MSE handshake failed: invalid VC"));
  if (pad_c > kMaxPad) co_return unexpected(protocol_error(fmt::format("incoming MSE handshake failed: PadC too large ({})", pad_c)));

  // PadC and the two-byte IA length are read and decrypted together: with a pad of 3, five bytes
  // are decrypted and the length sits at offsets 3 and 4.
  if (auto r = co_await mse_read_until(*reader, buf, pad_c + 2, timeout); !r) co_return unexpected(std::move(r).error());
  mse_rc4_apply(recv, MutByteSpan(buf).first(pad_c + 2));
  std::size_t ia_len = be16(buf.data() + pad_c);
  erase_front(buf, pad_c + 2);
  if (ia_len > kMaxIa) co_return unexpected(protocol_error(fmt::format("incoming MSE handshake failed: IA too large ({})", ia_len)));

  std::uint32_t select;
  if (provide & kCryptoRc4) select = kCryptoRc4;
  else if (provide & kCryptoPlain) select = kCryptoPlain;
  else co_return unexpected(protocol_error(fmt::format("incoming MSE handshake failed: unsupported crypto_provide 0x{:08x}", provide)));

  // With RC4 selected the IA stays encrypted in buf, because the read stream continues from the
  // same recv state and decrypts it along with what follows.
  if (select == kCryptoPlain && ia_len > 0) {
    // The IA was encrypted even though the stream after it is not.
    if (auto r = co_await mse_read_until(*reader, buf, ia_len, timeout); !r) co_return unexpected(std::move(r).error());
    mse_rc4_apply(recv, MutByteSpan(buf).first(ia_len));
  }

  // VC, crypto_select and a zero PadD length make the 14 bytes the initiator expects. They are
  // encrypted even when plain text is selected. No PadB was sent, so the initiator finds its
  // marker at offset 0.
  Bytes step4(8, 0);
  put32(step4, select);
  put16(step4, 0);
  mse_rc4_apply(send, step4);
  if (auto r = co_await write_labelled(*writer, step4, "writing mse step4", timeout); !r) co_return unexpected(std::move(r).error());
  co_return make_halves(std::move(reader), std::move(writer), std::move(buf), select == kCryptoRc4, recv, send, *ih);
}

}  // namespace libpeerweave
