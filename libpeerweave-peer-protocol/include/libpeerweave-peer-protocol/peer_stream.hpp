#pragma once
// The byte-stream halves a peer connection reads and writes through: a TCP or uTP socket's halves,
// or the encrypting MSE wrappers around them. Polymorphic so that one connection loop serves every
// transport. Each half is used by one task at a time; a read half and a write half may run
// concurrently.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <system_error>
#include <utility>

#include "libpeerweave-core/ids.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

class PeerReader {
 public:
  virtual ~PeerReader() = default;
  // Reads at least one byte into `bufs` (filled in order), or 0 bytes at end of stream.
  // Cancelling the await abandons the read; no byte is lost from the stream.
  virtual rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) = 0;
};

class PeerWriter {
 public:
  virtual ~PeerWriter() = default;
  // Writes some of `data`; answers how many bytes were taken (0 only for empty input or a broken
  // transport).
  virtual rt::Task<IoResult> write_some(ByteSpan data) = 0;
  virtual rt::Task<std::error_code> flush() { co_return std::error_code{}; }
  virtual rt::Task<std::error_code> shutdown() = 0;
};

// The halves of any Asio stream socket (TCP, local sockets in tests). Both share the socket; the
// socket closes when both halves are gone.
template <class Socket>
std::pair<std::unique_ptr<PeerReader>, std::unique_ptr<PeerWriter>> split_socket(Socket socket);

// Writes all of `data`; a transport that takes 0 bytes fails with write_zero.
rt::Task<std::error_code> write_all(PeerWriter& w, ByteSpan data);

// Errors the stream halves produce themselves.
enum class StreamErrc {
  write_zero = 1,      // "failed to write whole buffer"
  mse_write_zero = 2,  // "write zero byte into MSE stream"
};
std::error_code make_error_code(StreamErrc e);
std::error_code write_zero_error();

namespace detail {
template <class Socket>
class SocketReader final : public PeerReader {
 public:
  explicit SocketReader(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override {
    std::array<boost::asio::mutable_buffer, 2> b{boost::asio::buffer(bufs[0].data(), bufs[0].size()),
                                                 boost::asio::buffer(bufs[1].data(), bufs[1].size())};
    std::error_code ec;
    boost::system::error_code bec;
    std::size_t n = co_await s_->async_read_some(b, boost::asio::redirect_error(boost::asio::use_awaitable, bec));
    ec = bec;
    if (bec == boost::asio::error::eof) ec = {};
    co_return IoResult{ec, n};
  }

 private:
  std::shared_ptr<Socket> s_;
};

template <class Socket>
class SocketWriter final : public PeerWriter {
 public:
  explicit SocketWriter(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
  rt::Task<IoResult> write_some(ByteSpan data) override {
    boost::system::error_code ec;
    std::size_t n = co_await s_->async_write_some(boost::asio::buffer(data.data(), data.size()),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  rt::Task<std::error_code> shutdown() override {
    boost::system::error_code ec;
    s_->shutdown(Socket::shutdown_send, ec);
    co_return ec;
  }

 private:
  std::shared_ptr<Socket> s_;
};
}  // namespace detail

template <class Socket>
std::pair<std::unique_ptr<PeerReader>, std::unique_ptr<PeerWriter>> split_socket(Socket socket) {
  auto s = std::make_shared<Socket>(std::move(socket));
  return {std::make_unique<detail::SocketReader<Socket>>(s), std::make_unique<detail::SocketWriter<Socket>>(s)};
}

}  // namespace libpeerweave

template <>
struct std::is_error_code_enum<libpeerweave::StreamErrc> : std::true_type {};
