/*
 * Adapts uTP streams to the reader and writer interfaces of a peer connection. The dialer connects
 * through the socket it holds and passes the new stream to the same splitting function that other
 * callers can use for streams they already have. Stream errors come back as values in the results,
 * since each asynchronous call redirects its error code instead of throwing.
 */
#include "utp_dialer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace libpeerweave {

namespace {

namespace asio = boost::asio;

class UtpReader final : public PeerReader {
 public:
  explicit UtpReader(utp::UtpStreamReadHalf h) : h_(std::move(h)) {}
  // Fills up to two separate spans in one read, the first before the second. The memory behind
  // them must stay valid until the task finishes.
  rt::Task<IoResult> read_some(std::array<MutByteSpan, 2> bufs) override {
    std::array<asio::mutable_buffer, 2> b{asio::buffer(bufs[0].data(), bufs[0].size()),
                                          asio::buffer(bufs[1].data(), bufs[1].size())};
    boost::system::error_code ec;
    std::size_t n = co_await h_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is reported as success with 0 bytes, so the caller must recognise the end by
    // the count; other errors pass through.
    if (ec == asio::error::eof) ec = {};
    co_return IoResult{ec, n};
  }

 private:
  utp::UtpStreamReadHalf h_;
};

class UtpWriter final : public PeerWriter {
 public:
  explicit UtpWriter(utp::UtpStreamWriteHalf h) : h_(std::move(h)) {}
  // May accept fewer bytes than given; the caller sends the rest, starting at the returned count.
  rt::Task<IoResult> write_some(ByteSpan data) override {
    boost::system::error_code ec;
    std::size_t n = co_await h_.async_write_some(asio::buffer(data.data(), data.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  rt::Task<std::error_code> flush() override {
    boost::system::error_code ec;
    co_await h_.async_flush(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  rt::Task<std::error_code> shutdown() override {
    boost::system::error_code ec;
    co_await h_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

 private:
  utp::UtpStreamWriteHalf h_;
};

class SocketDialer final : public UtpDialer {
 public:
  explicit SocketDialer(utp::UtpSocket s) : s_(std::move(s)) {}
  rt::Task<Expected<PeerHalves, ErrorValue>> connect(const SocketAddr& addr) override {
    const utp::Endpoint remote(addr.address(), addr.port());
    auto task = s_.utp_connect(remote);
    auto stream = co_await std::move(task);
    // Only the message text survives; callers cannot tell failures apart by code.
    if (!stream) co_return unexpected(ErrorValue::msg(stream.error().message));
    co_return utp_stream_halves(std::move(stream).value());
  }

 private:
  utp::UtpSocket s_;
};

}  // namespace

// Each half moves into its own object, so reader and writer can be owned and destroyed separately.
PeerHalves utp_stream_halves(utp::UtpStream stream) {
  PeerHalves h;
  h.reader = std::make_unique<UtpReader>(std::move(stream.read));
  h.writer = std::make_unique<UtpWriter>(std::move(stream.write));
  return h;
}

std::shared_ptr<UtpDialer> utp_socket_dialer(utp::UtpSocket socket) {
  return std::make_shared<SocketDialer>(std::move(socket));
}

}  // namespace libpeerweave
