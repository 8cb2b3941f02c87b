#pragma once
// KRPC, the DHT's wire format: queries ping, find_node, get_peers and announce_peer, their
// responses and error messages, with the IPv6 keys "nodes6" and "want" and the top-level "ip".
//
// Every datagram comes from a stranger: the reader refuses anything that is not exactly one
// well-formed message with a one-line text and never trusts a length it has not checked.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "rt/result.hpp"

namespace libpeerweave::dht {

using NodeId = Id20;

enum class Want { V4, V6, Both, None };

struct PingRequest {
  NodeId id;
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

struct FindNodeRequest {
  NodeId id;
  NodeId target;
  std::optional<Want> want;
  friend bool operator==(const FindNodeRequest&, const FindNodeRequest&) = default;
};

struct GetPeersRequest {
  NodeId id;
  NodeId info_hash;
  std::optional<Want> want;
  friend bool operator==(const GetPeersRequest&, const GetPeersRequest&) = default;
};

struct AnnouncePeer {
  NodeId id;
  std::uint8_t implied_port = 0;
  NodeId info_hash;
  std::uint16_t port = 0;
  std::string token;
  friend bool operator==(const AnnouncePeer&, const AnnouncePeer&) = default;
};

// Node entries as they came: 26 bytes each for IPv4 ("nodes"), 38 for IPv6 ("nodes6").
struct CompactNodeInfo {
  std::string bytes;
  bool v6 = false;

  [[nodiscard]] std::size_t entry_size() const { return v6 ? 38 : 26; }
  [[nodiscard]] std::size_t size() const { return bytes.size() / entry_size(); }
  // Entries in order; the caller's length check (a multiple of the entry size) makes every read safe.
  [[nodiscard]] std::vector<std::pair<NodeId, SocketAddr>> entries() const;
  void append(const NodeId& id, const SocketAddr& addr);
  friend bool operator==(const CompactNodeInfo&, const CompactNodeInfo&) = default;
};

struct Response {
  std::optional<std::vector<SocketAddr>> values;
  NodeId id;
  std::optional<CompactNodeInfo> nodes;
  std::optional<CompactNodeInfo> nodes6;
  std::optional<std::string> token;
  friend bool operator==(const Response&, const Response&) = default;
};

struct ErrorDescription {
  std::int32_t code = 0;
  std::string description;
  friend bool operator==(const ErrorDescription&, const ErrorDescription&) = default;
};

using MessageKind = std::variant<ErrorDescription, GetPeersRequest, FindNodeRequest, Response, PingRequest, AnnouncePeer>;

struct Message {
  MessageKind kind;
  std::string transaction_id;
  std::optional<std::string> version;
  std::optional<SocketAddr> ip;
  friend bool operator==(const Message&, const Message&) = default;
};

[[nodiscard]] inline bool is_query(const Message& m) {
  return !std::holds_alternative<Response>(m.kind) && !std::holds_alternative<ErrorDescription>(m.kind);
}

// Appends the bencoded datagram of `m` to `out`. Fails only when the writer does.
rt::Status krpc_encode_message(const Message& m, std::string& out);
// Reads one received datagram; the message owns copies of every byte string.
rt::Result<Message> krpc_decode_message(ByteSpan datagram);

// Text forms for log lines.
using libpeerweave::to_string;
std::string to_string(Want w);
std::string byte_string_text(std::string_view bytes);
std::string to_string(const ErrorDescription& e);
std::string to_string(const Response& r);
std::string to_string(const MessageKind& k);
std::string to_string(const Message& m);

}  // namespace libpeerweave::dht
