/*
 * Finds peers on the local network by exchanging BT-SEARCH datagrams over one multicast group per
 * IP family. bind opens a receive and a send socket for each family, subscribe registers interest
 * in an info hash and hands back a channel, and run drives the receive loops together with the
 * periodic announcements. A datagram travels from receive through lsd_parse to deliver, which
 * pushes the peer address into the matching channels. The subscription table is shared by these
 * paths, so subscribe, deliver and reannounce take mu_ before touching it.
 */
#include "libpeerweave-core/lsd.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <random>

#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kLog = "libpeerweave::lsd";
constexpr auto kReannounce = std::chrono::minutes(5);
// Bounds of the wait after failed receives: it doubles from the first value and stops growing at
// the last, giving 100, 200, 400 and so on up to 6400 ms, then 10 s.
constexpr rt::Duration kFirstErrorPause = std::chrono::milliseconds(100);
constexpr rt::Duration kLastErrorPause = std::chrono::seconds(10);

// Zero-padded to eight hex digits, so a random value of 0x1a2b becomes "00001a2b". deliver
// compares it to recognize this node's own datagrams.
std::string random_cookie() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// The multicast interfaces of the machine: IPv4 addresses, and IPv6 interface indexes.
struct Interfaces {
  std::vector<asio::ip::address_v4> v4;
  std::vector<unsigned> v6;
};

// If the interface list can't be read the result is empty; bind then joins no group, and announce
// has nowhere to send.
Interfaces multicast_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, so the null check must come before sa_family
    // is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes its number in host byte order, while the socket structure holds network
      // order.
      out.v4.push_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const unsigned idx = ::if_nametoindex(i->ifa_name);
      // getifaddrs gives one entry per address, so an interface with a link-local and a global
      // IPv6 address shows up twice; its index is kept once. Index 0 means the name lookup failed.
      if (idx && std::find(out.v6.begin(), out.v6.end(), idx) == out.v6.end()) out.v6.push_back(idx);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string lsd_format(bool v6, std::uint16_t lsd_port, std::uint16_t port, const InfoHash& info_hash,
                       std::string_view cookie) {
  // An IPv6 host is bracketed so that the colons of the address can't be confused with the one
  // before the port.
  const std::string host = v6 ? fmt::format("[{}]:{}", kLsdGroupV6, lsd_port) : fmt::format("{}:{}", kLsdGroupV4, lsd_port);
  return fmt::format("BT-SEARCH * HTTP/1.1\r\nHost: {}\r\nPort: {}\r\nInfohash: {}\r\ncookie: {}\r\n\r\n\r\n", host,
                     port, info_hash.to_hex(), cookie);
}

// Needs the exact start line, a usable port and at least one valid info hash, otherwise returns
// nullopt. Header names match in any letter case, unknown headers are skipped, and several
// Infohash lines add up in one message.
std::optional<LsdMessage> lsd_parse(std::string_view d) {
  constexpr std::string_view kStart = "BT-SEARCH * HTTP/1.1";
  if (d.substr(0, kStart.size()) != kStart) return std::nullopt;
  LsdMessage m;
  bool have_port = false;
  while (!d.empty()) {
    const auto nl = d.find('\n');
    // Lines are split on LF and trimmed, which also removes the CR. The start line has no colon,
    // so the check below passes over it like a blank line.
    const std::string_view line = rt::text::trim(d.substr(0, nl));
    d = nl == std::string_view::npos ? std::string_view{} : d.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = rt::text::trim(line.substr(0, colon));
    const std::string_view value = rt::text::trim(line.substr(colon + 1));
    if (rt::text::ascii_iequals(name, "port")) {
      unsigned p = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), p);
      // The whole value must be a number from 1 to 65535: "6881x" stops before the end and "70000"
      // is out of range. The narrowed port below may be meaningless in such a case, but have_port
      // is then false. With repeated port lines the last one decides.
      have_port = ec == std::errc{} && ptr == value.data() + value.size() && p > 0 && p <= 65535;
      m.port = static_cast<std::uint16_t>(p);
    } else if (rt::text::ascii_iequals(name, "infohash")) {
      if (auto ih = InfoHash::from_hex(value)) m.info_hashes.push_back(*ih);
    } else if (rt::text::ascii_iequals(name, "cookie")) {
      m.cookie = std::string(value);
    }
  }
  if (!have_port || m.info_hashes.empty()) return std::nullopt;
  return m;
}

