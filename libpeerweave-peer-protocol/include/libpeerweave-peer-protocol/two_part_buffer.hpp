#pragma once
// A read-only view of bytes held as two ranges (the occupied part of a ring buffer, which may
// wrap); either range may be empty. Readers take fields from the front, across the seam when
// needed, without copying bulk data.

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "libpeerweave-core/ids.hpp"

namespace libpeerweave {

struct TwoPartBuffer {
  ByteSpan first;
  ByteSpan second;

  TwoPartBuffer() = default;
  TwoPartBuffer(ByteSpan a, ByteSpan b = {}) : first(a), second(b) {}  // NOLINT

  [[nodiscard]] std::size_t len() const { return first.size() + second.size(); }
  [[nodiscard]] bool empty() const { return len() == 0; }

  // Each returns the value, or the number of bytes missing (the view is left unchanged then).
  [[nodiscard]] std::pair<std::optional<std::uint8_t>, std::size_t> take_u8();
  [[nodiscard]] std::pair<std::optional<std::uint16_t>, std::size_t> take_u16();
  [[nodiscard]] std::pair<std::optional<std::uint32_t>, std::size_t> take_u32();
  [[nodiscard]] std::pair<std::optional<std::array<std::uint32_t, 3>>, std::size_t> take_u32x3();
  // Takes the first n bytes (n <= len()) as a pair of ranges.
  std::pair<ByteSpan, ByteSpan> take(std::size_t n);
  // The first n bytes (n <= len()) as two I/O slices for a vectored write. A slice longer than
  // 4,294,967,295 bytes is an internal invariant failure.
  [[nodiscard]] std::array<iovec, 2> as_iovecs(std::size_t n) const;

 private:
  // Copies n bytes from the front into `out` and drops them; false when fewer are present.
  bool take_copy(std::uint8_t* out, std::size_t n);
};

}  // namespace libpeerweave
