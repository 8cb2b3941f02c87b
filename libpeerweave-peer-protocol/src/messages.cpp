/*
 * Encodes and decodes the fixed 68-byte handshake and the length-prefixed peer messages.
 * deserialize_peer_message reads the length, waits for the whole message, narrows the input to it
 * and then switches on the id; id 20 goes on to deserialize_extended_message.
 * serialize_peer_message reverses this, and write_piece_preamble produces just the header of a
 * piece. Both decoders return how many bytes were used, so a caller can advance its buffer.
 * Decoded messages point into the input, and OwnedPeerMessage makes a copy that no longer depends
 * on it.
 */
#include "libpeerweave-peer-protocol/messages.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace libpeerweave {

namespace {

// Writes big-endian, the byte order of the peer protocol: 13 becomes 00 00 00 0d. The caller
// guarantees four writable bytes.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

using DecodeResult = Expected<std::pair<PeerMessage, std::size_t>, MessageDecodeError>;

}  // namespace

Handshake Handshake::make(const InfoHash& info_hash, const PeerId& peer_id) {
  return Handshake{kOurReserved, info_hash, peer_id};
}

std::string Handshake::record_form() const {
  return fmt::format("Handshake {{ reserved: {}, info_hash: {}, peer_id: {} }}", reserved, info_hash.to_hex(),
                     peer_id.to_hex());
}

std::string Request::record_form() const {
  return fmt::format("Request {{ index: {}, begin: {}, length: {} }}", index, begin, length);
}

std::string Piece::record_form() const {
  return fmt::format("Piece {{ index: {}, begin: {}, len: {}, len_0: {}, len_1: {} }}", index, begin, len(),
                     block_0.size(), block_1.size());
}

std::string PeerMessage::record_form() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::RequestMsg>) return "Request(" + x.r.record_form() + ")";
        else if constexpr (std::is_same_v<T, msg::Cancel>) return "Cancel(" + x.r.record_form() + ")";
        else if constexpr (std::is_same_v<T, msg::RejectRequest>) return "RejectRequest(" + x.r.record_form() + ")";
        else if constexpr (std::is_same_v<T, msg::Bitfield>) return fmt::format("Bitfield(<{} bytes>)", x.bytes.size());
        else if constexpr (std::is_same_v<T, msg::KeepAlive>) return "KeepAlive";
        else if constexpr (std::is_same_v<T, msg::Have>) return fmt::format("Have({})", x.index);
        else if constexpr (std::is_same_v<T, msg::Choke>) return "Choke";
        else if constexpr (std::is_same_v<T, msg::Unchoke>) return "Unchoke";
        else if constexpr (std::is_same_v<T, msg::Interested>) return "Interested";
        else if constexpr (std::is_same_v<T, msg::NotInterested>) return "NotInterested";
        else if constexpr (std::is_same_v<T, Piece>) return "Piece(" + x.record_form() + ")";
        else if constexpr (std::is_same_v<T, msg::Port>) return fmt::format("Port({})", x.port);
        else if constexpr (std::is_same_v<T, msg::SuggestPiece>) return fmt::format("SuggestPiece({})", x.index);
        else if constexpr (std::is_same_v<T, msg::HaveAll>) return "HaveAll";
        else if constexpr (std::is_same_v<T, msg::HaveNone>) return "HaveNone";
        else if constexpr (std::is_same_v<T, msg::AllowedFast>) return fmt::format("AllowedFast({})", x.index);
        else return "Extended(" + x.record_form() + ")";
      },
      v);
}

// Copies the message, then moves each byte span it holds into storage_ and points the span there.
// A message type that gains a span needs a branch here, or its copy would dangle once the input
// buffer is reused.
OwnedPeerMessage::OwnedPeerMessage(const PeerMessage& m) : msg_(m) {
  auto own = [&](ByteSpan& s) {
    if (s.empty()) return;
    storage_.emplace_back(s.begin(), s.end());
    // Spans set earlier must survive later growth of storage_, so its elements have to keep their
    // bytes at the same address when it grows.
    s = ByteSpan(storage_.back().data(), storage_.back().size());
  };
  auto own_opt = [&](std::optional<ByteSpan>& s) {
    // An absent field stays absent.
    if (s) own(*s);
  };
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, msg::Bitfield>) {
          own(x.bytes);
        } else if constexpr (std::is_same_v<T, Piece>) {
          own(x.block_0);
          own(x.block_1);
        } else if constexpr (std::is_same_v<T, ExtendedMessage>) {
          std::visit(
              [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ExtendedHandshake>) {
                  own_opt(e.v);
                } else if constexpr (std::is_same_v<E, UtPex>) {
                  own_opt(e.added), own_opt(e.added_f), own_opt(e.added6), own_opt(e.added6_f);
                  own_opt(e.dropped), own_opt(e.dropped6);
                } else if constexpr (std::is_same_v<E, UtMetadata>) {
                  // Both halves are copied separately, so the split of the payload is preserved.
                  if (auto* d = std::get_if<UtMetadataData>(&e.v)) own(d->data_0), own(d->data_1);
                }
              },
              x.v);
        }
      },
      msg_.v);
}

