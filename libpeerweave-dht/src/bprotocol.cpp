/*
 * Turns DHT query, reply and error messages into bencoded datagrams and back, and packs and
 * unpacks the compact node lists inside them. Decoding takes two passes: the first reads the
 * top-level dictionary and keeps the bodies under "a" and "r" as raw bytes, the second reads the
 * body once the message type and method are known. Two passes are needed because bencode sorts
 * dictionary keys, so "a" arrives before the "q" and "y" that say how to read it. The readers
 * share one cursor that moves forward through the input and hand the first failure up as a result.
 * Encoding is a single pass that has to emit the keys in sorted order itself.
 */
#include "libpeerweave-dht/bprotocol.hpp"

#include <fmt/format.h>

#include "libpeerweave-core/bencode.hpp"

namespace libpeerweave::dht {

namespace {

using bencode::Cursor;
using bencode::Kind;

// The two lengths are a 16-byte or 4-byte address followed by a 2-byte port.
constexpr std::string_view kIpLength = "18 bytes for SocketAddrV6 or 6 bytes for SocketAddrV4";

// Used for error texts only, so the wording can change without affecting what is accepted.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Integer: return "integer";
    case Kind::Bytes: return "byte string";
    case Kind::List: return "list";
    case Kind::Dict: return "dictionary";
    case Kind::End: return "end of container";
  }
  return "value";
}

// The kind of the next value when it is `want`; otherwise the serde-like type error.
rt::Status expect_kind(const Cursor& c, Kind want, std::string_view expected) {
  // Peeking leaves the cursor where it is, so the caller can still read the value after the check.
  // An integer where a string belongs gives "invalid type: integer, expected a byte string".
  auto k = c.peek();
  if (!k) return std::move(k).error();
  if (*k != want) return rt::fail(fmt::format("invalid type: {}, expected {}", kind_name(*k), expected));
  return {};
}

rt::Result<std::string> read_string(Cursor& c) {
  if (auto st = expect_kind(c, Kind::Bytes, "a byte string"); !st) return st.error();
  auto b = c.read_bytes();
  if (!b) return std::move(b).error();
  // Copied into an owning string, so the result does not depend on the datagram's buffer.
  return std::string(as_chars(*b));
}

// Reads exactly 20 raw bytes; a shorter or longer string is refused, not padded or cut.
rt::Result<NodeId> bprotocol_read_id(Cursor& c) {
  constexpr std::string_view expected = "a byte array of length 20";
  if (auto st = expect_kind(c, Kind::Bytes, expected); !st) return st.error();
  auto b = c.read_bytes();
  if (!b) return std::move(b).error();
  if (b->size() != 20) return rt::fail(fmt::format("invalid length {}, expected {}", b->size(), expected));
  // The length check above is what allows the unchecked dereference.
  return *NodeId::from_bytes(*b);
}

// The byte count alone decides the family: 6 bytes are IPv4, 18 are IPv6, and another length is an
// error.
rt::Result<SocketAddr> read_compact_addr(Cursor& c) {
  auto s = read_string(c);
  if (!s) return std::move(s).error();
  auto a = socket_addr_from_bytes(as_bytes(*s));
  if (!a) return rt::fail(std::string(kIpLength));
  return *a;
}

rt::Result<CompactNodeInfo> read_nodes(Cursor& c, bool v6) {
  auto s = read_string(c);
  if (!s) return std::move(s).error();
  CompactNodeInfo n{std::move(*s), v6};
  // An IPv4 entry is a 20-byte id and a 6-byte address, so 52 bytes pass as two entries and 53 are
  // refused. An empty string passes as a list of no nodes. For IPv6 the entry is 20 + 18 = 38
  // bytes.
  if (n.bytes.size() % n.entry_size() != 0)
    return rt::fail(fmt::format("invalid length {}, expected {} bytes", n.bytes.size(), n.entry_size()));
  return n;
}

// Folds the list into one value. Order and repeats do not matter, and an empty list gives
// Want::None, which is distinct from the key being absent: callers keep that case as an empty
// optional.
rt::Result<Want> read_want(Cursor& c) {
  if (auto st = expect_kind(c, Kind::List, "a list of byte strings"); !st) return st.error();
  if (auto st = c.enter_list(); !st) return st.error();
  bool v4 = false, v6 = false;
  while (true) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) break;
    auto s = read_string(c);
    if (!s) return std::move(s).error();
    // Strings other than "n4" and "n6" are passed over without an error, while an element that is
    // not a string fails the whole list.
    if (s->size() == 2 && (*s)[0] == 'n') {
      if ((*s)[1] == '4') v4 = true;
      if ((*s)[1] == '6') v6 = true;
    }
  }
  return v4 && v6 ? Want::Both : v4 ? Want::V4 : v6 ? Want::V6 : Want::None;
}

