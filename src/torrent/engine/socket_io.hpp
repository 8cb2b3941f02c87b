#pragma once
// Writing replies to a player's connection, shared by the stream server and the proxy.

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rt/task.hpp"

namespace velmora_anime::torrent::engine {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// Writes all of `bytes`; false when the connection failed (the player left).
inline rt::Task<bool> write_all(boost::asio::ip::tcp::socket& conn, std::string_view bytes) {
  auto [ec, n] = co_await boost::asio::async_write(conn, boost::asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  co_return !ec;
}

}  // namespace velmora_anime::torrent::engine
