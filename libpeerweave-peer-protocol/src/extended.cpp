/*
 * Converts extended peer messages between wire bytes and typed values, and renders them as text.
 * On input, deserialize_extended_message takes the extended id and picks a reader: ut_metadata has
 * its own parser that copes with a body split over two ranges, while the handshake, ut_pex and
 * unknown ids need contiguous bencode. Byte fields of a decoded handshake, ut_pex or metadata
 * piece are views, so the input buffer must outlive them. On output, serialize_extended_message
 * writes the id the peer announced and then the body. The input side matches the ids that
 * ExtendedHandshake::make hands out.
 */
#include "libpeerweave-peer-protocol/extended.hpp"

#include <fmt/format.h>

#include <cstring>

#include "libpeerweave-core/error_value.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kLog = "libpeerweave_peer_protocol::extended";

using bencode::Cursor;

template <class T>
std::string opt_form(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}

std::string bytes_form(ByteSpan b) { return quoted(as_chars(b)); }

rt::Failure invalid_length(std::size_t len, std::string_view expected) {
  return rt::fail(fmt::format("invalid length {}, expected {}", len, expected));
}

// Reads one field once; a second occurrence of the key fails.
struct Once {
  // Holds views of the keys, not copies, so an instance is usable only while the parsed input is
  // alive. Each dictionary gets its own instance, which keeps the names inside m apart from the
  // outer ones.
  std::vector<std::string_view> seen;
  rt::Status check(std::string_view key) {
    for (auto k : seen)
      if (k == key) return bencode::duplicate_field(key);
    seen.push_back(key);
    return {};
  }
};

// Stores the value only on success, so a failed read leaves out as it was. The bit width must fit
// T, or the cast would drop high bits.
template <class T>
rt::Status read_u(Cursor& c, unsigned bits, std::optional<T>& out) {
  auto v = c.read_uint(bits);
  if (!v) return std::move(v).error();
  out = static_cast<T>(*v);
  return {};
}

// Fills the id table from the nested m dictionary. Ids are read as 8-bit numbers because an
// extended id takes one byte on the wire.
rt::Status read_m(Cursor& c, PeerExtendedMessageIds& m) {
  Once once;
  return bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    if (key == "ut_metadata" || key == "ut_pex") {
      if (auto st = once.check(key); !st) return st;
      return read_u(c, 8, key == "ut_metadata" ? m.ut_metadata : m.ut_pex);
    }
    // An unknown extension still has to be stepped over, or the cursor would stand on its value
    // when the next key is due. Such keys bypass the duplicate check.
    auto s = c.skip_value();
    if (!s) return std::move(s).error();
    return {};
  });
}

// No key is required, so an empty dictionary is accepted. A bad value, a repeated known key or
// leftover bytes fail the whole read.
rt::Result<ExtendedHandshake> extended_read_handshake(ByteSpan in) {
  Cursor c(in);
  ExtendedHandshake h;
  Once once;
  auto st = bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    static constexpr std::string_view known[] = {"m",    "p",    "v",             "yourip",       "ipv6",
                                                  "ipv4", "reqq", "metadata_size", "complete_ago", "upload_only"};
    // Unknown names must be filtered out first, because the tail of this callback reads whatever
    // is left as a byte string and would fail on, say, an integer. A name added to the list
    // therefore needs a branch of its own unless it holds bytes.
    bool is_known = std::find(std::begin(known), std::end(known), key) != std::end(known);
    if (!is_known) {
      auto s = c.skip_value();
      if (!s) return std::move(s).error();
      return {};
    }
    if (auto s = once.check(key); !s) return s;
    if (key == "m") return read_m(c, h.m);
    if (key == "p") return read_u(c, 32, h.p);
    if (key == "reqq") return read_u(c, 32, h.reqq);
    if (key == "metadata_size") return read_u(c, 32, h.metadata_size);
    if (key == "upload_only") return read_u(c, 32, h.upload_only);
    if (key == "complete_ago") {
      // Read as signed, so a negative number is accepted here, unlike the other integers.
      auto v = c.read_sint(32);
      if (!v) return std::move(v).error();
      h.complete_ago = static_cast<std::int32_t>(*v);
      return {};
    }
    // The keys that get this far are v, yourip, ipv6 and ipv4, which all hold byte strings.
    auto b = c.read_bytes();
    if (!b) return std::move(b).error();
    if (key == "v") {
      h.v = *b;
    } else if (key == "yourip") {
      // The length decides between IPv4 and IPv6, so the whole string is passed on, not a prefix
      // as for the two keys below.
      auto ip = ip_from_bytes(*b);
      if (!ip) return rt::fail("16 bytes for IPv6 or 4 bytes for IPv4");
      h.yourip = *ip;
    } else if (key == "ipv6") {
      // Longer strings pass and their tail is ignored: of 20 bytes the first 16 are used. The size
      // test must come first, since first(16) on a shorter span is undefined.
      if (b->size() < 16) return rt::fail("16 bytes for IPv6");
      h.ipv6 = ip_from_bytes(b->first(16))->to_v6();
    } else if (key == "ipv4") {
      if (b->size() < 4) return rt::fail("4 bytes for IPv4");
      h.ipv4 = ip_from_bytes(b->first(4))->to_v4();
    }
    return {};
  });
  if (!st) return st.error();
  // The dictionary has to fill the span exactly; anything after its end fails the message.
  if (c.remaining()) return rt::fail(fmt::format("bencode: {} trailing bytes after the value", c.remaining()));
  return h;
}

