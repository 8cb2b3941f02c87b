#include "libpeerweave-peer-protocol/mse_crypto.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "libpeerweave-core/digest.hpp"

namespace libpeerweave {

Rc4State mse_rc4_new(ByteSpan key) {
  Rc4State st;
  for (int k = 0; k < 256; ++k) st.s[k] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    j = static_cast<std::uint8_t>(j + st.s[k] + key[k % key.size()]);
    std::swap(st.s[k], st.s[j]);
  }
  return st;
}

void mse_rc4_apply(Rc4State& st, MutByteSpan buf) {
  // Every byte of an encrypted connection passes here. The state is worked on as 32-bit words in a
  // local copy (byte stores through `buf` could alias it, and byte-wide table entries cost partial
  // register merges), and the keystream is XORed eight bytes at a time.
  std::array<std::uint32_t, 256> s;
  for (std::size_t k = 0; k < 256; ++k) s[k] = st.s[k];
  std::uint32_t i = st.i, j = st.j;
  auto next = [&]() -> std::uint64_t {
    i = (i + 1) & 0xff;
    const std::uint32_t si = s[i];
    j = (j + si) & 0xff;
    const std::uint32_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    return s[(si + sj) & 0xff];
  };
  std::uint8_t* p = buf.data();
  std::size_t n = buf.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t ks = 0;
    for (int b = 0; b < 8; ++b) ks |= next() << (8 * b);
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) ks = __builtin_bswap64(ks);
    w ^= ks;
    std::memcpy(p, &w, 8);
  }
  for (; n > 0; --n, ++p) *p ^= static_cast<std::uint8_t>(next());
  for (std::size_t k = 0; k < 256; ++k) st.s[k] = static_cast<std::uint8_t>(s[k]);
  st.i = static_cast<std::uint8_t>(i);
  st.j = static_cast<std::uint8_t>(j);
}

void mse_rc4_discard(Rc4State& st, std::size_t n) {
  std::array<std::uint8_t, 256> scratch{};
  while (n) {
    std::size_t k = std::min(n, scratch.size());
    mse_rc4_apply(st, MutByteSpan(scratch.data(), k));
    n -= k;
  }
}

