#include "libpeerweave-core/bitvec.hpp"

#include <algorithm>
#include <bit>

namespace libpeerweave {

namespace {
std::uint8_t tail_mask(std::size_t bits) {
  // Valid bits of the last byte, counted from the most significant one.
  std::size_t r = bits % 8;
  return r == 0 ? 0xff : static_cast<std::uint8_t>(0xff00u >> r);
}
}  // namespace

template <class Byte>
std::size_t BasicBitSpan<Byte>::count_ones() const {
  std::size_t n = 0;
  std::size_t full = bits_ / 8;
  for (std::size_t i = 0; i < full; ++i) n += static_cast<std::size_t>(std::popcount(static_cast<std::uint8_t>(bytes_[i])));
  if (bits_ % 8) n += static_cast<std::size_t>(std::popcount(static_cast<std::uint8_t>(bytes_[full] & tail_mask(bits_))));
  return n;
}

template <class Byte>
std::optional<std::size_t> BasicBitSpan<Byte>::find_next(bool value, std::size_t from) const {
  for (std::size_t i = from; i < bits_;) {
    std::uint8_t b = bytes_[i / 8];
    if (!value) b = static_cast<std::uint8_t>(~b);
    // Drop the bits before i in this byte.
    b &= static_cast<std::uint8_t>(0xffu >> (i % 8));
    if (b) {
      std::size_t hit = (i / 8) * 8 + static_cast<std::size_t>(std::countl_zero(b));
      return hit < bits_ ? std::optional(hit) : std::nullopt;
    }
    i = (i / 8 + 1) * 8;
  }
  return std::nullopt;
}

template class BasicBitSpan<const std::uint8_t>;
template class BasicBitSpan<std::uint8_t>;

BitVec::BitVec(std::size_t bits, bool value) : data_((bits + 7) / 8, value ? 0xff : 0), bits_(bits) {
  clear_spare();
}

BitVec BitVec::from_bytes(ByteSpan bytes, std::size_t bits) {
  BitVec v;
  v.bits_ = bits;
  v.data_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>((bits + 7) / 8));
  v.clear_spare();
  return v;
}

void BitVec::clear_spare() {
  if (bits_ % 8 && !data_.empty()) data_.back() &= tail_mask(bits_);
}

void BitVec::fill(bool value) {
  std::fill(data_.begin(), data_.end(), value ? 0xff : 0);
  clear_spare();
}

void BitVec::resize(std::size_t bits, bool value) {
  std::size_t old = bits_;
  data_.resize((bits + 7) / 8, value ? 0xff : 0);
  bits_ = bits;
  if (value)
    for (std::size_t i = old; i < bits && i < (old + 7) / 8 * 8; ++i) set(i, true);
  clear_spare();
}

BitVec& BitVec::operator|=(const BitVec& other) {
  std::size_t n = std::min(data_.size(), other.data_.size());
  for (std::size_t i = 0; i < n; ++i) data_[i] |= other.data_[i];
  clear_spare();
  return *this;
}

BitVec& BitVec::operator&=(const BitVec& other) {
  for (std::size_t i = 0; i < data_.size(); ++i) data_[i] &= i < other.data_.size() ? other.data_[i] : 0;
  return *this;
}

BitVec& BitVec::and_not(const BitVec& other) {
  std::size_t n = std::min(data_.size(), other.data_.size());
  for (std::size_t i = 0; i < n; ++i) data_[i] &= static_cast<std::uint8_t>(~other.data_[i]);
  return *this;
}

}  // namespace libpeerweave