// Keeps the peer lists as raw views and checks only the lengths of the address lists. Splitting
// them into addresses is left to added_peers and dropped_peers.
rt::Result<UtPex> read_pex(ByteSpan in) {
  Cursor c(in);
  UtPex p;
  Once once;
  auto st = bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    std::optional<ByteSpan>* slot = key == "added"      ? &p.added
                                    : key == "added.f"  ? &p.added_f
                                    : key == "added6"   ? &p.added6
                                    : key == "added6.f" ? &p.added6_f
                                    : key == "dropped"  ? &p.dropped
                                    : key == "dropped6" ? &p.dropped6
                                                        : nullptr;
    if (!slot) {
      auto s = c.skip_value();
      if (!s) return std::move(s).error();
      return {};
    }
    if (auto s = once.check(key); !s) return s;
    auto b = c.read_bytes();
    if (!b) return std::move(b).error();
    // An IPv4 entry is 4 address bytes plus 2 port bytes, so 12 bytes are two peers and 13 bytes
    // fail. An empty list passes and means no peers. Flag lists are not measured against their
    // address lists, because added_peers tolerates a mismatch.
    if ((key == "added" || key == "dropped") && b->size() % 6 != 0)
      return invalid_length(b->size(), "6 bytes for SocketAddrV4");
    if ((key == "added6" || key == "dropped6") && b->size() % 18 != 0)
      return invalid_length(b->size(), "18 bytes for SocketAddrV6");
    *slot = *b;
    return {};
  });
  if (!st) return st.error();
  if (c.remaining()) return rt::fail(fmt::format("bencode: {} trailing bytes after the value", c.remaining()));
  return p;
}

// Each key goes to the writer whether or not its id is set, with none() taking the place of an
// absent value. write_handshake instead leaves out key and value together.
void write_ids(bencode::Writer& w, const PeerExtendedMessageIds& m) {
  w.begin_dict();
  w.bytes(std::string_view("ut_metadata"));
  if (m.ut_metadata) w.integer(*m.ut_metadata);
  else w.none();
  w.bytes(std::string_view("ut_pex"));
  if (m.ut_pex) w.integer(*m.ut_pex);
  else w.none();
  w.end();
}

