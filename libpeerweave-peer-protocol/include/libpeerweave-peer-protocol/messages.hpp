#pragma once
// The peer wire codec: the 68-byte handshake and the length-prefixed messages of the BitTorrent
// protocol with the DHT port message, the fast extension and the extension protocol envelope.
// Pure functions: encoders write into the caller's buffer, decoders borrow from the input and
// answer an incomplete message with the number of bytes still missing.
//
// The codec puts no limit on a message's length; the read buffer caps it (1 MiB).

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave-core/expected.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-core/lengths.hpp"
#include "libpeerweave-peer-protocol/extended.hpp"
#include "libpeerweave-peer-protocol/message_errors.hpp"
#include "libpeerweave-peer-protocol/two_part_buffer.hpp"

namespace libpeerweave {

inline constexpr std::size_t kHandshakeLen = 68;
inline constexpr std::string_view kProtocolString = "BitTorrent protocol";
// Extension protocol (bit 20), fast extension (bit 2) and DHT (bit 0).
inline constexpr std::uint64_t kOurReserved = 0x100005;

struct Handshake {
  std::uint64_t reserved = 0;
  InfoHash info_hash;
  PeerId peer_id;

  // Our handshake for a torrent.
  static Handshake make(const InfoHash& info_hash, const PeerId& peer_id);
  [[nodiscard]] bool supports_extended() const { return (reserved >> 20) & 1; }
  [[nodiscard]] bool supports_fast() const { return (reserved >> 2) & 1; }
  [[nodiscard]] std::string record_form() const;
  friend bool operator==(const Handshake&, const Handshake&) = default;
};

struct Request {
  std::uint32_t index = 0;
  std::uint32_t begin = 0;
  std::uint32_t length = 0;
  [[nodiscard]] std::string record_form() const;
  friend bool operator==(const Request&, const Request&) = default;
};

// A block of a piece, held as up to two ranges (the halves of the ring buffer it arrived in).
struct Piece {
  std::uint32_t index = 0;
  std::uint32_t begin = 0;
  ByteSpan block_0;
  ByteSpan block_1;
  [[nodiscard]] std::size_t len() const { return block_0.size() + block_1.size(); }
  // "Piece { index: 1, begin: 0, len: 16384, len_0: 10000, len_1: 6384 }"
  [[nodiscard]] std::string record_form() const;
};

namespace msg {
struct KeepAlive {};
struct Choke {};
struct Unchoke {};
struct Interested {};
struct NotInterested {};
struct HaveAll {};
struct HaveNone {};
struct Have { std::uint32_t index; };
struct SuggestPiece { std::uint32_t index; };
struct AllowedFast { std::uint32_t index; };
struct Port { std::uint16_t port; };
struct Bitfield { ByteSpan bytes; };
struct RequestMsg { Request r; };
struct Cancel { Request r; };
struct RejectRequest { Request r; };
}  // namespace msg

// Variants in the declaration order of the protocol's message table.
using PeerMessageVariant =
    std::variant<msg::RequestMsg, msg::Cancel, msg::Bitfield, msg::KeepAlive, msg::Have, msg::Choke, msg::Unchoke,
                 msg::Interested, msg::NotInterested, Piece, msg::Port, msg::SuggestPiece, msg::HaveAll,
                 msg::HaveNone, msg::RejectRequest, msg::AllowedFast, ExtendedMessage>;

struct PeerMessage {
  PeerMessageVariant v;
  // "Have(3)", "Request(Request { index: 1, begin: 0, length: 16384 })", "Bitfield(<12 bytes>)"...
  [[nodiscard]] std::string record_form() const;
};

// A message with its byte fields copied into storage it owns (for queues that outlive the
// buffer a message was decoded from).
class OwnedPeerMessage {
 public:
  explicit OwnedPeerMessage(const PeerMessage& m);
  OwnedPeerMessage(OwnedPeerMessage&&) noexcept = default;
  OwnedPeerMessage& operator=(OwnedPeerMessage&&) noexcept = default;
  [[nodiscard]] const PeerMessage& get() const { return msg_; }

 private:
  std::vector<std::vector<std::uint8_t>> storage_;  // moving a vector keeps its bytes in place
  PeerMessage msg_;
};

// Writes the 68 bytes at the start of `out` (at least 68 bytes long) and returns 68.
std::size_t serialize_handshake(const Handshake& h, MutByteSpan out);
// Reads a handshake from the start of `in`; returns it and 68.
Expected<std::pair<Handshake, std::size_t>, MessageDecodeError> deserialize_handshake(ByteSpan in);

// Writes one whole message (length prefix included); returns the bytes written.
Expected<std::size_t, MessageSerializeError> serialize_peer_message(const PeerMessage& m, MutByteSpan out,
                                                                    const PeerExtendedMessageIds& peer_ids = {});
// Decodes the message at the front of `in`; returns it (borrowing from `in`) and its size L + 4.
// Nothing is consumed on error.
Expected<std::pair<PeerMessage, std::size_t>, MessageDecodeError> deserialize_peer_message(TwoPartBuffer in);

// The 13-byte header of a Piece message for `chunk`; the chunk's bytes follow it. `out` must
// hold at least 13 bytes.
std::size_t write_piece_preamble(const ChunkInfo& chunk, MutByteSpan out);

}  // namespace libpeerweave
