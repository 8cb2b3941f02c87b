/*
 * Turns tracker requests into the big-endian datagrams of the UDP tracker protocol and turns
 * replies back into typed responses. Serializing appends fields to the caller's buffer through a
 * writer that remembers its first overflow, so only the end result is checked. Parsing reads the
 * action and transaction id first and then lets the action decide how the body is read. A bad body
 * still yields the transaction id, which lets the client tell the waiting request.
 */
#include "libpeerweave-tracker-comms/udp_tracker_codec.hpp"

#include "libpeerweave-tracker-comms/tracker_resolve.hpp"
#include "tracker_log.hpp"

#include <libpeerweave-core/error_value.hpp>
#include <rt/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace libpeerweave {

namespace {

namespace ip = boost::asio::ip;

// Appends big-endian fields to a fixed buffer; the first field that does not fit sticks.
class FieldWriter {
 public:
  explicit FieldWriter(std::span<std::uint8_t> out) : out_(out) {}

  template <class U>
  void uint(U v) {
    std::uint8_t b[sizeof(U)];
    // Most significant byte first: for a 4-byte value the shifts are 24, 16, 8 and 0, so 1 becomes
    // 00 00 00 01.
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
    bytes({b, sizeof(U)});
  }
  void bytes(std::span<const std::uint8_t> b) {
    // Once a field has been refused, later ones are refused too; otherwise a shorter field could
    // land where the missing one belongs.
    if (!ok_) return;
    // pos_ never passes the end of out_, so the unsigned subtraction can't wrap.
    if (out_.size() - pos_ < b.size()) {
      ok_ = false;
      return;
    }
    std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }
  [[nodiscard]] rt::Result<std::size_t> result() const {
    if (!ok_) return rt::fail("not enough space in buffer");
    return pos_;
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Takes big-endian values off the front; a read that does not fit consumes nothing.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> in) : in_(in) {}

  template <class U>
  rt::Result<U> uint() {
    // The size is checked before anything is read, because indexing or taking a subspan past the
    // end is undefined.
    if (in_.size() < sizeof(U)) return rt::fail(fmt::format("expected {} bytes", sizeof(U)));
    U v = 0;
    // Each byte pushes the earlier ones up by eight bits: 1A E1 read as a 16-bit port gives
    // 0x1AE1, or 6881.
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | in_[i]);
    in_ = in_.subspan(sizeof(U));
    return v;
  }
  rt::Result<ip::address_v6::bytes_type> v6() {
    ip::address_v6::bytes_type b;
    if (in_.size() < b.size()) return rt::fail("expected 16 bytes");
    std::memcpy(b.data(), in_.data(), b.size());
    in_ = in_.subspan(b.size());
    return b;
  }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return in_; }

 private:
  std::span<const std::uint8_t> in_;
};

rt::Error wrap_error(std::string context, rt::Error cause) {
  return rt::Error(std::move(context)).caused_by(std::move(cause));
}

rt::Result<UdpTrackerResponse> parse_body(std::uint32_t action, FieldReader& r, bool from_ipv6) {
  switch (action) {
    case 0: {
      auto id = r.uint<std::uint64_t>();
      if (!id) return wrap_error("can't parse connection id", std::move(id).error());
      UdpTrackerResponse so_far = UdpConnectResponse{*id};
      // A connect reply is exactly 16 bytes with its header; extra bytes make it unreadable rather
      // than being ignored.
      if (!r.rest().empty())
        return rt::fail(fmt::format("parsed {} so far, but got {} remaining bytes", to_string(so_far), r.rest().size()));
      return so_far;
    }
    case 1: {
      AnnounceResponse a;
      auto interval = r.uint<std::uint32_t>();
      if (!interval) return wrap_error("can't parse interval", std::move(interval).error());
      auto leechers = r.uint<std::uint32_t>();
      if (!leechers) return wrap_error("can't parse leechers", std::move(leechers).error());
      auto seeders = r.uint<std::uint32_t>();
      if (!seeders) return wrap_error("can't parse seeders", std::move(seeders).error());
      a.interval = *interval;
      a.leechers = *leechers;
      a.seeders = *seeders;
      // Peers fill the rest of the datagram with no count, and none at all is valid. Twelve bytes
      // from an IPv4 tracker are two peers; thirteen leave one byte over, the next address read
      // fails, and the whole response is rejected, including the peers already read.
      while (!r.rest().empty()) {
        ip::address addr;
        if (from_ipv6) {
          auto b = r.v6();
          if (!b) return std::move(b).error();
          addr = ip::address_v6(*b);
        } else {
          auto b = r.uint<std::uint32_t>();
          if (!b) return std::move(b).error();
          // The reader has already turned the bytes into a host-order number, which is what this
          // constructor takes.
          addr = ip::address_v4(*b);
        }
        auto port = r.uint<std::uint16_t>();
        if (!port) return std::move(port).error();
        a.addrs.emplace_back(addr, *port);
      }
      return UdpTrackerResponse(std::move(a));
    }
    case 3: {
      const auto rest = r.rest();
      const std::string_view all(reinterpret_cast<const char*>(rest.data()), rest.size());
      const auto nul = all.find('\0');
      // A C string: the only NUL is the last byte.
      if (nul != std::string_view::npos && nul == all.size() - 1 && rt::text::is_valid_utf8(all.substr(0, nul)))
        return UdpTrackerResponse(UdpErrorResponse{std::string(all.substr(0, nul))});
      // Text without a NUL, or with one before the end, is kept whole if it is valid UTF-8, so an
      // empty body gives an empty message. Bytes that aren't valid still count as an error reply,
      // with placeholder text.
      if (rt::text::is_valid_utf8(all)) return UdpTrackerResponse(UdpErrorResponse{std::string(all)});
      return UdpTrackerResponse(UdpErrorResponse{"<invalid UTF-8>"});
    }
    default:
      return rt::fail(fmt::format("unsupported action {}", action));
  }
}