void write_handshake(bencode::Writer& w, const ExtendedHandshake& h) {
  // Keys in raw byte order.
  w.begin_dict();
  // Bencode wants dictionary keys sorted, so a new field has to be inserted at its sorted place,
  // not appended. "m" comes before "metadata_size" because a prefix sorts first.
  if (h.complete_ago) w.bytes(std::string_view("complete_ago")).integer(*h.complete_ago);
  if (h.ipv4) {
    auto b = h.ipv4->to_bytes();
    w.bytes(std::string_view("ipv4")).bytes(ByteSpan(b.data(), b.size()));
  }
  if (h.ipv6) {
    auto b = h.ipv6->to_bytes();
    w.bytes(std::string_view("ipv6")).bytes(ByteSpan(b.data(), b.size()));
  }
  w.bytes(std::string_view("m"));
  write_ids(w, h.m);
  if (h.metadata_size) w.bytes(std::string_view("metadata_size")).integer(*h.metadata_size);
  if (h.p) w.bytes(std::string_view("p")).integer(*h.p);
  if (h.reqq) w.bytes(std::string_view("reqq")).integer(*h.reqq);
  if (h.upload_only) w.bytes(std::string_view("upload_only")).integer(*h.upload_only);
  if (h.v) w.bytes(std::string_view("v")).bytes(*h.v);
  if (h.yourip) {
    std::string b;
    append_compact(b, *h.yourip);
    w.bytes(std::string_view("yourip")).bytes(std::string_view(b));
  }
  w.end();
}

// The calls below follow sorted key order as well: "added.f" precedes "added6" because '.' (0x2e)
// is smaller than '6' (0x36). Absent lists are left out.
void write_pex(bencode::Writer& w, const UtPex& p) {
  w.begin_dict();
  auto field = [&](std::string_view key, const std::optional<ByteSpan>& v) {
    if (v) w.bytes(key).bytes(*v);
  };
  field("added", p.added);
  field("added.f", p.added_f);
  field("added6", p.added6);
  field("added6.f", p.added6_f);
  field("dropped", p.dropped);
  field("dropped6", p.dropped6);
  w.end();
}

std::string addr_list(const std::vector<SocketAddr>& addrs) {
  std::string s = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) s += (i ? ", " : "") + to_string(addrs[i]);
  return s + "]";
}

}  // namespace

std::string PeerExtendedMessageIds::record_form() const {
  return fmt::format("PeerExtendedMessageIds {{ ut_metadata: {}, ut_pex: {} }}", opt_form(ut_metadata), opt_form(ut_pex));
}

// These are the ids a peer must use when it sends to us, and deserialize_extended_message compares
// against the same constants. The two places have to stay in step.
ExtendedHandshake ExtendedHandshake::make() {
  ExtendedHandshake h;
  h.m.ut_metadata = kOurUtMetadataId;
  h.m.ut_pex = kOurUtPexId;
  return h;
}

std::string ExtendedHandshake::record_form() const {
  auto ip = [](const auto& a) { return a ? fmt::format("Some({})", a->to_string()) : std::string("None"); };
  return fmt::format(
      "ExtendedHandshake {{ m: {}, p: {}, v: {}, yourip: {}, ipv6: {}, ipv4: {}, reqq: {}, metadata_size: {}, "
      "complete_ago: {}, upload_only: {} }}",
      m.record_form(), opt_form(p), v ? fmt::format("Some({})", bytes_form(*v)) : std::string("None"), ip(yourip),
      ip(ipv6), ip(ipv4), opt_form(reqq), opt_form(metadata_size), opt_form(complete_ago), opt_form(upload_only));
}

// Joins the two parts of the piece in order. A larger destination is fine and its tail is left
// untouched; a shorter one is a caller error and throws before anything is written.
void UtMetadataData::copy_to(MutByteSpan out) const {
  if (out.size() < len()) throw std::logic_error("ut_metadata piece destination too short");
  // Empty parts are skipped because memcpy must not be given a null pointer, even for zero bytes.
  if (!data_0.empty()) std::memcpy(out.data(), data_0.data(), data_0.size());
  if (!data_1.empty()) std::memcpy(out.data() + data_0.size(), data_1.data(), data_1.size());
}

std::string UtMetadata::record_form() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Request>) return fmt::format("Request({})", x.piece);
        else if constexpr (std::is_same_v<T, Reject>) return fmt::format("Reject({})", x.piece);
        else
          return fmt::format("Data(UtMetadataData {{ piece: {}, total_size: {}, data_0: <{} bytes>, data_1: <{} bytes> }})",
                             x.piece, x.total_size, x.data_0.size(), x.data_1.size());
      },
      v);
}

std::string PexPeer::to_string() const {
  // The namespace has to be spelled out, since the member to_string hides the free function of
  // that name.
  if (flags == 0) return libpeerweave::to_string(addr);
  return fmt::format("{};flags={}", libpeerweave::to_string(addr), flags);
}

