#pragma once
// The ring buffer a connection reads the peer's bytes into, and the two readers over it: the
// handshake and the length-prefixed messages. Messages are decoded in place; a block that wraps
// around the end stays in two parts.
//
// Memory a peer can make us spend is bounded: the buffer grows from 32 KiB up to 256 KiB while
// reads keep filling it, and up to 1 MiB for one message; a longer message ends the connection.

#include <chrono>
#include <vector>

#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "libpeerweave-peer-protocol/messages.hpp"
#include "libpeerweave-peer-protocol/peer_stream.hpp"

namespace libpeerweave {

inline constexpr std::size_t kReadBufInitial = 32768;
inline constexpr std::size_t kReadBufGrowByReads = 262144;
inline constexpr std::size_t kReadBufMinMessageGrowth = 65536;
inline constexpr std::size_t kReadBufMax = 1048576;

class ReadBuf {
 public:
  explicit ReadBuf(std::size_t capacity = kReadBufInitial) : storage_(capacity) {}

  [[nodiscard]] std::size_t capacity() const { return storage_.size(); }
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t len() const { return len_; }
  // The unread bytes as two ranges (the second non-empty only when they wrap).
  [[nodiscard]] TwoPartBuffer unread() const;
  // Drops n unread bytes from the front.
  void consume(std::size_t n);
  void clear() { start_ = len_ = 0; }
  // Marks n bytes of the free space (as given by free_slices) as read.
  void commit(std::size_t n) { len_ += n; }

  // The free space: from the write position towards the end, then from offset 0.
  [[nodiscard]] std::array<MutByteSpan, 2> free_slices();
  // Grows to `capacity` keeping the unread bytes in order at offset 0; nothing when not larger.
  void reserve(std::size_t capacity);
  // Rotates wrapping unread bytes to offset 0 (the rest zeroed); BugReadBufMakeContiguous when
  // they do not wrap.
  EngineResult<std::monostate> make_contiguous();
  // Gives back memory grown for large messages once nothing is left unread.
  void shrink_if_idle();

  // Raw storage, for the handshake reader.
  [[nodiscard]] MutByteSpan storage() { return storage_; }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

// Aliases matching the routine names the engine uses.
inline std::array<MutByteSpan, 2> read_buf_free_slices(ReadBuf& b) { return b.free_slices(); }
inline void read_buf_reserve(ReadBuf& b, std::size_t capacity) { b.reserve(capacity); }
inline EngineResult<std::monostate> read_buf_make_contiguous(ReadBuf& b) { return b.make_contiguous(); }
inline void read_buf_shrink_if_idle(ReadBuf& b) { b.shrink_if_idle(); }

// The next message; its byte fields point into `buf` until the next call that changes it. Every
// read waits at most `timeout` ("timeout reading").
rt::Task<EngineResult<PeerMessage>> read_next_message(ReadBuf& buf, PeerReader& reader,
                                                      std::chrono::steady_clock::duration timeout);
// The peer's handshake. Empties `buf` first; bytes after the 68 stay for read_next_message.
rt::Task<EngineResult<Handshake>> read_handshake(ReadBuf& buf, PeerReader& reader,
                                                 std::chrono::steady_clock::duration timeout);

}  // namespace libpeerweave
