#pragma once
// Packed bit vectors, most significant bit first within each byte: the layout of the wire
// bitfield and of the stored .bitv file.

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

namespace detail {
// Valid bits of the last byte, counted from the most significant one.
inline std::uint8_t tail_mask(std::size_t bits) {
  std::size_t r = bits % 8;
  return r == 0 ? 0xff : static_cast<std::uint8_t>(0xff00u >> r);
}
}  // namespace detail

// A view of `bits` bits over bytes owned elsewhere (a message, a mapped file). Bits past `bits`
// in the last byte are not part of the vector.
template <class Byte>
class BasicBitSpan {
 public:
  BasicBitSpan() = default;
  // `bytes` must hold at least ceil(bits / 8) bytes.
  BasicBitSpan(std::span<Byte> bytes, std::size_t bits) : bytes_(bytes.data()), bits_(bits) {}

  [[nodiscard]] std::size_t size() const { return bits_; }
  [[nodiscard]] std::size_t byte_len() const { return (bits_ + 7) / 8; }
  [[nodiscard]] std::span<Byte> bytes() const { return {bytes_, byte_len()}; }

  // Bits at or beyond size() read as false.
  [[nodiscard]] bool get(std::size_t i) const {
    return i < bits_ && (bytes_[i / 8] & (0x80u >> (i % 8))) != 0;
  }
  // Sets bit i (must be below size()); returns its previous value.
  bool set(std::size_t i, bool on = true) const
    requires(!std::is_const_v<Byte>)
  {
    std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    bool was = (bytes_[i / 8] & mask) != 0;
    if (on) bytes_[i / 8] |= mask;
    else bytes_[i / 8] &= static_cast<std::uint8_t>(~mask);
    return was;
  }

  [[nodiscard]] std::size_t count_ones() const;
  [[nodiscard]] bool all() const { return count_ones() == bits_; }
  [[nodiscard]] bool none() const { return count_ones() == 0; }
  // First index >= from whose bit equals `value`.
  [[nodiscard]] std::optional<std::size_t> find_next(bool value, std::size_t from = 0) const;

  // Calls f(i) for every set bit, in order.
  template <class F>
  void for_each_one(F&& f) const {
    for (std::size_t byte = 0; byte < byte_len(); ++byte) {
      std::uint8_t b = bytes_[byte];
      while (b) {
        int lead = __builtin_clz(static_cast<unsigned>(b)) - 24;
        std::size_t i = byte * 8 + static_cast<std::size_t>(lead);
        if (i >= bits_) return;
        f(i);
        b &= static_cast<std::uint8_t>(~(0x80u >> lead));
      }
    }
  }

 private:
  Byte* bytes_ = nullptr;
  std::size_t bits_ = 0;
};

template <class Byte>
inline std::size_t BasicBitSpan<Byte>::count_ones() const {
  std::size_t n = 0;
  std::size_t full = bits_ / 8;
  for (std::size_t i = 0; i < full; ++i) n += static_cast<std::size_t>(std::popcount(static_cast<std::uint8_t>(bytes_[i])));
  if (bits_ % 8) n += static_cast<std::size_t>(std::popcount(static_cast<std::uint8_t>(bytes_[full] & detail::tail_mask(bits_))));
  return n;
}

template <class Byte>
inline std::optional<std::size_t> BasicBitSpan<Byte>::find_next(bool value, std::size_t from) const {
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

using BitSpan = BasicBitSpan<const std::uint8_t>;
using MutBitSpan = BasicBitSpan<std::uint8_t>;

// First index in [from, end) whose bit is set in `a` and, when `b` is given, in `b` too; bits
// past either vector's size count as clear. Looks at 64 bits per step, for scans over vectors of
// hundreds of thousands of mostly clear bits.
std::optional<std::size_t> find_next_common(BitSpan a, const BitSpan* b, std::size_t from, std::size_t end);

// An owned bit vector.
class BitVec {
 public:
  BitVec() = default;
  explicit BitVec(std::size_t bits, bool value = false);
  // Takes ceil(bits / 8) bytes of `bytes` (which must hold that many); spare bits are cleared.
  static BitVec from_bytes(ByteSpan bytes, std::size_t bits);

  [[nodiscard]] std::size_t size() const { return bits_; }
  [[nodiscard]] bool empty() const { return bits_ == 0; }
  [[nodiscard]] ByteSpan bytes() const { return {data_.data(), data_.size()}; }
  [[nodiscard]] MutByteSpan mut_bytes() { return {data_.data(), data_.size()}; }
  [[nodiscard]] BitSpan view() const { return {bytes(), bits_}; }
  [[nodiscard]] MutBitSpan mut_view() { return {mut_bytes(), bits_}; }

  [[nodiscard]] bool get(std::size_t i) const { return view().get(i); }
  bool set(std::size_t i, bool on = true) { return mut_view().set(i, on); }
  void fill(bool value);
  // Grows or shrinks to `bits`; new bits are `value`.
  void resize(std::size_t bits, bool value = false);

  [[nodiscard]] std::size_t count_ones() const { return view().count_ones(); }
  [[nodiscard]] bool all() const { return view().all(); }
  [[nodiscard]] bool none() const { return view().none(); }
  [[nodiscard]] std::optional<std::size_t> find_next(bool value, std::size_t from = 0) const {
    return view().find_next(value, from);
  }
  template <class F>
  void for_each_one(F&& f) const {
    view().for_each_one(std::forward<F>(f));
  }

  // In-place logic over the common length; bits of `other` beyond it count as false.
  BitVec& operator|=(const BitVec& other);
  BitVec& operator&=(const BitVec& other);
  BitVec& and_not(const BitVec& other);

  friend bool operator==(const BitVec&, const BitVec&) = default;

 private:
  void clear_spare();
  std::vector<std::uint8_t> data_;
  std::size_t bits_ = 0;
};

}  // namespace libpeerweave