namespace {

// 768-bit numbers as twelve 64-bit words, least significant first. Every operation has a fixed
// width and runs in place: a handshake allocates nothing for its key exchange.
constexpr std::size_t kLimbs = 12;
using Limbs = std::array<std::uint64_t, kLimbs>;
using u128 = unsigned __int128;

// The MSE prime.
constexpr Limbs kPrime = {
    0x0000000000090563ULL, 0xF44C42E9A63A3621ULL, 0xE485B576625E7EC6ULL, 0x4FE1356D6D51C245ULL,
    0x302B0A6DF25F1437ULL, 0xEF9519B3CD3A431BULL, 0x514A08798E3404DDULL, 0x020BBEA63B139B22ULL,
    0x29024E088A67CC74ULL, 0xC4C6628B80DC1CD1ULL, 0xC90FDAA22168C234ULL, 0xFFFFFFFFFFFFFFFFULL};

Limbs from_bytes(const MseNumber& b) {
  Limbs out{};
  for (std::size_t k = 0; k < kLimbs; ++k)
    for (std::size_t i = 0; i < 8; ++i) out[k] |= std::uint64_t{b[kMseKeyLen - 1 - (8 * k + i)]} << (8 * i);
  return out;
}

MseNumber to_bytes(const Limbs& x) {
  MseNumber out{};
  for (std::size_t k = 0; k < kLimbs; ++k)
    for (std::size_t i = 0; i < 8; ++i) out[kMseKeyLen - 1 - (8 * k + i)] = static_cast<std::uint8_t>(x[k] >> (8 * i));
  return out;
}

// r = x - y; the borrow out.
std::uint64_t sub(Limbs& r, const Limbs& x, const Limbs& y) {
  std::uint64_t borrow = 0;
  for (std::size_t k = 0; k < kLimbs; ++k) {
    const u128 d = u128{x[k]} - y[k] - borrow;
    r[k] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

// x when mask is all zeros, y when it is all ones, without a branch on it.
void select(Limbs& x, const Limbs& y, std::uint64_t mask) {
  for (std::size_t k = 0; k < kLimbs; ++k) x[k] ^= (x[k] ^ y[k]) & mask;
}

// x - P when `carry` is set or x is not below P, else x (for x + carry·2^768 below 2P).
void reduce_once(Limbs& x, std::uint64_t carry) {
  Limbs d;
  const std::uint64_t borrow = sub(d, x, kPrime);
  select(x, d, 0 - (carry | (borrow ^ 1)));
}

// -P^-1 mod 2^64, by Newton's iteration (each step doubles the correct low bits).
constexpr std::uint64_t neg_inverse(std::uint64_t p0) {
  std::uint64_t inv = p0;
  for (int i = 0; i < 6; ++i) inv *= 2 - p0 * inv;
  return 0 - inv;
}
constexpr std::uint64_t kPrimeInv = neg_inverse(kPrime[0]);

// a·b·2^-768 mod P for a, b below P (word-by-word Montgomery multiplication).
Limbs mont_mul(const Limbs& a, const Limbs& b) {
  std::array<std::uint64_t, kLimbs + 2> t{};
  for (std::size_t i = 0; i < kLimbs; ++i) {
    std::uint64_t c = 0;
    for (std::size_t j = 0; j < kLimbs; ++j) {
      const u128 v = u128{a[j]} * b[i] + t[j] + c;
      t[j] = static_cast<std::uint64_t>(v);
      c = static_cast<std::uint64_t>(v >> 64);
    }
    u128 v = u128{t[kLimbs]} + c;
    t[kLimbs] = static_cast<std::uint64_t>(v);
    t[kLimbs + 1] = static_cast<std::uint64_t>(v >> 64);
    const std::uint64_t m = t[0] * kPrimeInv;
    v = u128{m} * kPrime[0] + t[0];
    c = static_cast<std::uint64_t>(v >> 64);
    for (std::size_t j = 1; j < kLimbs; ++j) {
      v = u128{m} * kPrime[j] + t[j] + c;
      t[j - 1] = static_cast<std::uint64_t>(v);
      c = static_cast<std::uint64_t>(v >> 64);
    }
    v = u128{t[kLimbs]} + c;
    t[kLimbs - 1] = static_cast<std::uint64_t>(v);
    t[kLimbs] = t[kLimbs + 1] + static_cast<std::uint64_t>(v >> 64);
  }
  Limbs r;
  std::copy_n(t.begin(), kLimbs, r.begin());
  reduce_once(r, t[kLimbs]);
  return r;
}

struct MontConstants {
  Limbs r_mod_p;   // 2^768 mod P: one in Montgomery form
  Limbs r2_mod_p;  // 2^1536 mod P: turns a number into Montgomery form
};

const MontConstants& mont_constants() {
  static const MontConstants c = [] {
    MontConstants k;
    // 2^768 < 2P, so 2^768 mod P = 2^768 - P (computed as 0 - P in 768 bits).
    (void)sub(k.r_mod_p, Limbs{}, kPrime);
    // Doubling 768 times modulo P multiplies by 2^768.
    Limbs x = k.r_mod_p;
    for (int i = 0; i < 768; ++i) {
      const std::uint64_t carry = x[kLimbs - 1] >> 63;
      for (std::size_t w = kLimbs - 1; w > 0; --w) x[w] = (x[w] << 1) | (x[w - 1] >> 63);
      x[0] <<= 1;
      reduce_once(x, carry);
    }
    k.r2_mod_p = x;
    return k;
  }();
  return c;
}

}  // namespace

MseNumber mse_dh_modpow(const MseNumber& base, const MsePrivateKey& exponent) {
  const auto& k = mont_constants();
  Limbs b = from_bytes(base);
  reduce_once(b, 0);  // 2^768 < 2P: one subtraction reduces any 96-byte base
  const Limbs bm = mont_mul(b, k.r2_mod_p);
  Limbs acc = k.r_mod_p;
  // All 160 bits, leading zeros included; the multiply is done for every bit and kept only for
  // the ones, so the time does not tell the secret exponent.
  for (std::uint8_t byte : exponent) {
    for (int bit = 7; bit >= 0; --bit) {
      acc = mont_mul(acc, acc);
      const Limbs with = mont_mul(acc, bm);
      select(acc, with, 0 - std::uint64_t{(byte >> bit) & 1u});
    }
  }
  Limbs one{};
  one[0] = 1;
  return to_bytes(mont_mul(acc, one));
}

MseNumber mse_public_key(const MsePrivateKey& private_key) {
  MseNumber two{};
  two.back() = 2;
  return mse_dh_modpow(two, private_key);
}

Id20 mse_hash(std::initializer_list<ByteSpan> parts) {
  Sha1 h;
  for (auto p : parts) h.update(p);
  return h.finish();
}

}  // namespace libpeerweave
