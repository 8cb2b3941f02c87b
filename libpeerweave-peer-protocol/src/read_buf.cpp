/*
 * Keeps received bytes in a ring buffer and decodes handshakes and peer messages from it. Reading
 * a message first tries to decode what is already there; if the decoder reports missing bytes, the
 * buffer grows where needed, is filled from the reader, and decoding starts over. Bytes beyond a
 * decoded item stay in the buffer for the next call. The handshake must be read before any
 * message, since it clears the buffer and works on the front of the storage.
 */
#include "libpeerweave-peer-protocol/read_buf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "libpeerweave-peer-protocol/with_timeout.hpp"

namespace libpeerweave {

// The second part is what wrapped round to the front: with capacity 10, start 8 and length 5, the
// parts are bytes 8 to 9 and bytes 0 to 2.
TwoPartBuffer ReadBuf::unread() const {
  std::size_t cap = storage_.size();
  std::size_t first = std::min(len_, cap - start_);
  return TwoPartBuffer(ByteSpan(storage_.data() + start_, first), ByteSpan(storage_.data(), len_ - first));
}

// n must not exceed the unread length, and the storage must not be empty because of the modulo.
void ReadBuf::consume(std::size_t n) {
  start_ = (start_ + n) % storage_.size();
  len_ -= n;
}

// In that same state writing resumes at (8 + 5) % 10 = 3 and the five free bytes form one slice, 3
// to 7. A full buffer gives two empty slices.
std::array<MutByteSpan, 2> ReadBuf::free_slices() {
  std::size_t cap = storage_.size();
  std::size_t w = (start_ + len_) % cap;
  std::size_t free = cap - len_;
  std::size_t a = std::min(free, cap - w);
  return {MutByteSpan(storage_.data() + w, a), MutByteSpan(storage_.data(), free - a)};
}

// Copying also unwraps the ring, so the data starts at offset 0 afterwards. Spans taken from the
// old storage become invalid.
void ReadBuf::reserve(std::size_t capacity) {
  if (capacity <= storage_.size()) return;
  std::vector<std::uint8_t> next(capacity);
  auto u = unread();
  if (!u.first.empty()) std::memcpy(next.data(), u.first.data(), u.first.size());
  if (!u.second.empty()) std::memcpy(next.data() + u.first.size(), u.second.data(), u.second.size());
  storage_ = std::move(next);
  start_ = 0;
}

EngineResult<std::monostate> ReadBuf::make_contiguous() {
  // Bytes that stop short of the end are already in one piece. Reporting success here would make
  // read_next_message retry the same decode forever.
  if (start_ + len_ < storage_.size()) return unexpected(EngineError::bug_read_buf_make_contiguous(start_, len_));
  // Rotating by the start index brings both parts together: start 8 and length 5 of 10 become
  // bytes 0 to 4.
  std::rotate(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_), storage_.end());
  std::fill(storage_.begin() + static_cast<std::ptrdiff_t>(len_), storage_.end(), 0);
  start_ = 0;
  return std::monostate{};
}

void ReadBuf::shrink_if_idle() {
  // Only an empty buffer may shrink, because the assignment overwrites the contents.
  if (len_ != 0 || storage_.size() <= kReadBufInitial) return;
  storage_.assign(kReadBufInitial, 0);
  storage_.shrink_to_fit();
  start_ = 0;
}

namespace {

EngineResult<std::size_t> read_outcome(const IoResult& r, bool handshake) {
  if (r.ec) {
    IoError e{r.ec, {}};
    return unexpected(handshake ? EngineError::read_handshake(e) : EngineError::read(e));
  }
  if (r.n == 0)
    return unexpected(EngineError(handshake ? EngineError::Kind::PeerDisconnectedReadingHandshake
                                            : EngineError::Kind::PeerDisconnected));
  return r.n;
}

rt::Task<EngineResult<std::size_t>> read_once(PeerReader& reader, std::array<MutByteSpan, 2> slices, bool handshake) {
  auto r = co_await reader.read_some(slices);
  co_return read_outcome(r, handshake);
}

// Bytes already there are taken without a timer (one armed and dropped per read cost more than
// the read); only a read that must wait runs under the time-out.
rt::Task<EngineResult<std::size_t>> timed_read(PeerReader& reader, std::array<MutByteSpan, 2> slices,
                                               std::chrono::steady_clock::duration timeout) {
  if (auto r = reader.try_read_some(slices)) co_return read_outcome(*r, false);
  co_return co_await with_timeout<std::size_t>("reading", timeout, read_once(reader, slices, false));
}

}  // namespace

