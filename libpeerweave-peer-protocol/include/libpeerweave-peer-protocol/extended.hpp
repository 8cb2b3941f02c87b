#pragma once
// Bodies of the extended message (id 20): the extension-protocol handshake, metadata exchange
// (ut_metadata) and peer exchange (ut_pex), plus a generic bencoded value for other extensions.
// Decoded byte strings borrow from the input and live as long as it does.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/expected.hpp"
#include "libpeerweave-peer-protocol/message_errors.hpp"
#include "libpeerweave-peer-protocol/two_part_buffer.hpp"

namespace libpeerweave {

// Our own extended ids, fixed: 0 handshake, 1 ut_pex, 3 ut_metadata.
inline constexpr std::uint8_t kExtHandshakeId = 0;
inline constexpr std::uint8_t kOurUtPexId = 1;
inline constexpr std::uint8_t kOurUtMetadataId = 3;
inline constexpr std::uint32_t kUtMetadataPieceSize = 16384;

// The "m" dictionary of an extended handshake: the ids a peer wants for each extension.
struct PeerExtendedMessageIds {
  std::optional<std::uint8_t> ut_metadata;
  std::optional<std::uint8_t> ut_pex;
  // "PeerExtendedMessageIds { ut_metadata: Some(3), ut_pex: None }"
  [[nodiscard]] std::string record_form() const;
  friend bool operator==(const PeerExtendedMessageIds&, const PeerExtendedMessageIds&) = default;
};

struct ExtendedHandshake {
  PeerExtendedMessageIds m;
  std::optional<std::uint32_t> p;
  std::optional<ByteSpan> v;
  std::optional<IpAddr> yourip;
  std::optional<boost::asio::ip::address_v6> ipv6;
  std::optional<boost::asio::ip::address_v4> ipv4;
  std::optional<std::uint32_t> reqq;
  std::optional<std::uint32_t> metadata_size;
  std::optional<std::int32_t> complete_ago;
  std::optional<std::uint32_t> upload_only;

  // Our starting handshake: ut_metadata = 3, ut_pex = 1, nothing else.
  static ExtendedHandshake make();
  [[nodiscard]] std::string record_form() const;
};

struct UtMetadataData {
  std::uint32_t piece = 0;
  std::uint32_t total_size = 0;
  ByteSpan data_0;
  ByteSpan data_1;

  [[nodiscard]] std::size_t len() const { return data_0.size() + data_1.size(); }
  // Copies the piece into `out`, which must hold at least len() bytes.
  void copy_to(MutByteSpan out) const;
};

struct UtMetadata {
  struct Request {
    std::uint32_t piece;
  };
  struct Reject {
    std::uint32_t piece;
  };
  std::variant<Request, UtMetadataData, Reject> v;
  [[nodiscard]] std::string record_form() const;
};

// One added peer of a peer-exchange message.
struct PexPeer {
  SocketAddr addr;
  std::uint8_t flags = 0;
  // The address, then ";flags={}" when flags are set.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const PexPeer&, const PexPeer&) = default;
};

struct UtPex {
  std::optional<ByteSpan> added;
  std::optional<ByteSpan> added_f;
  std::optional<ByteSpan> added6;
  std::optional<ByteSpan> added6_f;
  std::optional<ByteSpan> dropped;
  std::optional<ByteSpan> dropped6;

  [[nodiscard]] std::vector<PexPeer> added_peers() const;
  [[nodiscard]] std::vector<SocketAddr> dropped_peers() const;
  [[nodiscard]] std::string record_form() const;
};

struct DynExtended {
  std::uint8_t id = 0;
  bencode::Value value;
};

struct ExtendedMessage {
  std::variant<ExtendedHandshake, UtMetadata, UtPex, DynExtended> v;
  [[nodiscard]] std::string record_form() const;
};

// Decodes the payload of a message with id 20 (extended id and body).
Expected<ExtendedMessage, MessageDecodeError> deserialize_extended_message(TwoPartBuffer body);
// Writes the extended id and the body at the start of `out`; returns the bytes written.
Expected<std::size_t, MessageSerializeError> serialize_extended_message(const ExtendedMessage& msg, MutByteSpan out,
                                                                        const PeerExtendedMessageIds& peer_ids);
// The body of a ut_metadata message after its extended id.
Expected<UtMetadata, MessageDecodeError> deserialize_ut_metadata(TwoPartBuffer body);
Expected<std::size_t, MessageSerializeError> serialize_ut_metadata(const UtMetadata& msg, MutByteSpan out);

}  // namespace libpeerweave
