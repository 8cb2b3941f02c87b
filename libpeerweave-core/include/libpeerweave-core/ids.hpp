#pragma once
// Fixed-size ids (info hashes, peer ids, node ids) and strong index types for pieces and files.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace libpeerweave {

using ByteSpan = std::span<const std::uint8_t>;
using MutByteSpan = std::span<std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// N raw bytes compared as unsigned bytes; shown as lower-case hexadecimal.
template <std::size_t N>
struct Id {
  std::array<std::uint8_t, N> bytes{};

  static constexpr std::size_t size() { return N; }
  // `b` must hold exactly N bytes.
  static std::optional<Id> from_bytes(ByteSpan b) {
    if (b.size() != N) return std::nullopt;
    Id id;
    std::memcpy(id.bytes.data(), b.data(), N);
    return id;
  }
  // 2N hexadecimal digits of either case.
  static std::optional<Id> from_hex(std::string_view hex);
  [[nodiscard]] std::string to_hex() const;
  [[nodiscard]] ByteSpan span() const { return {bytes.data(), N}; }
  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), N};
  }

  friend auto operator<=>(const Id&, const Id&) = default;
  friend bool operator==(const Id&, const Id&) = default;
};

namespace detail {
int hex_value(char c);
std::string to_hex(ByteSpan b);
}  // namespace detail

template <std::size_t N>
std::optional<Id<N>> Id<N>::from_hex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  Id id;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = detail::hex_value(hex[2 * i]);
    int lo = detail::hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}
template <std::size_t N>
std::string Id<N>::to_hex() const {
  return detail::to_hex(span());
}

using Id20 = Id<20>;
using Id32 = Id<32>;
using InfoHash = Id20;  // SHA-1 of the info dictionary (BitTorrent v1)
using PeerId = Id20;

// The canonical text of an info hash: 40 lower-case hexadecimal digits (file names, lookups).
inline std::string info_hash_hex(const InfoHash& h) { return h.to_hex(); }

// An index that does not mix with other integers by accident.
template <class Tag, class Rep>
struct StrongIndex {
  Rep value{};
  constexpr StrongIndex() = default;
  constexpr explicit StrongIndex(Rep v) : value(v) {}
  [[nodiscard]] constexpr Rep get() const { return value; }
  friend constexpr auto operator<=>(StrongIndex, StrongIndex) = default;
  friend constexpr bool operator==(StrongIndex, StrongIndex) = default;
};

using PieceIndex = StrongIndex<struct PieceIndexTag, std::uint32_t>;
using FileIndex = StrongIndex<struct FileIndexTag, std::uint32_t>;

}  // namespace libpeerweave

template <std::size_t N>
struct std::hash<libpeerweave::Id<N>> {
  std::size_t operator()(const libpeerweave::Id<N>& id) const noexcept {
    // Ids are hashes or random already: their first bytes are uniform.
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};
template <class Tag, class Rep>
struct std::hash<libpeerweave::StrongIndex<Tag, Rep>> {
  std::size_t operator()(libpeerweave::StrongIndex<Tag, Rep> i) const noexcept {
    return std::hash<Rep>{}(i.value);
  }
};

template <std::size_t N>
struct fmt::formatter<libpeerweave::Id<N>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const libpeerweave::Id<N>& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};
template <class Tag, class Rep>
struct fmt::formatter<libpeerweave::StrongIndex<Tag, Rep>> : fmt::formatter<Rep> {
  template <class Ctx>
  auto format(libpeerweave::StrongIndex<Tag, Rep> i, Ctx& ctx) const {
    return fmt::formatter<Rep>::format(i.value, ctx);
  }
};