// Each element carries its own length, so IPv4 and IPv6 addresses may be mixed in one list. One
// malformed element refuses the list as a whole.
rt::Result<std::vector<SocketAddr>> read_values(Cursor& c) {
  if (auto st = expect_kind(c, Kind::List, "a list of compact addresses"); !st) return st.error();
  if (auto st = c.enter_list(); !st) return st.error();
  std::vector<SocketAddr> out;
  while (true) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) return out;
    auto a = read_compact_addr(c);
    if (!a) return std::move(a).error();
    out.push_back(*a);
  }
}

// Accepts a list of exactly two elements, the code and then the text. `n` counts the elements read
// so far and so selects what the next one must be.
rt::Result<ErrorDescription> read_error(Cursor& c) {
  if (auto st = expect_kind(c, Kind::List, "a list of an integer and a string"); !st) return st.error();
  if (auto st = c.enter_list(); !st) return st.error();
  ErrorDescription e;
  std::size_t n = 0;
  while (true) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) break;
    if (n == 0) {
      if (auto st = expect_kind(c, Kind::Integer, "an i32 error code"); !st) return st.error();
      // The 32-bit limit asked for here is what the narrowing cast below relies on.
      auto v = c.read_sint(32);
      if (!v) return std::move(v).error();
      e.code = static_cast<std::int32_t>(*v);
    } else if (n == 1) {
      auto s = read_string(c);
      if (!s) return std::move(s).error();
      e.description = std::move(*s);
    } else {
      // A third element is refused before it is read, hence n + 1: with n == 2 the message reports
      // length 3.
      return rt::fail(fmt::format("invalid length {}, expected a list of an integer and a string", n + 1));
    }
    ++n;
  }
  // Catches lists that ended early, with n at 0 or 1.
  if (n != 2) return rt::fail(fmt::format("invalid length {}, expected a list of an integer and a string", n));
  return e;
}

// `bits` limits the accepted range. Callers that later narrow the value must pass the width of the
// type they narrow to.
rt::Result<std::uint64_t> read_unsigned(Cursor& c, unsigned bits) {
  if (auto st = expect_kind(c, Kind::Integer, "an unsigned integer"); !st) return st.error();
  return c.read_uint(bits);
}

// A dictionary whose entries go to `field(key, cursor)`: it returns true when it read the value of
// a key it knows, false to have the value skipped. A known key seen twice refuses the record.
// `named(i)` leaves out the keys of the table that this record does not read.
template <std::size_t N, class F, class Named>
rt::Status read_record(Cursor& c, const std::array<std::string_view, N>& keys, std::array<bool, N>& seen, F&& field,
                       Named&& named) {
  if (auto st = expect_kind(c, Kind::Dict, "a dictionary"); !st) return st;
  return bencode::read_dict(c, [&](std::string_view key, Cursor& cur) -> rt::Status {
    for (std::size_t i = 0; i < N; ++i) {
      // A key that `named` leaves out falls through to the skip below, just like an unknown one. A
      // "port" inside a ping is therefore ignored whatever its type, and does not count as seen.
      if (key != keys[i] || !named(i)) continue;
      if (seen[i]) return bencode::duplicate_field(key);
      seen[i] = true;
      return field(i, cur);
    }
    // The value has to be consumed even though it is unused, or the cursor would stand on it when
    // the next key is due.
    auto skipped = cur.skip_value();
    if (!skipped) return std::move(skipped).error();
    return {};
  });
}
// For tables whose keys all belong to the record.
template <std::size_t N, class F>
rt::Status read_record(Cursor& c, const std::array<std::string_view, N>& keys, std::array<bool, N>& seen, F&& field) {
  return read_record(c, keys, seen, std::forward<F>(field), [](std::size_t) { return true; });
}