// Lists IPv4 peers first, then IPv6, each in wire order. Flags are matched to addresses by
// position.
std::vector<PexPeer> UtPex::added_peers() const {
  std::vector<PexPeer> out;
  auto walk = [&](const std::optional<ByteSpan>& list, const std::optional<ByteSpan>& flags, std::size_t size) {
    if (!list) return;
    // Stops before an incomplete entry, which matters for a UtPex that did not come through
    // read_pex: 13 bytes at size 6 give entries at 0 and 6, and the last byte is dropped.
    for (std::size_t i = 0; i + size <= list->size(); i += size) {
      std::size_t idx = i / size;
      // A missing or short flag list means flags of 0. With 12 address bytes and 1 flag byte, the
      // second peer has idx 1 and gets 0.
      std::uint8_t f = flags && idx < flags->size() ? (*flags)[idx] : 0;
      out.push_back(PexPeer{*socket_addr_from_bytes(list->subspan(i, size)), f});
    }
  };
  walk(added, added_f, 6);
  walk(added6, added6_f, 18);
  return out;
}

std::vector<SocketAddr> UtPex::dropped_peers() const {
  std::vector<SocketAddr> out;
  auto walk = [&](const std::optional<ByteSpan>& list, std::size_t size) {
    if (!list) return;
    for (std::size_t i = 0; i + size <= list->size(); i += size) out.push_back(*socket_addr_from_bytes(list->subspan(i, size)));
  };
  walk(dropped, 6);
  walk(dropped6, 18);
  return out;
}

std::string UtPex::record_form() const {
  std::vector<SocketAddr> add;
  // Flags are left out of this form; only the addresses are kept.
  for (const auto& p : added_peers()) add.push_back(p.addr);
  return fmt::format("UtPex {{ added: {}, dropped: {} }}", addr_list(add), addr_list(dropped_peers()));
}

std::string ExtendedMessage::record_form() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ExtendedHandshake>) return fmt::format("Handshake({})", x.record_form());
        else if constexpr (std::is_same_v<T, UtMetadata>) return fmt::format("UtMetadata({})", x.record_form());
        else if constexpr (std::is_same_v<T, UtPex>) return fmt::format("UtPex({})", x.record_form());
        else return fmt::format("Dyn({}, {})", x.id, bencode::debug_string(x.value));
      },
      v);
}

