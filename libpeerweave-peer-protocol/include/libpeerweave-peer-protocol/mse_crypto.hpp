#pragma once
// The cryptography of Message Stream Encryption: RC4, the 768-bit Diffie-Hellman and the SHA-1
// helper. RC4 is written out here (it is a dozen lines and part of the protocol; OpenSSL keeps it
// only in its legacy provider), and so is the fixed-width 768-bit arithmetic, which allocates
// nothing and takes the same time whatever the private key.

#include <array>
#include <cstdint>
#include <initializer_list>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

// The state of one RC4 keystream; a plain value, copied to peek ahead without advancing.
struct Rc4State {
  std::array<std::uint8_t, 256> s{};
  std::uint8_t i = 0;
  std::uint8_t j = 0;
};

// Key schedule over `key` (at least one byte).
Rc4State mse_rc4_new(ByteSpan key);
// XORs the keystream into `buf` in place and advances the state.
void mse_rc4_apply(Rc4State& state, MutByteSpan buf);
// Advances the state by n keystream bytes (MSE throws the first 1024 away).
void mse_rc4_discard(Rc4State& state, std::size_t n);

inline constexpr std::size_t kMseKeyLen = 96;
using MseNumber = std::array<std::uint8_t, kMseKeyLen>;  // big-endian, leading zeros kept
using MsePrivateKey = std::array<std::uint8_t, 20>;

// base^exponent mod P for the MSE prime P. A base not below P is reduced first.
MseNumber mse_dh_modpow(const MseNumber& base, const MsePrivateKey& exponent);
// Our public key: 2^private mod P.
MseNumber mse_public_key(const MsePrivateKey& private_key);
// SHA-1 of the concatenation of `parts`.
Id20 mse_hash(std::initializer_list<ByteSpan> parts);

}  // namespace libpeerweave