std::size_t serialize_handshake(const Handshake& h, MutByteSpan out) {
  // A short buffer is a caller error and throws, unlike the message serializer, which returns an
  // error value.
  if (out.size() < kHandshakeLen) throw std::logic_error("handshake buffer shorter than 68 bytes");
  // Layout: length byte at 0, protocol string at 1, reserved bits at 20, info hash at 28, peer id
  // at 48, end at 68.
  out[0] = 19;
  std::memcpy(out.data() + 1, kProtocolString.data(), 19);
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i) out[20 + i] = static_cast<std::uint8_t>(h.reserved >> (56 - 8 * i));
  std::memcpy(out.data() + 28, h.info_hash.bytes.data(), 20);
  std::memcpy(out.data() + 48, h.peer_id.bytes.data(), 20);
  return kHandshakeLen;
}

Expected<std::pair<Handshake, std::size_t>, MessageDecodeError> deserialize_handshake(ByteSpan in) {
  // Nothing is judged until all 68 bytes are present; 50 bytes report 18 missing.
  if (in.size() < kHandshakeLen) return unexpected(MessageDecodeError::not_enough_data(kHandshakeLen - in.size(), std::nullopt));
  if (in[0] != 19) return unexpected(MessageDecodeError::pstr_wrong_length(in[0]));
  if (std::memcmp(in.data() + 1, kProtocolString.data(), 19) != 0)
    return unexpected(MessageDecodeError::pstr_wrong_content());
  Handshake h;
  // Inverse of the loop in serialize_handshake: the first byte is shifted left seven times and
  // ends up on top.
  for (int i = 0; i < 8; ++i) h.reserved = (h.reserved << 8) | in[20 + i];
  std::memcpy(h.info_hash.bytes.data(), in.data() + 28, 20);
  std::memcpy(h.peer_id.bytes.data(), in.data() + 48, 20);
  return std::pair{h, kHandshakeLen};
}