// Parses a bencoded header followed directly by raw payload, so unlike the other readers it must
// not treat bytes after the dictionary as an error by itself. The header has to be contiguous, but
// the payload may lie across both ranges.
Expected<UtMetadata, MessageDecodeError> deserialize_ut_metadata(TwoPartBuffer body) {
  const std::size_t total = body.len();
  // The header is looked for in at most the first 55 bytes, so a dictionary that runs past that
  // fails to parse even in a contiguous body.
  const std::size_t w = std::min<std::size_t>(total, 55);
  ByteSpan window;
  bool short_first = false;
  // Also covers an empty body: w is 0 and the window is empty, which then fails as bencode.
  if (body.first.size() >= w) {
    window = body.first.first(w);
  } else if (body.first.empty()) {
    window = body.second.first(w);
  } else {
    window = body.first;
    // The first range ends before the window would. The header may still lie wholly inside it, so
    // parsing is tried there before giving up.
    short_first = true;
  }
  Cursor c(window);
  std::optional<std::uint32_t> msg_type, piece, total_size;
  Once once;
  auto st = bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    std::optional<std::uint32_t>* slot = key == "msg_type" ? &msg_type : key == "piece" ? &piece : key == "total_size" ? &total_size : nullptr;
    if (!slot) {
      auto s = c.skip_value();
      if (!s) return std::move(s).error();
      return {};
    }
    if (auto s = once.check(key); !s) return s;
    return read_u(c, 32, *slot);
  });
  // Testing st first keeps an earlier parse error from being overwritten. When both fields are
  // absent, msg_type is the one reported.
  if (st && !msg_type) st = bencode::missing_field("msg_type");
  if (st && !piece) st = bencode::missing_field("piece");
  if (!st) {
    // With a cut window, a truncated header looks the same as a malformed one, so the caller is
    // asked for contiguous input. A retry in one range then yields the real bencode error.
    if (short_first) return unexpected(MessageDecodeError::need_contiguous());
    return unexpected(MessageDecodeError::bencode(st.error().message));
  }
  // The window began at the body's first byte wherever it came from.
  TwoPartBuffer rest = body;
  (void)rest.take(c.position());
  // Counts the payload bytes left in both ranges after the header.
  const std::size_t n = rest.len();
  switch (*msg_type) {
    case 0:
    case 2:
      // Requests and rejects consist of the header alone.
      if (n != 0) return unexpected(MessageDecodeError::ut_metadata_trailing_bytes());
      if (*msg_type == 0) return UtMetadata{UtMetadata::Request{*piece}};
      return UtMetadata{UtMetadata::Reject{*piece}};
    case 1: {
      // A total_size of 0 would give no valid piece index, so it is reported like a missing one.
      if (!total_size || *total_size == 0) return unexpected(MessageDecodeError::ut_metadata_missing_total_size());
      if (n > kUtMetadataPieceSize) return unexpected(MessageDecodeError::ut_metadata_too_large(static_cast<std::uint32_t>(n)));
      // In 64 bits: a total_size near 2^32 would wrap the rounding up to 0 pieces.
      auto pieces = static_cast<std::uint32_t>((std::uint64_t{*total_size} + kUtMetadataPieceSize - 1) / kUtMetadataPieceSize);
      // Must precede the subtraction below: piece < pieces guarantees that piece *
      // kUtMetadataPieceSize is less than total_size, so neither the product nor the difference
      // wraps.
      if (*piece >= pieces) return unexpected(MessageDecodeError::ut_metadata_piece_out_of_bounds(pieces, *piece));
      // Full size for all pieces but the last, which may be shorter. With pieces of 16384 and a
      // total_size of 20000 there are 2 pieces, and piece 1 must carry 20000 - 16384 = 3616 bytes.
      std::uint32_t expected = std::min<std::uint32_t>(*total_size - *piece * kUtMetadataPieceSize, kUtMetadataPieceSize);
      if (n != expected)
        return unexpected(MessageDecodeError::ut_metadata_size_mismatch(expected, static_cast<std::uint32_t>(n)));
      // Takes views, not copies; d1 is in use when the payload crosses from one range to the
      // other.
      auto [d0, d1] = rest.take(n);
      return UtMetadata{UtMetadataData{*piece, *total_size, d0, d1}};
    }
    default:
      return unexpected(MessageDecodeError::ut_metadata_type_unknown(*msg_type));
  }
}

Expected<ExtendedMessage, MessageDecodeError> deserialize_extended_message(TwoPartBuffer body) {
  auto [id, missing] = body.take_u8();
  if (!id) return unexpected(MessageDecodeError::not_enough_data(1, MessageId{20}));
  // Handled ahead of the contiguity check, because the metadata parser accepts a split payload and
  // so spares the caller a copy.
  if (*id == kOurUtMetadataId) {
    auto m = deserialize_ut_metadata(body);
    if (!m) return unexpected(std::move(m).error());
    return ExtendedMessage{std::move(*m)};
  }
  // The id byte is already gone here, so a first range that held nothing else is now empty and the
  // rest counts as contiguous in the second.
  if (!body.first.empty() && body.first.size() < body.len()) return unexpected(MessageDecodeError::need_contiguous());
  ByteSpan rest = body.first.empty() ? body.second : body.first;
  // The initial failure is a placeholder; each branch below replaces it.
  rt::Result<ExtendedMessage> decoded = rt::fail("");
  if (*id == kExtHandshakeId) {
    auto h = extended_read_handshake(rest);
    decoded = h ? rt::Result<ExtendedMessage>(ExtendedMessage{std::move(*h)}) : rt::Result<ExtendedMessage>(std::move(h).error());
  } else if (*id == kOurUtPexId) {
    auto p = read_pex(rest);
    decoded = p ? rt::Result<ExtendedMessage>(ExtendedMessage{std::move(*p)}) : rt::Result<ExtendedMessage>(std::move(p).error());
  } else {
    // An id we did not hand out is kept with its generic bencode value instead of being rejected.
    auto v = bencode::decode(rest);
    decoded = v ? rt::Result<ExtendedMessage>(ExtendedMessage{DynExtended{*id, std::move(*v)}})
                : rt::Result<ExtendedMessage>(std::move(v).error());
  }
  if (!decoded) {
    rt::log::trace(kLog, "error deserializing extended: {}", decoded.error().message);
    return unexpected(MessageDecodeError::bencode(decoded.error().message));
  }
  return std::move(*decoded);
}

