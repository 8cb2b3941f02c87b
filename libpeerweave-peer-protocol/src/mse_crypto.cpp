#include "libpeerweave-peer-protocol/mse_crypto.hpp"

#include <openssl/bn.h>

#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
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

constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct Prime {
  Bn p;
  std::unique_ptr<BN_MONT_CTX, BnFree> mont;
  Prime() {
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, kPrimeHex);
    p.reset(raw);
    std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
    mont.reset(BN_MONT_CTX_new());
    if (!p || !mont || !ctx || BN_MONT_CTX_set(mont.get(), p.get(), ctx.get()) != 1)
      throw std::runtime_error("MSE prime setup failed");
  }
};

const Prime& prime() {
  static const Prime p;
  return p;
}

}  // namespace

MseNumber mse_dh_modpow(const MseNumber& base, const MsePrivateKey& exponent) {
  const Prime& pr = prime();
  std::unique_ptr<BN_CTX, BnFree> ctx(BN_CTX_new());
  Bn b(BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr));
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  Bn r(BN_new());
  if (!ctx || !b || !e || !r) throw std::runtime_error("MSE big number allocation failed");
  // 2^768 < 2P, so reducing a 96-byte base is at most one subtraction.
  if (BN_cmp(b.get(), pr.p.get()) >= 0 && BN_sub(b.get(), b.get(), pr.p.get()) != 1)
    throw std::runtime_error("MSE reduction failed");
  // The private exponent is secret: constant-time exponentiation.
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(r.get(), b.get(), e.get(), pr.p.get(), ctx.get(), pr.mont.get()) != 1)
    throw std::runtime_error("MSE modular exponentiation failed");
  MseNumber out{};
  if (BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
    throw std::runtime_error("MSE result does not fit 96 bytes");
  return out;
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
