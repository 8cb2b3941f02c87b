/*
 * Turns the bencoded body of an HTTP tracker's reply into a TrackerResponse, a failure reason or a
 * flat list of peers. The readers share one cursor and look at the kind of the next value before
 * reading it, so a value of the wrong type gives a message that names both what was found and what
 * was expected. A failure reply and a normal reply are recognised by two separate passes over the
 * same body: the failure pass answers with nothing when anything is amiss, the normal pass with an
 * error. No state is kept between calls.
 */
#include "libpeerweave-tracker-comms/http_tracker_reply.hpp"

#include "tracker_log.hpp"

#include <libpeerweave-core/bencode.hpp>
#include <libpeerweave-core/error_value.hpp>
#include <rt/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace libpeerweave {

namespace {

namespace bc = bencode;
namespace ip = boost::asio::ip;

constexpr std::string_view kPeerListExpected = "a list of peers in dict or compact format";

// What a value is, in the words of the "invalid type" message; consumes the value.
std::string unexpected_kind(bc::Cursor& c) {
  auto kind = c.peek();
  if (!kind) return "end of input";
  switch (*kind) {
    case bc::Kind::Integer: {
      auto v = c.read_int();
      return v ? fmt::format("integer `{}`", *v) : "integer";
    }
    // The outcome of the skip is dropped here and below, because the caller is already building an
    // error.
    case bc::Kind::Bytes: (void)c.skip_value(); return "byte array";
    case bc::Kind::List: (void)c.skip_value(); return "sequence";
    case bc::Kind::Dict: (void)c.skip_value(); return "map";
    case bc::Kind::End: return "end of container";
  }
  return "value";
}

rt::Failure invalid_type(bc::Cursor& c, std::string_view expected) {
  return rt::fail(fmt::format("invalid type: {}, expected {}", unexpected_kind(c), expected));
}

// A value that must be of `kind`: ok when it is, else the "invalid type" failure (or the reader's
// error for malformed input).
rt::Status expect_kind(bc::Cursor& c, bc::Kind kind, std::string_view expected) {
  auto k = c.peek();
  if (!k) return std::move(k).error();
  // Only a well-formed value of the wrong kind gets the "invalid type" text; malformed input keeps
  // the reader's own error from the peek.
  if (*k != kind) return invalid_type(c, expected);
  return {};
}

// Checks the kind first, so a string where a port belongs reads "invalid type: byte array,
// expected u16"; the width itself is handed on to read_uint.
rt::Result<std::uint64_t> read_unsigned(bc::Cursor& c, unsigned bits) {
  if (auto st = expect_kind(c, bc::Kind::Integer, fmt::format("u{}", bits)); !st) return std::move(st).error();
  return c.read_uint(bits);
}

// Copies the bytes into an owned string without checking the encoding, so the result may hold
// arbitrary binary data. failure_reason_text exists to make such bytes printable.
rt::Result<std::string> read_string(bc::Cursor& c) {
  if (auto st = expect_kind(c, bc::Kind::Bytes, "a byte string"); !st) return std::move(st).error();
  auto b = c.read_bytes();
  if (!b) return std::move(b).error();
  return std::string(as_chars(*b));
}

// Tracks the keys seen in one dictionary.
struct Fields {
  std::set<std::string, std::less<>> seen;
  // Fails from the second sight of a key on. It is called before the value is read, so a repeated
  // key is reported as such and not as an error in its value.
  rt::Status first(std::string_view key) {
    if (!seen.emplace(key).second) return bc::duplicate_field(key);
    return {};
  }
};

// Reads one peer in dictionary form. "ip" and "port" are both required, and the two optionals tell
// a missing key from a value such as port 0, which is accepted here.
rt::Result<SocketAddr> read_dict_peer(bc::Cursor& c) {
  if (auto st = expect_kind(c, bc::Kind::Dict, "a peer dictionary"); !st) return std::move(st).error();
  std::optional<ip::address> addr;
  std::optional<std::uint16_t> port;
  Fields fields;
  auto st = bc::read_dict(c, [&](std::string_view key, bc::Cursor& v) -> rt::Status {
    if (key == "ip") {
      if (auto d = fields.first(key); !d) return d;
      auto text = read_string(v);
      if (!text) return std::move(text).error();
      boost::system::error_code ec;
      auto a = ip::make_address(*text, ec);  // an address only; host names are refused
      if (ec) return rt::fail(fmt::format("invalid value: string {}, expected an IP address", quoted(*text)));
      addr = a;
      return {};
    }
    if (key == "port") {
      if (auto d = fields.first(key); !d) return d;
      auto p = read_unsigned(v, 16);
      if (!p) return std::move(p).error();
      port = static_cast<std::uint16_t>(*p);
      return {};
    }
    // An unknown key's value still has to be consumed, or the cursor would not stand at the next
    // key.
    auto skipped = v.skip_value();
    if (!skipped) return std::move(skipped).error();
    return {};
  });
  if (!st) return std::move(st).error();
  if (!addr) return bc::missing_field("ip");
  if (!port) return bc::missing_field("port");
  return SocketAddr(*addr, *port);
}

// Either a compact byte string (entries of `entry_size` bytes, a short tail ignored) or a list of
// peer dictionaries.
rt::Result<std::vector<SocketAddr>> read_peer_list(bc::Cursor& c, std::size_t entry_size) {
  auto kind = c.peek();
  if (!kind) return std::move(kind).error();
  std::vector<SocketAddr> out;
  if (*kind == bc::Kind::Bytes) {
    auto b = c.read_bytes();
    if (!b) return std::move(b).error();
    // With entries of 6 bytes, a 14-byte string gives entries at offsets 0 and 6; at 12 the test
    // 12 + 6 <= 14 fails and the last two bytes are dropped. An entry that yields no address is
    // left out without an error.
    for (std::size_t off = 0; off + entry_size <= b->size(); off += entry_size) {
      if (auto a = socket_addr_from_bytes(b->subspan(off, entry_size))) out.push_back(*a);
    }
    return out;
  }
  if (*kind != bc::Kind::List) return invalid_type(c, kPeerListExpected);
  // In the list form one bad dictionary fails the whole list. `entry_size` plays no part here, so
  // either list may hold addresses of both families.
  if (auto st = c.enter_list(); !st) return std::move(st).error();
  for (;;) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) break;
    auto peer = read_dict_peer(c);
    if (!peer) return std::move(peer).error();
    out.push_back(*peer);
  }
  return out;
}

}  // namespace

