/*
 * A fixed-size ring of outgoing bytes shares one mutex-guarded UserTx between a writer half and
 * the stream that sends the data. TxWriter::write copies bytes into the ring and wakes the stream;
 * the stream side reads them through slices and ranges, then drops them with utp_user_tx_consume.
 * Closing travels as flags in the same state: shutdown and writer_closed go from writer to stream,
 * dead comes back. Wakers are moved out under the lock and called after it is released, so a waker
 * that touches the same UserTx does not find it locked.
 */
#include "libpeerweave-utp/stream_tx.hpp"

#include <algorithm>
#include <cstring>

#include "rt/log.hpp"

namespace libpeerweave::utp {

std::size_t ByteRing::push(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), free());
  if (n == 0) return 0;
  // Needs a non-empty buffer for the modulo; a zero-capacity ring has no free space and has
  // already returned. With capacity 8, head_ 6 and len_ 1, pushing 4 bytes gives tail 7: one byte
  // lands at index 7 and three wrap to index 0.
  const std::size_t tail = (head_ + len_) % buf_.size();
  const std::size_t first = std::min(n, buf_.size() - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  if (n > first) std::memcpy(buf_.data(), bytes.data() + first, n - first);
  len_ += n;
  return n;
}

void ByteRing::consume(std::size_t n) {
  n = std::min(n, len_);
  head_ = buf_.empty() ? 0 : (head_ + n) % buf_.size();
  len_ -= n;
  // Rewinding an empty ring lets the next push start at index 0 and stay in one piece.
  if (len_ == 0) head_ = 0;
}

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> ByteRing::slices() const {
  const std::size_t first = std::min(len_, buf_.size() - head_);
  return {std::span<const std::uint8_t>(buf_.data() + head_, first),
          std::span<const std::uint8_t>(buf_.data(), len_ - first)};
}

// Offsets count from the oldest buffered byte, across both slices. With slices of 10 and 5 bytes,
// offset 8 and length 4 yield the last 2 bytes of the first and 2 of the second; offset 12 falls
// wholly in the second, starting at its index 2. error_out is written only on failure and must not
// be null then.
rt::Result<TxSlices> utp_user_tx_range(const TxSlices& s, std::uint64_t offset, std::uint64_t len,
                                       UtpError* error_out) {
  const std::uint64_t total = s.first.size() + s.second.size();
  if (offset > total) {
    *error_out = UtpError(UtpError::Kind::BugOffsetBeyondBufferBounds);
    return error_out->to_error();
  }
  if (offset + len > total) {
    *error_out = UtpError(UtpError::Kind::BugRequestedLengthExceedsBufferBounds, offset + len - total);
    return error_out->to_error();
  }
  TxSlices out;
  if (offset < s.first.size()) {
    const std::uint64_t a = std::min<std::uint64_t>(len, s.first.size() - offset);
    out.first = s.first.subspan(offset, a);
    if (len > a) out.second = s.second.subspan(0, len - a);
  } else {
    out.first = s.second.subspan(offset - s.first.size(), len);
  }
  return out;
}

std::shared_ptr<UserTx> utp_new_user_tx(std::size_t capacity) { return std::make_shared<UserTx>(capacity); }

// Doubles the capacity up to limit, so 64 with a limit of 100 becomes 100; nullopt means it was
// already at the limit. Spans taken from the old ring must not be used afterwards.
std::optional<std::size_t> utp_grow_user_tx(UserTx& tx, std::size_t limit) {
  std::lock_guard lock(tx.mu);
  const std::size_t cap = tx.ring.capacity();
  if (cap >= limit) return std::nullopt;
  ByteRing grown(std::min(limit, 2 * cap));
  auto [a, b] = tx.ring.slices();
  // Pushing the older slice first keeps the byte order, so offsets from the front still name the
  // same bytes.
  grown.push(a);
  grown.push(b);
  tx.ring = std::move(grown);
  return tx.ring.capacity();
}

std::optional<UtpError> utp_user_tx_consume(UserTx& tx, std::size_t n) {
  std::lock_guard lock(tx.mu);
  // Read before consuming, because ByteRing::consume silently clamps. Asking for too much still
  // empties the ring, and the error reports both numbers.
  const std::size_t have = tx.ring.size();
  tx.ring.consume(n);
  if (have < n) return UtpError(UtpError::Kind::BugTruncateFront, have, n);
  return std::nullopt;
}

