/*
 * Runs the asynchronous reads and writes of a stream's two halves. A start function stores the
 * handler and buffers, gives the operation a new generation, hooks up cancellation and makes a
 * first attempt. An attempt that finds nothing to do leaves the handler in place along with a
 * waker, which posts another attempt to the executor. Whoever moves the handler out under the lock
 * completes the operation, so completion and cancellation cannot both call it.
 */
#include "halves.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

namespace libpeerweave::utp::detail {
namespace asio = boost::asio;
namespace {

void complete(IoHandler h, boost::system::error_code ec, std::size_t n) { h(ec, n); }

template <class State>
void hook_cancellation(const std::shared_ptr<State>& st, std::uint64_t gen) {
  auto slot = st->handler.slot;
  if (!slot.is_connected()) return;
  // The weak pointer keeps the slot from prolonging the state's life, and the generation makes a
  // late signal for an earlier operation harmless to the current one.
  slot.assign([weak = std::weak_ptr<State>(st), gen](asio::cancellation_type) {
    auto s = weak.lock();
    if (!s) return;
    IoHandler h;
    {
      std::lock_guard lock(s->mu);
      if (s->generation != gen || !s->handler) return;
      h = std::move(s->handler);
      s->handler = IoHandler{};
    }
    // Called after the lock is released, since the handler may start the next operation on the
    // same state and mu is not recursive.
    complete(std::move(h), asio::error::operation_aborted, 0);
  });
}

template <class State>
Waker retry_waker(const std::shared_ptr<State>& st, std::uint64_t gen) {
  return [weak = std::weak_ptr<State>(st), ex = st->ex, gen] {
    // Posting moves the retry off the waking thread and out of its call stack. A waker left from
    // generation 4 does nothing once generation 5 has begun.
    asio::post(ex, [weak, gen] {
      if (auto s = weak.lock()) {
        if (s->generation == gen) s->attempt();
      }
    });
  };
}

}  // namespace

void ReadState::attempt() {
  IoHandler h;
  boost::system::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu);
    // No handler means the operation has already completed or been cancelled.
    if (!handler) return;
    std::vector<std::span<std::uint8_t>> spans;
    spans.reserve(bufs.size());
    for (auto& b : bufs) spans.emplace_back(static_cast<std::uint8_t*>(b.data()), b.size());
    auto out = reader.read(spans, retry_waker(shared_from_this(), generation));
    switch (out.kind) {
      case RxReader::Outcome::Kind::Pending: return;
      case RxReader::Outcome::Kind::Bytes: n = out.n; break;
      case RxReader::Outcome::Kind::Eof: ec = asio::error::eof; break;
      case RxReader::Outcome::Kind::Error: ec = boost::system::error_code(out.code); break;
    }
    h = std::move(handler);
    // A moved-from handler is not guaranteed to test as empty, so it is reset explicitly.
    handler = IoHandler{};
  }
  complete(std::move(h), ec, n);
}

// One read at a time per state: a second start would replace the stored handler. The buffers are
// only views, so their memory must last until completion.
void start_read(const std::shared_ptr<ReadState>& st, IoHandler h, std::vector<asio::mutable_buffer> bufs) {
  std::uint64_t gen;
  {
    std::lock_guard lock(st->mu);
    st->handler = std::move(h);
    st->bufs = std::move(bufs);
    gen = ++st->generation;
  }
  // Hooked before the first attempt, which may complete at once and take the handler with its
  // slot.
  hook_cancellation(st, gen);
  st->attempt();
}

void WriteState::attempt() {
  IoHandler h;
  boost::system::error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu);
    if (!handler) return;
    auto waker = retry_waker(shared_from_this(), generation);
    TxWriter::Outcome out;
    switch (op) {
      case WriteOp::Write:
        out = writer.write(std::span(static_cast<const std::uint8_t*>(buf.data()), buf.size()), waker);
        break;
      case WriteOp::Flush: out = writer.flush(waker); break;
      case WriteOp::Shutdown: out = writer.shutdown(waker); break;
    }
    // The handler stays stored, and the waker passed above brings the next attempt.
    if (out.kind == TxWriter::Outcome::Kind::Pending) return;
    if (out.kind == TxWriter::Outcome::Kind::Error) ec = boost::system::error_code(out.error);
    n = out.n;
    h = std::move(handler);
    handler = IoHandler{};
  }
  complete(std::move(h), ec, n);
}

void start_write(const std::shared_ptr<WriteState>& st, IoHandler h, WriteOp op, asio::const_buffer buf) {
  std::uint64_t gen;
  {
    std::lock_guard lock(st->mu);
    st->handler = std::move(h);
    st->op = op;
    st->buf = buf;
    gen = ++st->generation;
  }
  hook_cancellation(st, gen);
  st->attempt();
}

// Each half gets its own state and mutex, so a pending read does not hold up a write here.
UtpStream make_stream(const Endpoint& remote, std::shared_ptr<UserRx> rx, std::shared_ptr<UserTx> tx,
                      const asio::any_io_executor& ex) {
  UtpStream s;
  s.remote = remote;
  auto rs = std::make_shared<ReadState>(std::move(rx));
  rs->ex = ex;
  auto ws = std::make_shared<WriteState>(std::move(tx));
  ws->ex = ex;
  s.read = UtpStreamReadHalf(std::move(rs), ex);
  s.write = UtpStreamWriteHalf(std::move(ws), ex);
  return s;
}

}  // namespace libpeerweave::utp::detail