// Gives a reason only when the body reads as a dictionary and the key occurs exactly once. An
// empty reason still counts as a failure reply, while nullopt sends the caller on to
// decode_tracker_response for the real error.
std::optional<std::string> decode_tracker_failure(ByteSpan body) {
  bc::Cursor c(body);
  std::optional<std::string> reason;
  bool twice = false;
  auto st = bc::read_dict(c, [&](std::string_view key, bc::Cursor& v) -> rt::Status {
    if (key == "failure reason") {
      auto r = read_string(v);
      if (!r) return std::move(r).error();
      twice = twice || reason.has_value();
      reason = std::move(*r);
      return {};
    }
    auto skipped = v.skip_value();
    if (!skipped) return std::move(skipped).error();
    return {};
  });
  if (!st || twice) return std::nullopt;
  return reason;
}

// "interval" is the only required key. Unknown keys are skipped, and the first error in a known
// one ends the decoding.
rt::Result<TrackerResponse> decode_tracker_response(ByteSpan body) {
  bc::Cursor c(body);
  if (auto st = expect_kind(c, bc::Kind::Dict, "struct TrackerResponse"); !st) return std::move(st).error();
  TrackerResponse r;
  bool has_interval = false;
  Fields fields;
  auto st = bc::read_dict(c, [&](std::string_view key, bc::Cursor& v) -> rt::Status {
    const bool known = key == "interval" || key == "min interval" || key == "warning message" ||
                       key == "tracker_id" || key == "complete" || key == "incomplete" || key == "peers" ||
                       key == "peers6";
    if (!known) {
      auto skipped = v.skip_value();
      if (!skipped) return std::move(skipped).error();
      return {};
    }
    if (auto d = fields.first(key); !d) return d;
    if (key == "interval" || key == "min interval") {
      auto n = read_unsigned(v, 32);
      if (!n) return std::move(n).error();
      if (key == "interval") {
        r.interval = static_cast<std::uint32_t>(*n);
        // A flag of its own, because an interval of 0 could not be told from a missing one.
        has_interval = true;
      } else {
        r.min_interval = static_cast<std::uint32_t>(*n);
      }
    } else if (key == "complete" || key == "incomplete") {
      auto n = read_unsigned(v, 64);
      if (!n) return std::move(n).error();
      (key == "complete" ? r.complete : r.incomplete) = *n;
    } else if (key == "warning message" || key == "tracker_id") {
      auto s = read_string(v);
      if (!s) return std::move(s).error();
      (key == "tracker_id" ? r.tracker_id : r.warning_message) = std::move(*s);
    } else {
      const bool v6 = key == "peers6";
      // An IPv4 entry is 4 address bytes and 2 port bytes, an IPv6 entry 16 and 2.
      auto list = read_peer_list(v, v6 ? 18 : 6);
      if (!list) return std::move(list).error();
      (v6 ? r.peers6 : r.peers) = std::move(*list);
    }
    return {};
  });
  if (!st) return std::move(st).error();
  if (!has_interval) return bc::missing_field("interval");
  return r;
}

std::string failure_reason_text(std::string_view reason) {
  // Tested before the UTF-8 check matters, because a run of zero bytes is valid UTF-8 and would
  // otherwise be returned as it is. Three zero bytes give "<3 bytes, all zeroes>", and an empty
  // reason stays empty.
  const bool all_zero = !reason.empty() && std::all_of(reason.begin(), reason.end(), [](char ch) { return ch == 0; });
  if (!all_zero && rt::text::is_valid_utf8(reason)) return std::string(reason);
  if (all_zero) return fmt::format("<{} bytes, all zeroes>", reason.size());
  // Up to 20 undecodable bytes are shown in hex; of a longer reason only the length is told.
  if (reason.size() <= 20) return fmt::format("<{} bytes: {}>", reason.size(), libpeerweave::detail::to_hex(as_bytes(reason)));
  return fmt::format("<{} bytes>", reason.size());
}

std::vector<SocketAddr> tracker_response_peers(const TrackerResponse& r, bool ipv4_only) {
  std::vector<SocketAddr> out;
  out.reserve(r.peers.size() + r.peers6.size());
  const auto keep = [&](const SocketAddr& a) {
    // Applied to both lists, since the dictionary form can put an IPv6 address into `peers`.
    if (ipv4_only && a.address().is_v6()) return;
    out.push_back(a);
  };
  for (const auto& a : r.peers) keep(a);
  for (const auto& a : r.peers6) {
    const auto& addr = a.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      keep(SocketAddr(ip::make_address_v4(ip::v4_mapped, addr.to_v6()), a.port()));
    else
      keep(a);
  }
  return out;
}

}  // namespace libpeerweave