// Reports the first absent key in the order of `required`. The indices refer to the same table
// that filled `seen`, so both must come from one read_record call.
template <std::size_t N>
rt::Status require(const std::array<std::string_view, N>& keys, const std::array<bool, N>& seen,
                   std::initializer_list<std::size_t> required) {
  for (auto i : required)
    if (!seen[i]) return bencode::missing_field(keys[i]);
  return {};
}

// Lets a field callback read, check and store in one expression. On failure `out` keeps its old
// value and the error is passed on.
template <class T>
rt::Status assign(rt::Result<T> r, T& out) {
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return {};
}
// Needed for optional fields: with an optional target the overload above would deduce two
// different types for T and drop out.
template <class T>
rt::Status assign(rt::Result<T> r, std::optional<T>& out) {
  if (!r) return std::move(r).error();
  out = std::move(*r);
  return {};
}

// The argument records share one key table; each method reads the keys it names.
constexpr std::array<std::string_view, 7> kArgKeys = {"id", "implied_port", "info_hash", "port", "target", "token", "want"};
// The enumerators double as indices into kArgKeys and `seen`, so their order must match the table:
// kInfoHash is 2 because "info_hash" is the third key. A new key has to be added at the same
// position in both.
enum ArgKey : std::size_t { kId, kImpliedPort, kInfoHash, kPort, kTarget, kToken, kWant };

enum class Method { ping, find_node, get_peers, announce_peer };

// Reads all methods' arguments through one set of locals: `named` limits which keys count for the
// method, read_record fills the locals, and the final switch checks the required keys and builds
// the matching request. A local whose key was absent keeps its default, so the check must come
// before the request is built.
rt::Result<MessageKind> read_arguments(Cursor& c, Method method) {
  NodeId id, target, info_hash;
  std::optional<Want> want;
  std::uint64_t implied_port = 0, port = 0;
  std::string token;
  std::array<bool, 7> seen{};
  // Must admit at least the keys that the final switch requires; a required key left out here
  // would be skipped and then reported as missing.
  auto named = [&](std::size_t k) {
    switch (method) {
      case Method::ping: return k == kId;
      case Method::find_node: return k == kId || k == kTarget || k == kWant;
      case Method::get_peers: return k == kId || k == kInfoHash || k == kWant;
      case Method::announce_peer: return k == kId || k == kImpliedPort || k == kInfoHash || k == kPort || k == kToken;
    }
    return false;
  };
  auto st = read_record(
      c, kArgKeys, seen,
      [&](std::size_t k, Cursor& cur) -> rt::Status {
    switch (k) {
      case kId: return assign(bprotocol_read_id(cur), id);
      case kTarget: return assign(bprotocol_read_id(cur), target);
      case kInfoHash: return assign(bprotocol_read_id(cur), info_hash);
      case kWant: return assign(read_want(cur), want);
      // Read with 8 bits, and the port below with 16, so that the casts in the announce_peer
      // branch lose nothing. A port of 65536 fails here instead of wrapping to 0.
      case kImpliedPort: return assign(read_unsigned(cur, 8), implied_port);
      case kPort: return assign(read_unsigned(cur, 16), port);
      case kToken: return assign(read_string(cur), token);
    }
    return {};
  },
      named);
  if (!st) return st.error();
  switch (method) {
    case Method::ping:
      if (auto r = require(kArgKeys, seen, {kId}); !r) return r.error();
      return MessageKind(PingRequest{id});
    case Method::find_node:
      // "want" is not required; when absent it stays an empty optional, so the handler can tell it
      // from an empty list.
      if (auto r = require(kArgKeys, seen, {kId, kTarget}); !r) return r.error();
      return MessageKind(FindNodeRequest{id, target, want});
    case Method::get_peers:
      if (auto r = require(kArgKeys, seen, {kId, kInfoHash}); !r) return r.error();
      return MessageKind(GetPeersRequest{id, info_hash, want});
    case Method::announce_peer:
      if (auto r = require(kArgKeys, seen, {kId, kImpliedPort, kInfoHash, kPort, kToken}); !r) return r.error();
      return MessageKind(AnnouncePeer{id, static_cast<std::uint8_t>(implied_port), info_hash,
                                      static_cast<std::uint16_t>(port), std::move(token)});
  }
  return rt::fail("unsupported method");
}