// Opens IPv4 first and then, unless ipv4_only is set, IPv6. An IPv4 failure fails the call, so a
// returned node has its IPv4 socket at index 0, which run relies on.
rt::Result<std::shared_ptr<LsdNode>> LsdNode::bind(const rt::Executor& ex, bool ipv4_only, std::uint16_t port) {
  std::shared_ptr<LsdNode> node(new LsdNode(random_cookie(), port));
  const Interfaces ifs = multicast_interfaces();
  for (int fam = 0; fam < (ipv4_only ? 1 : 2); ++fam) {
    const bool v6 = fam == 1;
    boost::system::error_code ec;
    auto sock = std::make_unique<Sock>(Sock{udp::socket(ex), udp::socket(ex), v6, {}, {}});
    auto& s = sock->s;
    // Every call overwrites ec, so each following step runs only while ec is clear; this keeps the
    // first error for the test below.
    s.open(v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    // Without this the IPv6 wildcard socket could also claim the IPv4 side of the port, which the
    // IPv4 socket already holds.
    if (!ec && v6) s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address_v4::any(), port), ec);
    if (!ec) sock->tx.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) {
      // IPv4 is required; a machine without IPv6 still discovers over IPv4.
      if (!v6) return rt::fail(ec.message());
      rt::log::debug(kLog, "no IPv6 local discovery: {}", ec.message());
      continue;
    }
    // One hop keeps announcements on the local link. Loopback lets other programs on this machine
    // hear them; the copy that returns to this node is dropped in deliver by its cookie.
    sock->tx.set_option(asio::ip::multicast::hops(1), ec);
    sock->tx.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!v6) {
      const auto group = asio::ip::make_address_v4(kLsdGroupV4);
      for (const auto& a : ifs.v4) {
        s.set_option(asio::ip::multicast::join_group(group, a), ec);
        // Only interfaces whose join succeeded are remembered, and announce sends on just those.
        if (ec) rt::log::debug(kLog, "error joining {} on {}: {}", kLsdGroupV4, a.to_string(), ec.message());
        else sock->out.push_back(a);
      }
    } else {
      const auto group = asio::ip::make_address_v6(kLsdGroupV6);
      for (unsigned idx : ifs.v6) {
        s.set_option(asio::ip::multicast::join_group(group, idx), ec);
        if (ec) rt::log::debug(kLog, "error joining {} on interface {}: {}", kLsdGroupV6, idx, ec.message());
        else sock->out_index.push_back(idx);
      }
    }
    // Sock lives on the heap, so the reference that receive holds stays valid when the pointer
    // moves into the vector.
    node->socks_.push_back(std::move(sock));
  }
  return node;
}

LsdNode::~LsdNode() { close(); }

// Closing aborts a pending receive, which ends the receive loops. A second call, such as the one
// from the destructor, is harmless because closing a closed socket does nothing.
void LsdNode::close() {
  boost::system::error_code ignored;
  for (auto& s : socks_) {
    s->s.close(ignored);
    s->tx.close(ignored);
  }
}

// A nonzero port is announced at once, and again on each reannounce pass; port 0 means listen
// only. The subscription ends when the receiver is closed: deliver or reannounce then removes the
// entry.
rt::mpsc::UnboundedReceiver<SocketAddr> LsdNode::subscribe(const InfoHash& ih, std::uint16_t port) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<SocketAddr>();
  std::lock_guard lock(mu_);
  subs_.emplace(ih, Sub{port, std::move(tx)});
  if (port != 0) announce(ih, port);
  // rx is a structured binding, which is not moved implicitly on return, so the move is spelled
  // out.
  return std::move(rx);
}

