#pragma once
// Shared pieces of the DHT tests: a run time on a virtual clock, a node state built by hand (its
// outgoing queue read by the test instead of a socket), and a bare UDP socket that plays a remote
// node on loopback.

#include <rt/runtime.hpp>
#include <rt/select.hpp>
#include <rt/time.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libpeerweave-dht/bprotocol.hpp"
#include "libpeerweave-dht/dht.hpp"

namespace dht_test {

using namespace std::chrono_literals;
using namespace libpeerweave;
using namespace libpeerweave::dht;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// A single-threaded run time whose time moves only when the test or an idle block_on moves it.
struct VirtualRt {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<rt::Runtime> rt;
  rt::Instant start;

  VirtualRt() {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    o.shutdown_grace = 200ms;
    auto r = rt::Runtime::create(std::move(o));
    EXPECT_TRUE(r.ok());
    rt = std::move(r).value();
    start = clock->now();
  }
  rt::Executor ex() const { return rt->executor(); }
  rt::Duration elapsed() const { return clock->now() - start; }
};

inline NodeId id_of(std::uint8_t first, std::uint8_t last = 0) {
  NodeId id;
  id.bytes[0] = first;
  id.bytes[19] = last;
  return id;
}

inline NodeId id_hex(std::string_view hex) { return *NodeId::from_hex(hex); }

inline SocketAddr v4(std::string_view ip, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(std::string(ip)), port);
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

inline std::string encode(const Message& m) {
  std::string out;
  EXPECT_TRUE(krpc_encode_message(m, out).ok());
  return out;
}

// A node state with no socket: what it sends lands in `sent`.
struct BareNode {
  DhtHandle dht;
  rt::mpsc::Receiver<OutgoingMessage> sent;

  BareNode(const VirtualRt& v, NodeId id, SocketAddr listen = v4("0.0.0.0", 6881), std::uint64_t qps = 400) {
    dht = std::make_shared<Dht>(v.ex(), qps, v.clock->now());
    dht->clock = v.clock;
    dht->listen_addr = listen;
    dht->id = id;
    dht->table.table = routing_table_new(id, v.clock->now());
    dht->table_v6.table = routing_table_new(id, v.clock->now());
    dht->peer_store = peer_store_new(id);
    auto [tx, rx] = rt::mpsc::unbounded_channel<OutgoingMessage>();
    dht->outgoing = std::move(tx);
    sent = std::move(rx);
  }

  std::optional<OutgoingMessage> take() {
    auto m = sent.try_recv();
    if (m) dht->outgoing_backlog.fetch_sub(1);
    return m;
  }
};

// A bare UDP socket on loopback that plays a remote node.
class RemoteNode {
 public:
  RemoteNode(const rt::Executor& ex, std::string_view ip = "127.0.0.1") : socket_(ex) {
    const udp::endpoint at(asio::ip::make_address(std::string(ip)), 0);
    socket_.open(at.protocol());
    socket_.bind(at);
  }
  SocketAddr addr() const {
    auto e = socket_.local_endpoint();
    return SocketAddr(e.address(), e.port());
  }
  void send_raw(std::string_view datagram, const SocketAddr& to) {
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), udp::endpoint(to.address(), to.port()));
  }
  void send(const Message& m, const SocketAddr& to) { send_raw(encode(m), to); }

  // The next datagram, decoded; none when nothing comes within `limit` (virtual time).
  rt::Task<std::optional<std::pair<Message, SocketAddr>>> recv(rt::Duration limit = 2s) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    auto r = co_await rt::timeout(
        limit, [](udp::socket& s, std::vector<std::uint8_t>& b, udp::endpoint& f) -> rt::Task<std::size_t> {
          auto [ec, n] = co_await s.async_receive_from(asio::buffer(b), f, asio::as_tuple(asio::use_awaitable));
          co_return ec ? 0 : n;
        }(socket_, buf, from));
    if (!r.ok() || *r == 0) co_return std::nullopt;
    auto m = krpc_decode_message(ByteSpan(buf.data(), *r));
    if (!m) co_return std::nullopt;
    co_return std::make_pair(std::move(*m), SocketAddr(from.address(), from.port()));
  }

 private:
  udp::socket socket_;
};

}  // namespace dht_test