// Reads one shape for the replies to all methods, because a reply does not name the query it
// answers. Only "id" is required; the other fields stay empty optionals, and matching them to the
// query is left to the caller.
rt::Result<Response> read_response(Cursor& c) {
  static constexpr std::array<std::string_view, 5> keys = {"id", "nodes", "nodes6", "token", "values"};
  std::array<bool, 5> seen{};
  Response r;
  auto st = read_record(c, keys, seen, [&](std::size_t k, Cursor& cur) -> rt::Status {
    // The case numbers are positions in `keys` above, so the two must be changed together.
    switch (k) {
      case 0: return assign(bprotocol_read_id(cur), r.id);
      case 1: return assign(read_nodes(cur, false), r.nodes);
      case 2: return assign(read_nodes(cur, true), r.nodes6);
      case 3: return assign(read_string(cur), r.token);
      case 4: return assign(read_values(cur), r.values);
    }
    return {};
  });
  if (!st) return st.error();
  if (auto req = require(keys, seen, {0}); !req) return req.error();
  return r;
}

enum class MessageType { Request, Response, Error };

std::string_view type_name(MessageType t) {
  return t == MessageType::Request ? "Request" : t == MessageType::Response ? "Response" : "Error";
}

// The first reading pass: every top-level key, with "a" and "r" only noted (and kept as raw bytes
// for the second pass).
struct RawMessage {
  std::optional<MessageType> message_type;
  std::optional<std::string> transaction_id;
  std::optional<ErrorDescription> error;
  // This and `arguments` are views, not copies: the datagram's bytes must stay alive until the
  // second pass has read them.
  std::optional<ByteSpan> response;
  std::optional<std::string> method_name;
  std::optional<ByteSpan> arguments;
  std::optional<std::string> version;
  std::optional<SocketAddr> ip;
};

// `show` is called only when a value is present, so it can take the plain type.
template <class T, class F>
std::string option_text(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : "None";
}

// Text for the errors about a wrong combination of keys. The bodies appear only as "..", which is
// enough to show whether they were there.
std::string raw_text(const RawMessage& m) {
  auto str = [](const std::string& s) { return byte_string_text(s); };
  auto present = [](ByteSpan) { return std::string(".."); };
  return fmt::format(
      "RawMessage {{ message_type: {}, transaction_id: {}, error: {}, response: {}, method_name: {}, arguments: {}, "
      "version: {}, ip: {} }}",
      m.message_type ? type_name(*m.message_type) : "None", byte_string_text(m.transaction_id.value_or("")),
      option_text(m.error, [](const ErrorDescription& e) { return to_string(e); }), option_text(m.response, present),
      option_text(m.method_name, str), option_text(m.arguments, present), option_text(m.version, str),
      option_text(m.ip, [](const SocketAddr& a) { return to_string(a); }));
}

// First pass. Success guarantees that message_type and transaction_id are set, which
// krpc_decode_message relies on when it dereferences them unchecked. Which of the other keys
// belong together is not judged here, since that depends on the type.
rt::Result<RawMessage> read_raw(Cursor& c) {
  static constexpr std::array<std::string_view, 8> keys = {"y", "t", "e", "r", "q", "a", "v", "ip"};
  std::array<bool, 8> seen{};
  RawMessage m;
  auto st = read_record(c, keys, seen, [&](std::size_t k, Cursor& cur) -> rt::Status {
    switch (k) {
      case 0: {
        auto y = read_string(cur);
        if (!y) return std::move(y).error();
        if (*y == "q") m.message_type = MessageType::Request;
        else if (*y == "r") m.message_type = MessageType::Response;
        else if (*y == "e") m.message_type = MessageType::Error;
        else
          return rt::fail(fmt::format("invalid value: {}, expected \"q\", \"e\" or \"r\" bencode string",
                                      byte_string_text(*y)));
        return {};
      }
      case 1: return assign(read_string(cur), m.transaction_id);
      case 2: return assign(read_error(cur), m.error);
      // skip_value returns the bytes it walked over, which are exactly one complete value for
      // read_nested.
      case 3: return assign(cur.skip_value(), m.response);
      case 4: return assign(read_string(cur), m.method_name);
      case 5: return assign(cur.skip_value(), m.arguments);
      case 6: return assign(read_string(cur), m.version);
      case 7: return assign(read_compact_addr(cur), m.ip);
    }
    return {};
  });
  if (!st) return st.error();
  if (auto req = require(keys, seen, {0, 1}); !req) return req.error();
  return m;
}