std::string addr_text(const ip::udp::endpoint& a) { return to_string(a); }

}  // namespace

std::string to_string(const UdpTrackerResponse& r) {
  struct Visitor {
    std::string operator()(const UdpConnectResponse& c) const { return fmt::format("Connect({})", c.connection_id); }
    std::string operator()(const AnnounceResponse& a) const {
      std::string addrs;
      for (const auto& e : a.addrs) {
        if (!addrs.empty()) addrs += ", ";
        addrs += addr_text(e);
      }
      return fmt::format("Announce(AnnounceResponse {{ interval: {}, leechers: {}, seeders: {}, addrs: [{}] }})",
                         a.interval, a.leechers, a.seeders, addrs);
    }
    std::string operator()(const UdpErrorResponse& e) const { return fmt::format("Error({})", quoted(e.message)); }
    std::string operator()(const UdpUnknownResponse&) const { return "Unknown"; }
  };
  return std::visit(Visitor{}, r);
}

rt::Result<std::size_t> udp_tracker_serialize_request(const UdpTrackerRequest& request, std::uint32_t transaction_id,
                                                      std::span<std::uint8_t> out) {
  FieldWriter w(out);
  if (std::holds_alternative<UdpConnectRequest>(request)) {
    // The protocol id sits where an announce carries its connection id, since the tracker has yet
    // to issue one. The three fields come to 16 bytes.
    w.uint<std::uint64_t>(kUdpTrackerProtocolId);
    w.uint<std::uint32_t>(0);
    w.uint<std::uint32_t>(transaction_id);
    return w.result();
  }
  const auto& a = std::get<UdpAnnounceRequest>(request);
  // The order of these writes is the wire layout: the tracker reads fields by position, so none
  // can be moved or left out.
  w.uint<std::uint64_t>(a.connection_id);
  w.uint<std::uint32_t>(1);
  w.uint<std::uint32_t>(transaction_id);
  w.bytes(a.fields.info_hash.span());
  w.bytes(a.fields.peer_id.span());
  w.uint<std::uint64_t>(a.fields.downloaded);
  w.uint<std::uint64_t>(a.fields.left);
  w.uint<std::uint64_t>(a.fields.uploaded);
  // The enum's numeric value goes on the wire as it stands, so renumbering AnnounceEvent would
  // change what trackers are told.
  w.uint<std::uint32_t>(static_cast<std::uint32_t>(a.fields.event));
  w.uint<std::uint32_t>(0);  // IP address: the tracker takes the sender's
  w.uint<std::uint32_t>(a.fields.key);
  w.uint<std::uint32_t>(kUdpAnnounceNumWant);
  w.uint<std::uint16_t>(a.fields.port);
  return w.result();
}

rt::Result<ParsedUdpReply> udp_tracker_parse_response(std::span<const std::uint8_t> datagram, bool from_ipv6) {
  FieldReader r(datagram);
  auto action = r.uint<std::uint32_t>();
  if (!action) return wrap_error("can't parse action", std::move(action).error());
  auto tid = r.uint<std::uint32_t>();
  if (!tid) return wrap_error("can't parse transaction id", std::move(tid).error());
  auto body = parse_body(*action, r, from_ipv6);
  if (!body) {
    // The header was read, so the waiting request learns at once that its answer was unreadable.
    rt::log::debug(detail::kUdpTarget, "error parsing: {}", body.error().chain());
    return ParsedUdpReply{*tid, UdpUnknownResponse{}};
  }
  return ParsedUdpReply{*tid, std::move(*body)};
}

}  // namespace libpeerweave
