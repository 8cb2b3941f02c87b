#pragma once
// A peer of the test's own on a plain TCP socket: it writes exactly the bytes a test chooses
// (floods, repeated or malformed messages) and reads what the engine answers. Blocking, with a
// receive time limit, so that it runs on the test's thread beside the engine's run time.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"

namespace engine_test {

class RawPeer {
 public:
  // Connects to `to`; `ok()` says whether it did.
  // `from`: the local address to connect from (a host takes one connection of a torrent at a
  // time, so a test that connects again while the first is still being let go comes from another).
  explicit RawPeer(const libpeerweave::SocketAddr& to, std::chrono::seconds read_limit = std::chrono::seconds(20),
                   std::optional<boost::asio::ip::address> from = std::nullopt)
      : socket_(io_) {
    boost::system::error_code ec;
    if (from) {
      socket_.open(to.protocol(), ec);
      if (!ec) socket_.bind(boost::asio::ip::tcp::endpoint(*from, 0), ec);
      if (ec) return;
    }
    socket_.connect(boost::asio::ip::tcp::endpoint(to.address(), to.port()), ec);
    ok_ = !ec;
    if (!ok_) return;
    timeval tv{};
    tv.tv_sec = read_limit.count();
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Sends our handshake (DHT, fast and extension bits set) and reads the engine's; false when the
  // engine's does not come or names another torrent.
  bool handshake(const libpeerweave::InfoHash& ih) {
    std::string hs("\x13"
                   "BitTorrent protocol",
                   20);
    const char reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0x05};
    hs.append(reserved, 8);
    hs.append(reinterpret_cast<const char*>(ih.bytes.data()), 20);
    hs.append("-XX0001-raw-test-pee", 20);
    if (!send(hs)) return false;
    auto got = read_exact(68);
    return got && got->compare(28, 20, reinterpret_cast<const char*>(ih.bytes.data()), 20) == 0;
  }

  // Reads messages until one with `id` arrives and returns its payload; none on the end of the
  // stream or the time limit.
  std::optional<std::string> read_until(std::uint8_t id) {
    for (;;) {
      auto len = read_exact(4);
      if (!len) return std::nullopt;
      const auto* p = reinterpret_cast<const unsigned char*>(len->data());
      const std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
      if (n == 0) continue;
      auto body = read_exact(n);
      if (!body) return std::nullopt;
      if (static_cast<std::uint8_t>((*body)[0]) == id) return body->substr(1);
    }
  }

  std::optional<std::string> read_exact(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    boost::asio::read(socket_, boost::asio::buffer(out.data(), n), ec);
    if (ec) return std::nullopt;
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  bool ok_ = false;
};

inline void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One peer message: length, id, payload.
inline std::string wire_message(std::uint8_t id, std::string_view payload = {}) {
  std::string m;
  put_be(m, payload.size() + 1, 4);
  m.push_back(static_cast<char>(id));
  m.append(payload);
  return m;
}

inline std::string port_message(std::uint16_t port) {
  std::string p;
  put_be(p, port, 2);
  return wire_message(9, p);
}

inline std::string request_message(std::uint32_t piece, std::uint32_t begin, std::uint32_t length) {
  std::string p;
  put_be(p, piece, 4);
  put_be(p, begin, 4);
  put_be(p, length, 4);
  return wire_message(6, p);
}

}  // namespace engine_test