// Takes the buffer descriptor by value, so the caller's own position does not move; it has to skip
// the returned byte count itself.
DecodeResult deserialize_peer_message(TwoPartBuffer in) {
  auto [len, missing_len] = in.take_u32();
  if (!len) return unexpected(MessageDecodeError::not_enough_data(missing_len, std::nullopt));
  const std::uint32_t l = *len;
  // Widened before adding, so that with a 64-bit size_t a length near 2^32 does not wrap to a
  // small total.
  const std::size_t total = std::size_t{l} + 4;
  if (l == 0) return std::pair{PeerMessage{msg::KeepAlive{}}, total};
  auto [id_byte, _] = in.take_u8();
  // The length l covers the id byte as well as the payload, so all of l is missing.
  if (!id_byte) return unexpected(MessageDecodeError::not_enough_data(l, std::nullopt));
  const MessageId id{*id_byte};
  // Cannot underflow, as a length of 0 has already returned as keep-alive.
  const std::uint32_t p = l - 1;
  // Comes before the switch, so even an unsupported id is reported only once its message is
  // complete. With l = 13 and 5 payload bytes present, p is 12 and 7 are missing.
  if (in.len() < p) return unexpected(MessageDecodeError::not_enough_data(p - in.len(), id));
  // Only the message's own bytes from here on.
  auto [r0, r1] = in.take(p);
  TwoPartBuffer body(r0, r1);
  // Compares the payload length without the id byte. The branches for fixed-size messages depend
  // on it: they dereference the take results unchecked.
  auto expect_len = [&](std::uint32_t expected) -> std::optional<MessageDecodeError> {
    if (p != expected) return MessageDecodeError::incorrect_len(p, expected, id);
    return std::nullopt;
  };
  auto done = [&](PeerMessageVariant v) -> DecodeResult { return std::pair{PeerMessage{std::move(v)}, total}; };
  switch (id.value) {
    case 0: case 1: case 2: case 3: case 14: case 15: {
      if (auto e = expect_len(0)) return unexpected(std::move(*e));
      switch (id.value) {
        case 0: return done(msg::Choke{});
        case 1: return done(msg::Unchoke{});
        case 2: return done(msg::Interested{});
        case 3: return done(msg::NotInterested{});
        case 14: return done(msg::HaveAll{});
        default: return done(msg::HaveNone{});
      }
    }
    case 4: case 13: case 17: {
      if (auto e = expect_len(4)) return unexpected(std::move(*e));
      std::uint32_t v = *body.take_u32().first;
      if (id.value == 4) return done(msg::Have{v});
      if (id.value == 13) return done(msg::SuggestPiece{v});
      return done(msg::AllowedFast{v});
    }
    case 6: case 8: case 16: {
      if (auto e = expect_len(12)) return unexpected(std::move(*e));
      // The three numbers are index, begin and length, in the order in which the serializer puts
      // them.
      auto f = *body.take_u32x3().first;
      Request r{f[0], f[1], f[2]};
      if (id.value == 6) return done(msg::RequestMsg{r});
      if (id.value == 8) return done(msg::Cancel{r});
      return done(msg::RejectRequest{r});
    }
    case 9: {
      if (auto e = expect_len(2)) return unexpected(std::move(*e));
      return done(msg::Port{*body.take_u16().first});
    }
    case 5: {
      // At least one byte is required; whether the size fits the torrent is not checked here.
      if (p < 1) return unexpected(MessageDecodeError::incorrect_len(p, 1, id));
      if (!body.second.empty()) {
        // The bitfield straddles the seam unless it lies wholly in the second range.
        if (!body.first.empty()) return unexpected(MessageDecodeError::need_contiguous());
      }
      return done(msg::Bitfield{body.first.empty() ? body.second : body.first});
    }
    case 7: {
      // 4 bytes of index, 4 of begin and at least one byte of block, so an empty block is refused.
      if (p < 9) return unexpected(MessageDecodeError::incorrect_len(p, 9, id));
      std::uint32_t index = *body.take_u32().first;
      std::uint32_t begin = *body.take_u32().first;
      // The block may cross the seam between the ranges, which is why Piece holds two parts and
      // needs no contiguous input, unlike a bitfield.
      auto [b0, b1] = body.take(p - 8);
      return done(Piece{index, begin, b0, b1});
    }
    case 20: {
      auto ext = deserialize_extended_message(body);
      if (!ext) return unexpected(std::move(ext).error());
      return done(std::move(*ext));
    }
    default:
      return unexpected(MessageDecodeError::unsupported_id(id.value));
  }
}

