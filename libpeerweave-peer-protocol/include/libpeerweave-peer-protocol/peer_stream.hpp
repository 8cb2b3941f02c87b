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
#include <optional>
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
  // What read_some would give at once, without waiting: none when the read would have to wait or
  // the transport cannot tell. Lets a timed read skip its timer when the bytes are already there.
  virtual std::optional<IoResult> try_read_some(std::array<MutByteSpan, 2>) { return std::nullopt; }
};

class PeerWriter {
 public:
  virtual ~PeerWriter() = default;
  // Writes some of `data`; answers how many bytes were taken (0 only for empty input or a broken
  // transport).
  virtual rt::Task<IoResult> write_some(ByteSpan data) = 0;
  // What write_some would take at once, without waiting: none when the write would have to wait
  // or the transport cannot tell. A writer that must wait (MSE) may have taken the data already:
  // the next write_some with the same bytes then goes on with them.
  virtual std::optional<IoResult> try_write_some(ByteSpan) { return std::nullopt; }
  virtual rt::Task<std::error_code> flush() { co_return std::error_code{}; }
  virtual rt::Task<std::error_code> shutdown() = 0;
};

// The halves of any Asio stream socket (TCP, local sockets in tests). Both share the socket; the
// socket closes when both halves are gone.
template <class Socket>
std::pair<std::unique_ptr<PeerReader>, std::unique_ptr<PeerWriter>> split_socket(Socket socket);

// Writes all of `data`; a transport that takes 0 bytes fails with write_zero.
rt::Task<std::error_code> write_all(PeerWriter& w, ByteSpan data);

// Writes what the transport takes at once; `data` keeps the rest, for a write that must wait.
std::error_code write_ready(PeerWriter& w, ByteSpan& data);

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
  std::optional<IoResult> try_read_some(std::array<MutByteSpan, 2> bufs) override {
    // An empty range would read as the end of the stream.
    if (!s_->non_blocking() || bufs[0].size() + bufs[1].size() == 0) return std::nullopt;
    std::array<boost::asio::mutable_buffer, 2> b{boost::asio::buffer(bufs[0].data(), bufs[0].size()),
                                                 boost::asio::buffer(bufs[1].data(), bufs[1].size())};
    boost::system::error_code bec;
    std::size_t n = s_->read_some(b, bec);
    if (bec == boost::asio::error::would_block || bec == boost::asio::error::try_again) return std::nullopt;
    if (bec == boost::asio::error::eof) bec = {};
    return IoResult{bec, n};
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
  std::optional<IoResult> try_write_some(ByteSpan data) override {
    if (!s_->non_blocking() || data.empty()) return std::nullopt;
    boost::system::error_code bec;
    std::size_t n = s_->write_some(boost::asio::buffer(data.data(), data.size()), bec);
    if (bec == boost::asio::error::would_block || bec == boost::asio::error::try_again) return std::nullopt;
    return IoResult{bec, n};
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
  // Only the halves' try_ reads and writes are synchronous; they must never block. Where this
  // fails they answer "would wait" and every transfer takes the asynchronous road.
  boost::system::error_code ec;
  s->non_blocking(true, ec);
  return {std::make_unique<detail::SocketReader<Socket>>(s), std::make_unique<detail::SocketWriter<Socket>>(s)};
}

}  // namespace libpeerweave

template <>
struct std::is_error_code_enum<libpeerweave::StreamErrc> : std::true_type {};