// Sent on every interface in turn; a failure on one interface does not stop the others. Called
// with the lock held.
void LsdNode::announce(const InfoHash& ih, std::uint16_t port) {
  for (auto& sock : socks_) {
    boost::system::error_code ec;
    const std::string msg = lsd_format(sock->v6, port_, port, ih, cookie_);
    if (!sock->v6) {
      const udp::endpoint to(asio::ip::make_address_v4(kLsdGroupV4), port_);
      for (const auto& a : sock->out) {
        sock->tx.set_option(asio::ip::multicast::outbound_interface(a), ec);
        if (!ec) sock->tx.send_to(asio::buffer(msg), to, 0, ec);
        if (ec) rt::log::debug(kLog, "error announcing on {}: {}", a.to_string(), ec.message());
      }
    } else {
      for (unsigned idx : sock->out_index) {
        asio::ip::address_v6 group = asio::ip::make_address_v6(kLsdGroupV6);
        // The group address is the same on every link, so the scope id tells the system which
        // interface is meant.
        group.scope_id(idx);
        sock->tx.set_option(asio::ip::multicast::outbound_interface(idx), ec);
        if (!ec) sock->tx.send_to(asio::buffer(msg), udp::endpoint(group, port_), 0, ec);
        if (ec) rt::log::debug(kLog, "error announcing on interface {}: {}", idx, ec.message());
      }
    }
  }
  rt::log::trace(kLog, "announced info_hash={} port={}", ih.to_hex(), port);
}

void LsdNode::deliver(const LsdMessage& m, const asio::ip::address& from_in) {
  if (m.cookie == cookie_) return;  // our own announcement, looped back
  asio::ip::address from = from_in;
  if (from.is_v6() && from.to_v6().is_v4_mapped()) from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  std::lock_guard lock(mu_);
  for (const auto& ih : m.info_hashes) {
    auto [b, e] = subs_.equal_range(ih);
    for (auto it = b; it != e;) {
      // The address comes from the datagram's source but the port from the message, because
      // announcements leave from a separate socket whose own port is not the peer's listening
      // port. A failed send means the receiver is gone, so the entry is erased.
      if (!it->second.tx.send(SocketAddr(from, m.port))) {
        it = subs_.erase(it);
        continue;
      }
      rt::log::debug(kLog, "found local peer info_hash={} addr={}", ih.to_hex(), to_string(SocketAddr(from, m.port)));
      ++it;
    }
  }
}

rt::Task<void> LsdNode::receive(Sock& sock) {
  std::array<char, 1500> buf{};
  // A receive error that persists (the interface went away, the socket broke) completes every
  // receive at once: pause after each, longer while they go on, so the loop does not spin.
  rt::Duration pause = kFirstErrorPause;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // The is_open test also ends the loop when the socket was closed during the pause below, where
    // the next receive fails with an error other than operation_aborted.
    if (ec == asio::error::operation_aborted || !sock.s.is_open()) co_return;
    if (ec) {
      rt::log::debug(kLog, "error receiving: {} retry_in={}ms", ec.message(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
      co_await rt::sleep(pause);
      pause = std::min<rt::Duration>(pause * 2, kLastErrorPause);
      continue;
    }
    pause = kFirstErrorPause;
    auto m = lsd_parse(std::string_view(buf.data(), n));
    if (!m) {
      rt::log::trace(kLog, "ignoring datagram from {}", from.address().to_string());
      continue;
    }
    deliver(*m, from.address());
  }
}

// Waits before the first pass, since subscribe has already sent the first announcement.
rt::Task<void> LsdNode::reannounce() {
  for (;;) {
    auto pause = rt::sleep(kReannounce);
    co_await std::move(pause);
    // Taken after the wait and released at the end of the pass, so the lock is never held while
    // the coroutine is suspended.
    std::lock_guard lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      // Removes subscriptions whose receiver has closed even if no matching peer ever reached
      // deliver, which would otherwise be the one to notice.
      if (it->second.tx.is_closed()) {
        it = subs_.erase(it);
        continue;
      }
      if (it->second.port != 0) announce(it->first, it->second.port);
      ++it;
    }
  }
}

rt::Task<void> LsdNode::run() {
  // Keeps the node, and with it the sockets the loops refer to, alive for as long as this
  // coroutine exists.
  auto self = shared_from_this();
  if (socks_.size() == 2) {
    auto all = rt::select(receive(*socks_[0]), receive(*socks_[1]), reannounce());
    co_await std::move(all);
  } else {
    auto all = rt::select(receive(*socks_[0]), reannounce());
    co_await std::move(all);
  }
}

}  // namespace libpeerweave