Expected<std::size_t, MessageSerializeError> serialize_peer_message(const PeerMessage& m, MutByteSpan out,
                                                                    const PeerExtendedMessageIds& peer_ids) {
  using SK = MessageSerializeError::Kind;
  if (auto* ext = std::get_if<ExtendedMessage>(&m.v)) {
    // Room for the 4-byte length, id 20, the extended id and one byte of body. It also makes
    // subspan(5) valid.
    if (out.size() < 7) return unexpected(MessageSerializeError(SK::NoSpaceInBuffer));
    auto n = serialize_extended_message(*ext, out.subspan(5), peer_ids);
    if (!n) return unexpected(std::move(n).error());
    // The header is filled in last because the body size is unknown until it is written. n already
    // includes the extended id, so only id 20 is added: n = 30 gives a length of 31 and 35 bytes
    // in all.
    put_u32(out.data(), static_cast<std::uint32_t>(*n + 1));
    out[4] = 20;
    return 5 + *n;
  }
  // id (or none for keep-alive) and payload pieces
  int id = -1;
  // Twelve bytes hold the largest fixed part, the three numbers of a request; a piece uses 8 of
  // them and a port 2.
  std::array<std::uint8_t, 12> fixed{};
  std::size_t fixed_len = 0;
  // Views of the message's own bytes, copied straight to the output once the size is known to fit.
  ByteSpan tail_0, tail_1;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        auto req = [&](std::uint8_t i, const Request& r) {
          id = i;
          put_u32(fixed.data(), r.index);
          put_u32(fixed.data() + 4, r.begin);
          put_u32(fixed.data() + 8, r.length);
          fixed_len = 12;
        };
        auto u32 = [&](std::uint8_t i, std::uint32_t v) {
          id = i;
          put_u32(fixed.data(), v);
          fixed_len = 4;
        };
        if constexpr (std::is_same_v<T, msg::RequestMsg>) req(6, x.r);
        else if constexpr (std::is_same_v<T, msg::Cancel>) req(8, x.r);
        else if constexpr (std::is_same_v<T, msg::RejectRequest>) req(16, x.r);
        else if constexpr (std::is_same_v<T, msg::Have>) u32(4, x.index);
        else if constexpr (std::is_same_v<T, msg::SuggestPiece>) u32(13, x.index);
        else if constexpr (std::is_same_v<T, msg::AllowedFast>) u32(17, x.index);
        else if constexpr (std::is_same_v<T, msg::Choke>) id = 0;
        else if constexpr (std::is_same_v<T, msg::Unchoke>) id = 1;
        else if constexpr (std::is_same_v<T, msg::Interested>) id = 2;
        else if constexpr (std::is_same_v<T, msg::NotInterested>) id = 3;
        else if constexpr (std::is_same_v<T, msg::HaveAll>) id = 14;
        else if constexpr (std::is_same_v<T, msg::HaveNone>) id = 15;
        else if constexpr (std::is_same_v<T, msg::Port>) {
          id = 9;
          fixed[0] = static_cast<std::uint8_t>(x.port >> 8);
          fixed[1] = static_cast<std::uint8_t>(x.port);
          fixed_len = 2;
        } else if constexpr (std::is_same_v<T, msg::Bitfield>) {
          id = 5;
          tail_0 = x.bytes;
        } else if constexpr (std::is_same_v<T, Piece>) {
          id = 7;
          put_u32(fixed.data(), x.index);
          put_u32(fixed.data() + 4, x.begin);
          fixed_len = 8;
          tail_0 = x.block_0;
          tail_1 = x.block_1;
        }
      },
      m.v);
  // KeepAlive has no branch in the visitor, so its id is still -1.
  if (id < 0) {  // keep-alive
    if (out.size() < 4) return unexpected(MessageSerializeError(SK::NoSpaceInBuffer));
    put_u32(out.data(), 0);
    return std::size_t{4};
  }
  // The 1 is the id byte. A request gives 1 + 12 = 13 and takes 17 bytes with the prefix; a piece
  // with a 16384-byte block gives 16393.
  std::uint64_t l = 1 + fixed_len + tail_0.size() + tail_1.size();
  // Nothing has been written so far, so a refusal leaves the buffer unchanged. A length too big
  // for the 32-bit prefix is reported as lack of space too.
  if (l > 0xffffffffull || out.size() < 4 + l) return unexpected(MessageSerializeError(SK::NoSpaceInBuffer));
  std::uint8_t* p = out.data();
  put_u32(p, static_cast<std::uint32_t>(l));
  p[4] = static_cast<std::uint8_t>(id);
  p += 5;
  std::memcpy(p, fixed.data(), fixed_len);
  p += fixed_len;
  // Guarded because an empty span may hold a null pointer, which memcpy must not receive.
  if (!tail_0.empty()) std::memcpy(p, tail_0.data(), tail_0.size());
  p += tail_0.size();
  if (!tail_1.empty()) std::memcpy(p, tail_1.data(), tail_1.size());
  return static_cast<std::size_t>(4 + l);
}

// Writes the start of a piece message and leaves the block to the caller, who must send exactly
// chunk.size bytes after it for the length prefix to hold.
std::size_t write_piece_preamble(const ChunkInfo& chunk, MutByteSpan out) {
  if (out.size() < 13) throw std::logic_error("piece preamble buffer shorter than 13 bytes");
  // The 9 is the id byte plus index and offset, so a chunk of 16384 announces 16393. The preamble
  // itself is 13 bytes because the prefix does not count itself.
  put_u32(out.data(), chunk.size + 9);
  out[4] = 7;
  put_u32(out.data() + 5, chunk.piece_index.get());
  put_u32(out.data() + 9, chunk.offset);
  return 13;
}

}  // namespace libpeerweave