// Called after the top-level dictionary has been read, so bytes left over mean the datagram holds
// more than one message.
rt::Status at_input_end(const Cursor& c) {
  if (c.remaining() != 0) return rt::fail(fmt::format("bencode: {} trailing bytes after the message", c.remaining()));
  return {};
}

// Reads a record from the raw bytes the first pass kept. The first pass has already walked them
// under the nesting limit of the whole datagram.
template <class F>
auto read_nested(ByteSpan raw, F&& read) -> decltype(read(std::declval<Cursor&>())) {
  // The span covers just the one value, so no check for trailing bytes is made here.
  Cursor c(raw);
  return read(c);
}

// Want::None writes an empty list, which read_want turns back into Want::None. To leave the key
// out, the caller skips the call.
void write_want(bencode::Writer& w, Want want) {
  w.begin_list();
  if (want == Want::V4 || want == Want::Both) w.bytes("n4");
  if (want == Want::V6 || want == Want::Both) w.bytes("n6");
  w.end();
}

void write_compact(bencode::Writer& w, const SocketAddr& a) {
  std::string b;
  append_compact(b, a);
  w.bytes(b);
}

// Bencode requires sorted dictionary keys, so each branch writes them in byte order: "id",
// "implied_port", "info_hash", "port", "token". A new field has to go in at its sorted place.
// Kinds that are not requests would give an empty dictionary; krpc_encode_message does not pass
// them.
void write_arguments(bencode::Writer& w, const MessageKind& kind) {
  w.begin_dict();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, PingRequest>) {
          w.bytes("id").bytes(r.id.span());
        } else if constexpr (std::is_same_v<T, FindNodeRequest>) {
          w.bytes("id").bytes(r.id.span()).bytes("target").bytes(r.target.span());
          // The inner call writes the key while the argument is evaluated, so it lands before the
          // list that write_want adds.
          if (r.want) write_want(w.bytes("want"), *r.want);
        } else if constexpr (std::is_same_v<T, GetPeersRequest>) {
          w.bytes("id").bytes(r.id.span()).bytes("info_hash").bytes(r.info_hash.span());
          if (r.want) write_want(w.bytes("want"), *r.want);
        } else if constexpr (std::is_same_v<T, AnnouncePeer>) {
          w.bytes("id").bytes(r.id.span()).bytes("implied_port").integer(r.implied_port);
          w.bytes("info_hash").bytes(r.info_hash.span()).bytes("port").integer(r.port);
          w.bytes("token").bytes(r.token);
        }
      },
      kind);
  w.end();
}

// Keys are again in sorted order, with "nodes" before "nodes6" because a prefix sorts first. A
// field that is present but empty is still written, so an empty peer list stays distinct from
// none.
void write_response(bencode::Writer& w, const Response& r) {
  w.begin_dict().bytes("id").bytes(r.id.span());
  if (r.nodes) w.bytes("nodes").bytes(r.nodes->bytes);
  if (r.nodes6) w.bytes("nodes6").bytes(r.nodes6->bytes);
  if (r.token) w.bytes("token").bytes(*r.token);
  if (r.values) {
    w.bytes("values").begin_list();
    for (const auto& a : *r.values) write_compact(w, a);
    w.end();
  }
  w.end();
}

// Tied to the order of the alternatives in MessageKind: reordering that variant compiles without
// complaint but sends wrong method names. Other indices give an empty name, so call it for
// requests only.
std::string_view method_of(const MessageKind& k) {
  switch (k.index()) {
    case 1: return "get_peers";
    case 2: return "find_node";
    case 4: return "ping";
    case 5: return "announce_peer";
  }
  return {};
}

}  // namespace

// Splits the packed bytes into ids and addresses. Lists from read_nodes divide evenly; in one
// filled another way a partial entry at the end is ignored, so 60 bytes of IPv4 entries give two
// nodes and leave 8 bytes unread.
std::vector<std::pair<NodeId, SocketAddr>> CompactNodeInfo::entries() const {
  std::vector<std::pair<NodeId, SocketAddr>> out;
  const std::size_t n = entry_size();
  out.reserve(bytes.size() / n);
  for (std::size_t at = 0; at + n <= bytes.size(); at += n) {
    const ByteSpan e = as_bytes(std::string_view(bytes).substr(at, n));
    // Both dereferences rest on the entry size: 20 bytes for the id, and a remainder of 6 or 18
    // that forms an address.
    out.emplace_back(*NodeId::from_bytes(e.first(20)), *socket_addr_from_bytes(e.subspan(20)));
  }
  return out;
}

