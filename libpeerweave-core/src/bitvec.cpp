/*
 * Stores bits in bytes, highest bit first, and searches them 64 at a time. The methods that could
 * set bits past the end of the last byte finish with clear_spare, so those spare bits stay zero.
 */
#include "libpeerweave-core/bitvec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace libpeerweave {

namespace {

// The 64 bits from byte `byte` on, first bit highest; bytes past the span read as zero.
std::uint64_t word_at(BitSpan s, std::size_t byte) {
  const auto bytes = s.bytes();
  const std::size_t n = std::min<std::size_t>(8, bytes.size() - byte);
  std::uint64_t w = 0;
  if (n == 8) {
    std::memcpy(&w, bytes.data() + byte, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
  }
  for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{bytes[byte + i]} << (56 - 8 * i);
  return w;
}

}  // namespace

// Finds the first index in [from, end) set in a and, when b is given, in b too; end is cut to the
// shorter span.
std::optional<std::size_t> find_next_common(BitSpan a, const BitSpan* b, std::size_t from, std::size_t end) {
  end = std::min(end, a.size());
  if (b) end = std::min(end, b->size());
  while (from < end) {
    const std::size_t byte = from / 8;
    std::uint64_t w = word_at(a, byte);
    if (b) w &= word_at(*b, byte);
    // Drops the bits before from: for from = 10 the word starts at bit 8 and the shift by 2 clears
    // bits 8 and 9. The next word then starts at bit 72.
    w &= ~std::uint64_t{0} >> (from % 8);
    if (w) {
      const std::size_t hit = byte * 8 + static_cast<std::size_t>(std::countl_zero(w));
      // The word may reach past end, so a hit there counts as none.
      return hit < end ? std::optional(hit) : std::nullopt;
    }
    from = (byte + 8) * 8;
  }
  return std::nullopt;
}


BitVec::BitVec(std::size_t bits, bool value) : data_((bits + 7) / 8, value ? 0xff : 0), bits_(bits) {
  clear_spare();
}

// bytes must hold at least (bits + 7) / 8 bytes; the size is not checked here.
BitVec BitVec::from_bytes(ByteSpan bytes, std::size_t bits) {
  BitVec v;
  v.bits_ = bits;
  v.data_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>((bits + 7) / 8));
  v.clear_spare();
  return v;
}

void BitVec::clear_spare() {
  if (bits_ % 8 && !data_.empty()) data_.back() &= detail::tail_mask(bits_);
}

void BitVec::fill(bool value) {
  std::fill(data_.begin(), data_.end(), value ? 0xff : 0);
  clear_spare();
}

void BitVec::resize(std::size_t bits, bool value) {
  std::size_t old = bits_;
  data_.resize((bits + 7) / 8, value ? 0xff : 0);
  bits_ = bits;
  // data_.resize fills only new bytes. Growing from 10 to 16 bits adds none, so bits 10 to 15 are
  // set one by one.
  if (value)
    for (std::size_t i = old; i < bits && i < (old + 7) / 8 * 8; ++i) set(i, true);
  clear_spare();
}

BitVec& BitVec::operator|=(const BitVec& other) {
  std::size_t n = std::min(data_.size(), other.data_.size());
  for (std::size_t i = 0; i < n; ++i) data_[i] |= other.data_[i];
  // other may be longer and have bits set where this one has spare ones.
  clear_spare();
  return *this;
}

BitVec& BitVec::operator&=(const BitVec& other) {
  // Bytes that other lacks count as zero, so they are cleared here; and_not leaves them alone.
  for (std::size_t i = 0; i < data_.size(); ++i) data_[i] &= i < other.data_.size() ? other.data_[i] : 0;
  return *this;
}

BitVec& BitVec::and_not(const BitVec& other) {
  std::size_t n = std::min(data_.size(), other.data_.size());
  for (std::size_t i = 0; i < n; ++i) data_[i] &= static_cast<std::uint8_t>(~other.data_[i]);
  return *this;
}

}  // namespace libpeerweave
