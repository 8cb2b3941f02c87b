/*
 * Converts uTP packet headers between wire bytes and UtpHeader, and gives the log text for
 * headers, extensions and close reasons. A header is 20 fixed big-endian bytes, then a chain of
 * extensions in which each one names the type of the next and a type of 0 ends the chain. The
 * reader walks that chain past types it does not know and reports where the payload begins. The
 * writer builds the same chain but leaves out an extension that does not fit the buffer. Nothing
 * here keeps state between calls.
 */
#include "libpeerweave-utp/raw.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>

#include "rt/log.hpp"

namespace libpeerweave::utp {
namespace {

constexpr std::string_view kRawTarget = "libpeerweave_utp::raw";

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kExtSack = 1;
constexpr std::uint8_t kExtCloseReason = 3;

}  // namespace

// Counts over the whole stored array, without regard to bit_len. The recovery code uses the count
// to judge how many packets arrived past a gap.
unsigned SelectiveAck::count_ones() const {
  unsigned n = 0;
  for (auto b : data) n += static_cast<unsigned>(std::popcount(b));
  return n;
}

std::string_view packet_type_name(UtpPacketType t) {
  switch (t) {
    case UtpPacketType::ST_DATA: return "ST_DATA";
    case UtpPacketType::ST_FIN: return "ST_FIN";
    case UtpPacketType::ST_STATE: return "ST_STATE";
    case UtpPacketType::ST_RESET: return "ST_RESET";
    case UtpPacketType::ST_SYN: return "ST_SYN";
  }
  return "unknown";
}

// Returns nullopt for a short buffer, a version other than 1, a type above 4 or an extension that
// runs past the end; an unknown extension is only skipped. header_len is the offset of the first
// payload byte: 20 without extensions, 30 with one 8-byte selective ack.
std::optional<ParsedHeader> utp_deserialize_header(std::span<const std::uint8_t> d) {
  if (d.size() < kUtpHeaderLen) return std::nullopt;
  const unsigned version = d[0] & 0x0F;
  if (version != 1) {
    rt::log::trace(kRawTarget, "wrong version version={}", version);
    return std::nullopt;
  }
  const unsigned type = d[0] >> 4;
  if (type > 4) return std::nullopt;
  ParsedHeader out;
  UtpHeader& h = out.header;
  h.htype = static_cast<UtpPacketType>(type);
  h.connection_id = be16(&d[2]);
  h.timestamp_microseconds = be32(&d[4]);
  h.timestamp_difference_microseconds = be32(&d[8]);
  h.wnd_size = be32(&d[12]);
  h.seq_nr = be16(&d[16]);
  h.ack_nr = be16(&d[18]);
  std::size_t pos = kUtpHeaderLen;
  std::uint8_t ext = d[1];
  while (ext != 0) {
    // pos never passes d.size(), so the unsigned subtraction cannot wrap. Two bytes must remain
    // for the next type and the length.
    if (d.size() - pos < 2) return std::nullopt;
    const std::uint8_t next = d[pos];
    const std::size_t len = d[pos + 1];
    pos += 2;
    if (d.size() - pos < len) return std::nullopt;
    const std::uint8_t* body = &d[pos];
    if (ext == kExtSack) {
      SelectiveAck sack;
      // At most 8 bytes are kept, though bit_len records the full length sent: a 12-byte body
      // gives bit_len 96.
      for (std::size_t i = 0; i < len && i < 8; ++i) sack.data[i] = body[i];
      sack.bit_len = static_cast<std::uint32_t>(len * 8);
      h.extensions.selective_ack = sack;
    } else if (ext == kExtCloseReason && len == 4) {
      // The code sits in the last two of the four bytes; the first two are ignored here and
      // written as zero by the serializer.
      h.extensions.close_reason = be16(body + 2);
    } else {
      rt::log::trace(kRawTarget, "unsupported extension for deserializing, skipping ext={} next_ext={} ext_len={}", ext,
                     next, len);
    }
    pos += len;
    ext = next;
  }
  out.header_len = pos;
  return out;
}

// Returns the bytes written: 20 alone, 30 with a selective ack, 26 with a close reason, 36 with
// both. Only a buffer under kUtpHeaderLen is an error. An extension without room is dropped
// silently, so the caller must size the buffer for what it wants sent.
rt::Result<std::size_t> utp_serialize_header(const UtpHeader& h, std::span<std::uint8_t> out) {
  if (out.size() < kUtpHeaderLen) return UtpError(UtpError::Kind::SerializeTooSmallBuffer).to_error();
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>((static_cast<unsigned>(h.htype) << 4) | 1U);
  p[1] = 0;
  put16(p + 2, h.connection_id);
  put32(p + 4, h.timestamp_microseconds);
  put32(p + 8, h.timestamp_difference_microseconds);
  put32(p + 12, h.wnd_size);
  put16(p + 16, h.seq_nr);
  put16(p + 18, h.ack_nr);
  std::size_t len = kUtpHeaderLen;
  std::size_t prev_next_type = 1;  // byte that names the next extension
  if (h.extensions.selective_ack && out.size() >= 30) {
    p[1] = kExtSack;
    p[20] = 0;
    p[21] = 8;
    for (int i = 0; i < 8; ++i) p[22 + i] = h.extensions.selective_ack->data[static_cast<std::size_t>(i)];
    prev_next_type = 20;
    len = 30;
  }
  if (h.extensions.close_reason && out.size() >= len + 6) {
    // Links this extension from the byte that ends the chain so far: p[1] when it is the first, or
    // p[20] after a selective ack, whose 0 it replaces.
    p[prev_next_type] = kExtCloseReason;
    p[len] = 0;
    p[len + 1] = 4;
    p[len + 2] = 0;
    p[len + 3] = 0;
    put16(p + len + 4, *h.extensions.close_reason);
    len += 6;
  }
  return len;
}

std::string_view close_reason_name(std::uint16_t code) {
  static constexpr std::string_view low[] = {
      "none", "duplicate_peer_id", "torrent_removed", "no_memory", "port_blocked", "blocked", "upload_to_upload",
      "not_interested_upload_only", "timeout", "timed_out_interest", "timed_out_activity", "timed_out_handshake",
      "timed_out_request", "protocol_blocked", "peer_churn", "too_many_connections", "too_many_files"};
  static constexpr std::string_view high[] = {
      "encryption_error", "invalid_info_hash", "self_connection", "invalid_metadata", "metadata_too_big",
      "message_too_big", "invalid_message_id", "invalid_message", "invalid_piece_message", "invalid_have_message",
      "invalid_bitfield_message", "invalid_choke_message", "invalid_unchoke_message", "invalid_interested_message",
      "invalid_not_interested_message", "invalid_request_message", "invalid_reject_message",
      "invalid_allow_fast_message", "invalid_extended_message", "invalid_cancel_message",
      "invalid_dht_port_message", "invalid_suggest_message", "invalid_have_all_message",
      "invalid_dont_have_message", "invalid_have_none_message", "invalid_pex_message",
      "invalid_metadata_request_message", "invalid_metadata_message", "invalid_metadata_offset",
      "request_when_choked", "corrupt_pieces", "pex_message_too_big", "pex_too_frequent"};
  // The bounds must move with the tables, or a lookup runs past the end or misses a name. Code
  // 258, for example, is high[2], "self_connection".
  if (code <= 16) return low[code];
  if (code >= 256 && code <= 288) return high[code - 256];
  return "unknown";
}

std::string record_form(const SelectiveAck& s) {
  return fmt::format("SelectiveAck {{ data: [{}], len: {} }}", fmt::join(s.data, ", "), s.bit_len);
}

std::string record_form(const Extensions& e) {
  return fmt::format("Extensions {{ selective_ack: {}, close_reason: {} }}",
                     e.selective_ack ? "Some(" + record_form(*e.selective_ack) + ")" : std::string("None"),
                     e.close_reason ? fmt::format("Some({})", *e.close_reason) : std::string("None"));
}

std::string fmt_utp_header(const UtpHeader& h) {
  return fmt::format("{}:seq_nr={}:ack_nr={}:wnd_size={}", packet_type_name(h.htype), h.seq_nr, h.ack_nr,
                     h.wnd_size);
}

std::string fmt_close_reason(std::uint16_t code) {
  return fmt::format("close reason: {} ({})", close_reason_name(code), code);
}

}  // namespace libpeerweave::utp
