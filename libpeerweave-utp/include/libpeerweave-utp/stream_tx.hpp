#pragma once
// Send side of a stream: the outgoing byte ring shared by the write half and the stream task, and
// the write half's synchronous core. Bytes leave the ring only when the peer acknowledges them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libpeerweave-utp/error.hpp"
#include "libpeerweave-utp/waker.hpp"
#include "rt/result.hpp"

namespace libpeerweave::utp {

// Fixed-capacity byte ring with a write end and a read end.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : buf_(capacity) {}
  [[nodiscard]] std::size_t capacity() const { return buf_.size(); }
  [[nodiscard]] std::size_t size() const { return len_; }
  [[nodiscard]] std::size_t free() const { return buf_.size() - len_; }
  std::size_t push(std::span<const std::uint8_t> bytes);  // as many as fit
  void consume(std::size_t n);
  // The buffered bytes, oldest first, as at most two slices.
  [[nodiscard]] std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> slices() const;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

using TxSlices = std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>;

// The bytes from `offset` to `offset + len` of the two slices as at most two slices.
rt::Result<TxSlices> utp_user_tx_range(const TxSlices& s, std::uint64_t offset, std::uint64_t len,
                                       UtpError* error_out);

// Shared between the write half and the stream; every field under `mu`.
struct UserTx {
  explicit UserTx(std::size_t capacity) : ring(capacity) {}
  std::mutex mu;
  ByteRing ring;
  Waker stream_waker;
  Waker writer_waker;
  bool dead = false;
  bool writer_closed = false;
  bool shutdown = false;
};

std::shared_ptr<UserTx> utp_new_user_tx(std::size_t capacity);
// Grows to min(limit, 2 × capacity) when below the limit; gives the new capacity when it grew.
std::optional<std::size_t> utp_grow_user_tx(UserTx& tx, std::size_t limit);
// Drops n acknowledged bytes; BugTruncateFront when fewer are buffered.
std::optional<UtpError> utp_user_tx_consume(UserTx& tx, std::size_t n);
void utp_user_tx_mark_dead(UserTx& tx);
bool utp_user_tx_writer_closed(UserTx& tx);
bool utp_user_tx_shutdown_requested(UserTx& tx);

// Synchronous core of the write half.
class TxWriter {
 public:
  explicit TxWriter(std::shared_ptr<UserTx> tx) : tx_(std::move(tx)) {}
  TxWriter(const TxWriter&) = delete;
  TxWriter& operator=(const TxWriter&) = delete;
  ~TxWriter();

  struct Outcome {
    enum class Kind { Done, Pending, Error } kind = Kind::Done;
    std::size_t n = 0;
    std::error_code error;
  };
  Outcome write(std::span<const std::uint8_t> bytes, Waker waker);
  Outcome flush(Waker waker);
  Outcome shutdown(Waker waker);

 private:
  std::shared_ptr<UserTx> tx_;
  std::uint64_t written_since_yield_ = 0;
};

}  // namespace libpeerweave::utp