void utp_user_tx_mark_dead(UserTx& tx) {
  Waker w;
  {
    std::lock_guard lock(tx.mu);
    tx.dead = true;
    w = std::move(tx.writer_waker);
    tx.writer_waker = nullptr;
  }
  wake(w);
}

bool utp_user_tx_writer_closed(UserTx& tx) {
  std::lock_guard lock(tx.mu);
  return tx.writer_closed;
}

bool utp_user_tx_shutdown_requested(UserTx& tx) {
  std::lock_guard lock(tx.mu);
  return tx.shutdown;
}

TxWriter::~TxWriter() {
  Waker w;
  {
    std::lock_guard lock(tx_->mu);
    tx_->writer_waker = nullptr;
    // If the writer was already marked closed, the stream is not woken again.
    if (tx_->writer_closed) return;
    rt::log::trace("libpeerweave_utp::stream_tx", "closing writer");
    tx_->writer_closed = true;
    w = std::move(tx_->stream_waker);
    tx_->stream_waker = nullptr;
  }
  wake(w);
}

TxWriter::Outcome TxWriter::write(std::span<const std::uint8_t> bytes, Waker waker) {
  Outcome out;
  if (written_since_yield_ > 262144) {
    // A fast writer gives its worker thread to others now and then.
    written_since_yield_ = 0;
    out.kind = Outcome::Kind::Pending;
    // Nothing else would resume a writer that paused by choice, so it wakes itself at once. No
    // bytes were taken; the caller must offer them again.
    if (waker) waker();
    return out;
  }
  Waker stream;
  {
    std::lock_guard lock(tx_->mu);
    if (tx_->dead) return {Outcome::Kind::Error, 0, make_error_code(HalfError::SocketClosed)};
    if (tx_->shutdown) return {Outcome::Kind::Error, 0, make_error_code(HalfError::NoWritingAfterShutdown)};
    if (tx_->writer_closed) return {Outcome::Kind::Error, 0, make_error_code(HalfError::ShutdownInitiated)};
    // Checked after the state flags, so even an empty write reports a dead or closed stream.
    if (bytes.empty()) return out;
    // May take only part of the input; out.n tells the caller how much to advance.
    const std::size_t n = tx_->ring.push(bytes);
    if (n == 0) {
      tx_->writer_waker = std::move(waker);
      // Waiting for space already gives up the thread, so the count towards the voluntary pause
      // restarts.
      written_since_yield_ = 0;
      out.kind = Outcome::Kind::Pending;
      return out;
    }
    written_since_yield_ += n;
    out.n = n;
    stream = std::move(tx_->stream_waker);
    tx_->stream_waker = nullptr;
  }
  wake(stream);
  return out;
}

// An empty ring counts as flushed even on a dead stream, since nothing is left to lose.
TxWriter::Outcome TxWriter::flush(Waker waker) {
  std::lock_guard lock(tx_->mu);
  if (tx_->ring.size() == 0) return {};
  if (tx_->dead) return {Outcome::Kind::Error, 0, make_error_code(HalfError::SocketDied)};
  tx_->writer_waker = std::move(waker);
  return {Outcome::Kind::Pending, 0, {}};
}

TxWriter::Outcome TxWriter::shutdown(Waker waker) {
  Waker stream;
  {
    std::lock_guard lock(tx_->mu);
    // The shutdown flag is raised only once the ring is empty. With data pending, the call just
    // parks the waker, and the caller has to call again after the drain. It completes when the
    // ring is empty and the stream is dead.
    if (tx_->ring.size() == 0) {
      if (tx_->dead) return {};
      if (!tx_->shutdown) {
        tx_->shutdown = true;
        stream = std::move(tx_->stream_waker);
        tx_->stream_waker = nullptr;
      }
      tx_->writer_waker = std::move(waker);
    } else {
      if (tx_->dead) return {Outcome::Kind::Error, 0, make_error_code(HalfError::SocketDied)};
      tx_->writer_waker = std::move(waker);
    }
  }
  wake(stream);  // the stream must see the flag to send its FIN
  return {Outcome::Kind::Pending, 0, {}};
}

}  // namespace libpeerweave::utp
