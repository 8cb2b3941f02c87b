/*
 * Wraps a peer reader and writer so that bytes pass through RC4. The read side first serves what
 * the handshake left over, then reads from the inner stream and decrypts in place, or passes bytes
 * unchanged when it has no cipher. The write side encrypts a bounded piece into its own buffer and
 * reports it as accepted only when the inner writer has taken all of it. While ciphertext is held
 * there, a further write sends it and ignores its argument, so callers must offer the same bytes
 * again after a cancelled or unready write.
 */
#include "libpeerweave-peer-protocol/mse_stream.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace libpeerweave {

// The end index is taken from the member, not from the parameter that was moved from, so
// read_ahead_ must be declared before read_ahead_end_.
MseReadStream::MseReadStream(std::unique_ptr<PeerReader> inner, std::vector<std::uint8_t> read_ahead,
                             std::optional<Rc4State> cipher)
    : read_ahead_(std::move(read_ahead)),
      read_ahead_end_(read_ahead_.size()),
      inner_(std::move(inner)),
      cipher_(cipher) {}

// Decrypts while copying out, so bytes not yet taken stay ciphertext and the cipher position
// matches the read position. It never waits for the inner stream, and may therefore return less
// than was asked for.
IoResult MseReadStream::take_read_ahead(std::array<MutByteSpan, 2> bufs) {
  std::size_t total = 0;
  for (auto& b : bufs) {
    std::size_t n = std::min(b.size(), read_ahead_end_ - read_ahead_pos_);
    if (n == 0) continue;
    std::memcpy(b.data(), read_ahead_.data() + read_ahead_pos_, n);
    if (cipher_) mse_rc4_apply(*cipher_, b.first(n));
    read_ahead_pos_ += n;
    total += n;
  }
  if (read_ahead_pos_ == read_ahead_end_) {
    read_ahead_.clear();
    read_ahead_.shrink_to_fit();
    read_ahead_pos_ = read_ahead_end_ = 0;
  }
  return IoResult{{}, total};
}

// Splits n across the spans in order, since the keystream must follow arrival order: 10 bytes with
// a first span of 6 are decrypted as 6 and then 4.
void MseReadStream::decrypt(std::array<MutByteSpan, 2> bufs, std::size_t n) {
  if (!cipher_) return;
  for (auto& b : bufs) {
    std::size_t k = std::min(n, b.size());
    mse_rc4_apply(*cipher_, b.first(k));
    n -= k;
  }
}

rt::Task<IoResult> MseReadStream::read_some(std::array<MutByteSpan, 2> bufs) {
  if (read_ahead_pos_ < read_ahead_end_) co_return take_read_ahead(bufs);
  auto r = co_await inner_->read_some(bufs);
  if (!r.ec) decrypt(bufs, r.n);
  co_return r;
}

std::optional<IoResult> MseReadStream::try_read_some(std::array<MutByteSpan, 2> bufs) {
  if (read_ahead_pos_ < read_ahead_end_) return take_read_ahead(bufs);
  auto r = inner_->try_read_some(bufs);
  if (r && !r->ec) decrypt(bufs, r->n);
  return r;
}

MseWriteStream::MseWriteStream(std::unique_ptr<PeerWriter> inner, Rc4State cipher)
    : inner_(std::move(inner)), cipher_(cipher) {
  buf_.reserve(2048);
}

rt::Task<std::error_code> MseWriteStream::drain() {
  while (written_ < buf_.size()) {
    // A cancelled write (or a throw out of the await) leaves the ciphertext for the next call.
    IoResult r = co_await inner_->write_some(ByteSpan(buf_).subspan(written_));
    if (r.ec == std::errc::operation_canceled) co_return r.ec;
    if (r.ec) {
      buf_.clear();
      written_ = accepted_ = 0;
      co_return r.ec;
    }
    if (r.n == 0) co_return make_error_code(StreamErrc::mse_write_zero);
    written_ += r.n;
  }
  co_return std::error_code{};
}

void MseWriteStream::take(ByteSpan data) {
  // The held bytes have already used up their keystream. Encrypting them again would move the
  // cipher on and leave the peer unable to decrypt.
  if (!buf_.empty()) return;
  std::size_t n = std::min(data.size(), kMseMaxWrite);
  buf_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  mse_rc4_apply(cipher_, buf_);
  written_ = 0;
  accepted_ = n;
}

IoResult MseWriteStream::done() {
  // RC4 keeps lengths, so the ciphertext size is also the number of the caller's bytes that were
  // accepted, at most kMseMaxWrite.
  std::size_t n = accepted_;
  buf_.clear();
  written_ = accepted_ = 0;
  return IoResult{{}, n};
}

rt::Task<IoResult> MseWriteStream::write_some(ByteSpan data) {
  if (buf_.empty() && data.empty()) co_return IoResult{{}, 0};
  take(data);
  if (auto ec = co_await drain(); ec) co_return IoResult{ec, 0};
  co_return done();
}

std::optional<IoResult> MseWriteStream::try_write_some(ByteSpan data) {
  if (buf_.empty() && data.empty()) return std::nullopt;
  take(data);
  while (written_ < buf_.size()) {
    auto r = inner_->try_write_some(ByteSpan(buf_).subspan(written_));
    // The ciphertext waits in the buffer; the caller's write_some of the same bytes sends it.
    if (!r) return std::nullopt;
    if (r->ec) {
      buf_.clear();
      written_ = accepted_ = 0;
      return IoResult{r->ec, 0};
    }
    if (r->n == 0) return IoResult{make_error_code(StreamErrc::mse_write_zero), 0};
    written_ += r->n;
  }
  return done();
}

rt::Task<std::error_code> MseWriteStream::flush() {
  // The inner writer has not seen the held ciphertext, so it must be handed over before the inner
  // flush can cover it.
  if (!buf_.empty()) {
    if (auto ec = co_await drain(); ec) co_return ec;
    buf_.clear();
    written_ = accepted_ = 0;
  }
  co_return co_await inner_->flush();
}

rt::Task<std::error_code> MseWriteStream::shutdown() {
  if (!buf_.empty()) {
    if (auto ec = co_await drain(); ec) co_return ec;
    buf_.clear();
    written_ = accepted_ = 0;
  }
  co_return co_await inner_->shutdown();
}

std::unique_ptr<PeerWriter> mse_stream_new(std::unique_ptr<PeerWriter> inner, Rc4State cipher) {
  return std::make_unique<MseWriteStream>(std::move(inner), cipher);
}

}  // namespace libpeerweave