// The address must be of the list's own family. An entry of the other size would shift each entry
// after it when the bytes are split again.
void CompactNodeInfo::append(const NodeId& id, const SocketAddr& addr) {
  bytes.append(id.view());
  append_compact(bytes, addr);
}

// Writes the top-level keys in the sorted order bencode requires: "a", "e", "ip", "q", "r", "t",
// "v", "y". That is why the parts of one message kind are spread over several conditions instead
// of standing in one branch each.
rt::Status krpc_encode_message(const Message& m, std::string& out) {
  bencode::Writer w(out);
  const bool response = std::holds_alternative<Response>(m.kind);
  const bool error = std::holds_alternative<ErrorDescription>(m.kind);
  w.begin_dict();
  if (!response && !error) write_arguments(w.bytes("a"), m.kind);
  if (error) {
    const auto& e = std::get<ErrorDescription>(m.kind);
    w.bytes("e").begin_list().integer(e.code).bytes(e.description).end();
  }
  if (m.ip) write_compact(w.bytes("ip"), *m.ip);
  if (!response && !error) w.bytes("q").bytes(method_of(m.kind));
  if (response) write_response(w.bytes("r"), std::get<Response>(m.kind));
  w.bytes("t").bytes(m.transaction_id);
  if (m.version) w.bytes("v").bytes(*m.version);
  w.bytes("y").bytes(response ? "r" : error ? "e" : "q");
  w.end();
  // The individual writes are not checked; the writer's status is looked at once, after the
  // outermost dictionary is closed.
  if (!w.status()) return w.status().error().prefixed("bencode serialize error: ");
  return {};
}

// Decodes one whole datagram, or returns an error and no partial message. The type in "y" decides
// which body key must be present, and bodies belonging to other types refuse the message.
rt::Result<Message> krpc_decode_message(ByteSpan datagram) {
  Cursor c(datagram);
  auto raw = read_raw(c);
  if (!raw) return std::move(raw).error();
  if (auto st = at_input_end(c); !st) return st.error();
  RawMessage& m = *raw;

  Message out;
  out.transaction_id = std::move(*m.transaction_id);
  out.version = std::move(m.version);
  // These three fields are common to all message types, so they are filled before the type is
  // looked at.
  out.ip = m.ip;
  switch (*m.message_type) {
    case MessageType::Request: {
      if (!m.arguments || !m.method_name || m.response || m.error)
        return rt::fail(fmt::format(
            "cannot deserialize message as request, expected exactly \"a\" and \"q\" to be set. Message: {}",
            raw_text(m)));
      const std::string& q = *m.method_name;
      // Left unset on purpose: each branch below either assigns it or returns.
      Method method;
      if (q == "ping") method = Method::ping;
      else if (q == "find_node") method = Method::find_node;
      else if (q == "get_peers") method = Method::get_peers;
      else if (q == "announce_peer") method = Method::announce_peer;
      else return rt::fail(fmt::format("unsupported method {}", byte_string_text(q)));
      // Second pass: the method is known now, so the argument keys can be told apart from those to
      // skip.
      auto kind = read_nested(*m.arguments, [&](Cursor& cur) { return read_arguments(cur, method); });
      if (!kind) return std::move(kind).error();
      out.kind = std::move(*kind);
      return out;
    }
    case MessageType::Response: {
      // A "q" beside the "r" is not looked at, so it does not refuse the reply.
      if (!m.response || m.arguments || m.error)
        return rt::fail(fmt::format(
            "cannot deserialize message as response, expected exactly \"r\" to be set. Message: {}", raw_text(m)));
      auto r = read_nested(*m.response, [](Cursor& cur) { return read_response(cur); });
      if (!r) return std::move(r).error();
      out.kind = std::move(*r);
      return out;
    }
    case MessageType::Error:
      if (!m.error || m.arguments || m.response)
        return rt::fail(fmt::format(
            "cannot deserialize message as error, expected exactly \"e\" to be set. Message: {}", raw_text(m)));
      // The first pass has already read the error list in full, so no nested read is needed.
      out.kind = std::move(*m.error);
      return out;
  }
  return rt::fail("unknown message type");
}

}  // namespace libpeerweave::dht