// Writes the header dictionary and, for a data message, the raw payload right behind it. Returns
// the bytes used, without the extended id, which the caller has already placed.
Expected<std::size_t, MessageSerializeError> serialize_ut_metadata(const UtMetadata& msg, MutByteSpan out) {
  bencode::Writer w(out);
  // Type 0 is a request, so the request branch sets just the piece; 1 is data and 2 is reject, as
  // in deserialize_ut_metadata.
  std::uint32_t type = 0, piece = 0;
  const UtMetadataData* data = nullptr;
  if (auto* r = std::get_if<UtMetadata::Request>(&msg.v)) piece = r->piece;
  if (auto* r = std::get_if<UtMetadata::Reject>(&msg.v)) type = 2, piece = r->piece;
  if (auto* d = std::get_if<UtMetadataData>(&msg.v)) type = 1, piece = d->piece, data = d;
  w.begin_dict();
  w.bytes(std::string_view("msg_type")).integer(type);
  w.bytes(std::string_view("piece")).integer(piece);
  if (data) w.bytes(std::string_view("total_size")).integer(data->total_size);
  w.end();
  // Writer errors are checked once, after the whole dictionary. This must happen before written()
  // is used as the payload offset.
  if (!w.status()) return unexpected(MessageSerializeError(MessageSerializeError::Kind::Bencode, w.status().error().message));
  std::size_t n = w.written();
  if (data) {
    // Checked here because copy_to throws on a short destination, while this function reports lack
    // of space as an error value.
    if (data->len() > out.size() - n) return unexpected(MessageSerializeError(MessageSerializeError::Kind::NoSpaceInBuffer));
    data->copy_to(out.subspan(n));
    n += data->len();
  }
  return n;
}

Expected<std::size_t, MessageSerializeError> serialize_extended_message(const ExtendedMessage& msg, MutByteSpan out,
                                                                        const PeerExtendedMessageIds& peer_ids) {
  using SK = MessageSerializeError::Kind;
  // Stays 0 for the handshake, which has no branch below. The other kinds use the id from peer_ids
  // or their own, since an extended id is chosen by the side that receives it.
  std::uint8_t id = 0;
  if (std::holds_alternative<UtMetadata>(msg.v)) {
    // Without an id from the peer's handshake there is no number to send under, so the call fails
    // before touching the buffer.
    if (!peer_ids.ut_metadata) return unexpected(MessageSerializeError(SK::NeedUtMetadata));
    id = *peer_ids.ut_metadata;
  } else if (std::holds_alternative<UtPex>(msg.v)) {
    if (!peer_ids.ut_pex) return unexpected(MessageSerializeError(SK::NeedPex));
    id = *peer_ids.ut_pex;
  } else if (auto* d = std::get_if<DynExtended>(&msg.v)) {
    id = d->id;
  }
  if (out.empty()) return unexpected(MessageSerializeError(SK::NoSpaceInBuffer));
  out[0] = id;
  auto body = out.subspan(1);
  if (auto* m = std::get_if<UtMetadata>(&msg.v)) {
    auto n = serialize_ut_metadata(*m, body);
    if (!n) return unexpected(std::move(n).error());
    // The extra 1 is the extended id byte in out[0].
    return 1 + *n;
  }
  bencode::Writer w(body);
  if (auto* h = std::get_if<ExtendedHandshake>(&msg.v)) write_handshake(w, *h);
  else if (auto* p = std::get_if<UtPex>(&msg.v)) write_pex(w, *p);
  else w.value(std::get<DynExtended>(msg.v).value);
  if (!w.status()) return unexpected(MessageSerializeError(SK::Bencode, w.status().error().message));
  return 1 + w.written();
}

}  // namespace libpeerweave
