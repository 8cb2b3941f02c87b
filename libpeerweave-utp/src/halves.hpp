/*
 * Each direction keeps its one pending operation here, so that it can be retried or cancelled
 * after the starting call has returned.
 */
#pragma once
// Shared state behind the async halves.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>

#include "libpeerweave-utp/stream.hpp"

namespace libpeerweave::utp::detail {

// Must be owned by a shared_ptr, because attempt() calls shared_from_this() to build its waker.
struct ReadState : std::enable_shared_from_this<ReadState> {
  explicit ReadState(std::shared_ptr<UserRx> rx) : reader(std::move(rx)) {}
  std::mutex mu;  // guards everything below
  RxReader reader;
  boost::asio::any_io_executor ex;  // where retries run
  // Set while an operation is pending and emptied under mu by whoever completes it.
  IoHandler handler;
  std::vector<boost::asio::mutable_buffer> bufs;
  std::uint64_t generation = 0;  // of the pending operation
  void attempt();
};

struct WriteState : std::enable_shared_from_this<WriteState> {
  explicit WriteState(std::shared_ptr<UserTx> tx) : writer(std::move(tx)) {}
  std::mutex mu;
  TxWriter writer;
  boost::asio::any_io_executor ex;
  IoHandler handler;
  WriteOp op = WriteOp::Write;
  // Used by WriteOp::Write alone; the bytes belong to the caller.
  boost::asio::const_buffer buf;
  std::uint64_t generation = 0;
  void attempt();
};

UtpStream make_stream(const Endpoint& remote, std::shared_ptr<UserRx> rx, std::shared_ptr<UserTx> tx,
                      const boost::asio::any_io_executor& ex);

}  // namespace libpeerweave::utp::detail
