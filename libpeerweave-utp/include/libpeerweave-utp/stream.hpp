#pragma once
// A connected uTP stream: its read half and write half, each usable as an Asio async stream
// (async_read_some / async_write_some), so asio::async_read and asio::async_write work on them. Either
// half may be dropped first; a pending operation completes with operation_aborted when its
// cancellation slot fires.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <tuple>
#include <mutex>
#include <vector>

#include "libpeerweave-utp/stream_rx.hpp"
#include "libpeerweave-utp/stream_tx.hpp"

namespace libpeerweave::utp {

using Endpoint = boost::asio::ip::udp::endpoint;

namespace detail {

// A type-erased completion handler: calling `fn` posts the handler to its own executor.
//
// `slot` is the caller's cancellation slot, for the operation to hang its cancel handler on at the
// start. The slot belongs to the caller's executor, where its signal is emitted (a select whose
// other branch won, a run time shutting down): completing, from the socket's strand or any worker,
// leaves it alone, and the slot is cleared on the caller's executor just before the handler runs.
// Until then the cancel handler may still be called, and must find the operation done.
template <class... Args>
struct Completion {
  std::function<void(Args...)> fn;
  boost::asio::cancellation_slot slot;
  explicit operator bool() const { return static_cast<bool>(fn); }
  void operator()(Args... args) {
    auto f = std::move(fn);
    fn = nullptr;
    f(std::move(args)...);
  }
};

template <class... Args, class Handler>
Completion<Args...> erase_handler(Handler h, const boost::asio::any_io_executor& fallback) {
  Completion<Args...> c;
  c.slot = boost::asio::get_associated_cancellation_slot(h);
  auto ex = boost::asio::get_associated_executor(h, fallback);
  auto hp = std::make_shared<Handler>(std::move(h));
  c.fn = [hp, ex, slot = c.slot](Args... args) {
    boost::asio::post(ex, [hp, slot, tup = std::make_tuple(std::move(args)...)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::apply([&](auto&&... a) { std::move(*hp)(std::move(a)...); }, std::move(tup));
    });
  };
  return c;
}

using IoHandler = Completion<boost::system::error_code, std::size_t>;

struct ReadState;
struct WriteState;
void start_read(const std::shared_ptr<ReadState>& st, IoHandler h, std::vector<boost::asio::mutable_buffer> bufs);
enum class WriteOp { Write, Flush, Shutdown };
void start_write(const std::shared_ptr<WriteState>& st, IoHandler h, WriteOp op, boost::asio::const_buffer buf);

}  // namespace detail

class UtpStreamReadHalf {
 public:
  using executor_type = boost::asio::any_io_executor;
  UtpStreamReadHalf() = default;
  UtpStreamReadHalf(std::shared_ptr<detail::ReadState> st, executor_type ex) : st_(std::move(st)), ex_(std::move(ex)) {}
  [[nodiscard]] executor_type get_executor() const { return ex_; }

  // Reads at least one byte; end of stream completes with asio::error::eof.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    std::vector<boost::asio::mutable_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                  boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [st = st_, ex = ex_](auto handler, std::vector<boost::asio::mutable_buffer> b) {
          detail::start_read(st, detail::erase_handler<boost::system::error_code, std::size_t>(std::move(handler), ex),
                             std::move(b));
        },
        token, std::move(bufs));
  }

 private:
  std::shared_ptr<detail::ReadState> st_;
  executor_type ex_;
};

class UtpStreamWriteHalf {
 public:
  using executor_type = boost::asio::any_io_executor;
  UtpStreamWriteHalf() = default;
  UtpStreamWriteHalf(std::shared_ptr<detail::WriteState> st, executor_type ex) : st_(std::move(st)), ex_(std::move(ex)) {}
  [[nodiscard]] executor_type get_executor() const { return ex_; }

  // Accepts the bytes of the first non-empty buffer that fit into the send ring.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return initiate(detail::WriteOp::Write, first, std::forward<Token>(token));
  }
  // Completes once the peer acknowledged every written byte.
  template <class Token>
  auto async_flush(Token&& token) {
    return initiate(detail::WriteOp::Flush, {}, std::forward<Token>(token));
  }
  // Completes once every written byte was acknowledged and the stream has ended (FIN sent).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return initiate(detail::WriteOp::Shutdown, {}, std::forward<Token>(token));
  }

 private:
  template <class Token>
  auto initiate(detail::WriteOp op, boost::asio::const_buffer buf, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [st = st_, ex = ex_, op, buf](auto handler) {
          detail::start_write(st, detail::erase_handler<boost::system::error_code, std::size_t>(std::move(handler), ex),
                              op, buf);
        },
        token);
  }
  std::shared_ptr<detail::WriteState> st_;
  executor_type ex_;
};

struct UtpStream {
  Endpoint remote;
  UtpStreamReadHalf read;
  UtpStreamWriteHalf write;
};

}  // namespace libpeerweave::utp