rt::Task<EngineResult<PeerMessage>> read_next_message(ReadBuf& buf, PeerReader& reader,
                                                      std::chrono::steady_clock::duration timeout) {
  while (true) {
    std::size_t need = 0;
    {
      auto decoded = deserialize_peer_message(buf.unread());
      if (decoded) {
        buf.consume(decoded->second);
        co_return std::move(decoded->first);
      }
      const auto& err = decoded.error();
      if (err.kind() == MessageDecodeError::Kind::NeedContiguous) {
        if (auto r = buf.make_contiguous(); !r) co_return unexpected(std::move(r).error());
        continue;
      }
      if (err.kind() != MessageDecodeError::Kind::NotEnoughData) co_return unexpected(EngineError::deserialize(err));
      need = err.missing();
    }
    if (buf.len() + need > buf.capacity()) {
      std::size_t want = buf.len() + need;
      // Rounds up to a power of two, so 20000 becomes 32768 before the limits apply. If the upper
      // limit is below what is needed, the buffer is not grown and the full check below reports
      // the error.
      std::size_t c = std::clamp(std::bit_ceil(want), kReadBufMinMessageGrowth, kReadBufMax);
      if (c >= want) buf.reserve(c);
    }
    while (need > 0) {
      // Reading into empty slices could yield zero bytes, which would be mistaken for a
      // disconnect.
      if (buf.len() == buf.capacity()) co_return unexpected(EngineError::read_buf_full(need));
      auto n = co_await timed_read(reader, buf.free_slices(), timeout);
      if (!n) co_return unexpected(std::move(n).error());
      buf.commit(*n);
      // A read may bring more than was missing; the minimum keeps the unsigned count from
      // wrapping: 5 needed and 100 read leaves 0.
      need -= std::min(need, *n);
      std::size_t cap = buf.capacity();
      // A read that fills half the capacity, or a buffer three quarters full, suggests more is
      // coming, so the capacity is multiplied by four up to the limit to allow larger reads.
      if (cap < kReadBufGrowByReads && (*n >= cap / 2 || buf.len() >= cap * 3 / 4))
        buf.reserve(std::min(cap * 4, kReadBufGrowByReads));
    }
  }
}

rt::Task<EngineResult<Handshake>> read_handshake(ReadBuf& buf, PeerReader& reader,
                                                 std::chrono::steady_clock::duration timeout) {
  // The loop treats the unread bytes as the front of the storage, which holds only if filling
  // starts from an empty buffer at offset 0.
  buf.clear();
  while (true) {
    auto decoded = deserialize_handshake(buf.storage().first(buf.len()));
    if (decoded) {
      // Messages that arrived together with the handshake remain unread for read_next_message.
      buf.consume(decoded->second);
      co_return decoded->first;
    }
    if (decoded.error().kind() != MessageDecodeError::Kind::NotEnoughData)
      co_return unexpected(EngineError::deserialize_handshake(decoded.error()));
    if (buf.len() == buf.capacity()) co_return unexpected(EngineError::read_buf_full(1));
    std::array<MutByteSpan, 2> slices{buf.storage().subspan(buf.len()), MutByteSpan()};
    auto n = co_await with_timeout<std::size_t>("reading", timeout, read_once(reader, slices, true));
    if (!n) co_return unexpected(std::move(n).error());
    buf.commit(*n);
  }
}

}  // namespace libpeerweave
