/*
 * Reads bytes and big-endian integers from the front of two spans, treated as one run that
 * continues from first into second. The integer readers go through take_copy, which joins the
 * pieces that take cuts off. When too few bytes remain, an integer reader consumes nothing and
 * returns no value plus the number of bytes missing.
 */
#include "libpeerweave-peer-protocol/two_part_buffer.hpp"

#include <cassert>
#include <cstring>
#include <stdexcept>

namespace libpeerweave {

bool TwoPartBuffer::take_copy(std::uint8_t* out, std::size_t n) {
  if (len() < n) return false;
  auto [a, b] = take(n);
  std::memcpy(out, a.data(), a.size());
  if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  return true;
}

// Needs n <= len(). With 3 bytes in first and 10 in second, take(5) returns pieces of 3 and 2 and
// leaves 0 and 8.
std::pair<ByteSpan, ByteSpan> TwoPartBuffer::take(std::size_t n) {
  assert(n <= len());
  std::size_t from_first = std::min(n, first.size());
  ByteSpan a = first.first(from_first);
  ByteSpan b = second.first(n - from_first);
  first = first.subspan(from_first);
  second = second.subspan(n - from_first);
  return {a, b};
}

std::pair<std::optional<std::uint8_t>, std::size_t> TwoPartBuffer::take_u8() {
  std::uint8_t v;
  if (!take_copy(&v, 1)) return {std::nullopt, 1};
  return {v, 0};
}

std::pair<std::optional<std::uint16_t>, std::size_t> TwoPartBuffer::take_u16() {
  std::uint8_t b[2];
  // Cannot wrap below zero: a failed take_copy means len() < 2 and leaves both spans untouched.
  if (!take_copy(b, 2)) return {std::nullopt, 2 - len()};
  return {static_cast<std::uint16_t>((b[0] << 8) | b[1]), 0};
}

namespace {
std::uint32_t two_part_buffer_be32(const std::uint8_t* b) {
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
}  // namespace

std::pair<std::optional<std::uint32_t>, std::size_t> TwoPartBuffer::take_u32() {
  std::uint8_t b[4];
  if (!take_copy(b, 4)) return {std::nullopt, 4 - len()};
  return {two_part_buffer_be32(b), 0};
}

std::pair<std::optional<std::array<std::uint32_t, 3>>, std::size_t> TwoPartBuffer::take_u32x3() {
  std::uint8_t b[12];
  if (!take_copy(b, 12)) return {std::nullopt, 12 - len()};
  return {std::array<std::uint32_t, 3>{two_part_buffer_be32(b), two_part_buffer_be32(b + 4), two_part_buffer_be32(b + 8)}, 0};
}

// Consumes nothing; the spans advance only through take.
std::array<iovec, 2> TwoPartBuffer::as_iovecs(std::size_t n) const {
  std::size_t a = std::min(n, first.size());
  std::size_t b = n - a;
  if (a > 0xffffffffull || b > 0xffffffffull)
    throw std::logic_error("assertion failed: buf.len() <= u32::MAX as usize");
  return {iovec{const_cast<std::uint8_t*>(first.data()), a}, iovec{const_cast<std::uint8_t*>(second.data()), b}};
}

}  // namespace libpeerweave
