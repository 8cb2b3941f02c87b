#pragma once
// uTP packet header codec (BEP 29): parse, write, text forms, close reasons and sequence-number order.
// Stateless; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libpeerweave-utp/error.hpp"
#include "rt/result.hpp"

namespace libpeerweave::utp {

enum class UtpPacketType : std::uint8_t { ST_DATA = 0, ST_FIN = 1, ST_STATE = 2, ST_RESET = 3, ST_SYN = 4 };
std::string_view packet_type_name(UtpPacketType t);

struct SelectiveAck {
  std::array<std::uint8_t, 8> data{};  // wire order; bit i is bit (i % 8) of byte (i / 8)
  std::uint32_t bit_len = 64;          // 8 × the extension's length as received

  [[nodiscard]] bool bit(unsigned i) const { return i < 64 && ((data[i / 8] >> (i % 8)) & 1U) != 0; }
  void set_bit(unsigned i) { data[i / 8] = static_cast<std::uint8_t>(data[i / 8] | (1U << (i % 8))); }
  [[nodiscard]] unsigned count_ones() const;
  [[nodiscard]] bool empty() const { return count_ones() == 0; }
  friend bool operator==(const SelectiveAck&, const SelectiveAck&) = default;
};

struct Extensions {
  std::optional<SelectiveAck> selective_ack;
  std::optional<std::uint16_t> close_reason;
  friend bool operator==(const Extensions&, const Extensions&) = default;
};

// Record forms: "SelectiveAck { data: [..], len: 64 }" (len in bits) and
// "Extensions { selective_ack: None, close_reason: Some(3) }".
std::string record_form(const SelectiveAck& s);
std::string record_form(const Extensions& e);

struct UtpHeader {
  UtpPacketType htype = UtpPacketType::ST_DATA;
  std::uint16_t connection_id = 0;
  std::uint32_t timestamp_microseconds = 0;
  std::uint32_t timestamp_difference_microseconds = 0;
  std::uint32_t wnd_size = 0;
  std::uint16_t seq_nr = 0;
  std::uint16_t ack_nr = 0;
  Extensions extensions;
  friend bool operator==(const UtpHeader&, const UtpHeader&) = default;
};

inline constexpr std::size_t kUtpHeaderLen = 20;

struct ParsedHeader {
  UtpHeader header;
  std::size_t header_len = 0;  // the payload starts here
};

// Parses a datagram's header and extension chain; none for any malformed datagram.
std::optional<ParsedHeader> utp_deserialize_header(std::span<const std::uint8_t> datagram);

// Writes the header and the extensions that fit into `out`; gives 20, 26, 30 or 36.
rt::Result<std::size_t> utp_serialize_header(const UtpHeader& h, std::span<std::uint8_t> out);

std::string_view close_reason_name(std::uint16_t code);
std::string fmt_utp_header(const UtpHeader& h);
std::string fmt_close_reason(std::uint16_t code);

// Signed distance from b to a. Half-range serial arithmetic: any two numbers less than 32768 apart
// compare by their short way round, so thousands of packets in flight survive the 16-bit wrap.
constexpr std::int64_t utp_seq_cmp(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

}  // namespace libpeerweave::utp
