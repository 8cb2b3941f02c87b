#pragma once
// Byte buffers for one torrent's pieces assembled in memory, recycled by exact length: all pieces
// of a torrent but the last have one length, so a download keeps reusing the same few buffers. At
// most 16 MiB of free buffers are kept; the live torrent empties the pool when its downloads are
// done and when it pauses. Any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace libpeerweave {

using ByteBuf = std::vector<std::uint8_t>;

class PieceBufferPool {
 public:
  static constexpr std::uint64_t kMaxPooledBytes = 16 * 1024 * 1024;

  // A buffer of exactly `len` bytes: a pooled one as it was left (old contents), else a new
  // zero-filled one. Counted as in use until released or dropped.
  ByteBuf acquire(std::size_t len);
  // Stops counting the buffer as in use and keeps it for reuse, unless that would take the pooled
  // bytes above 16 MiB (then it is freed).
  void release(ByteBuf buf);
  // Stops counting the buffer and frees it: nothing of this torrent will reuse it.
  void drop(ByteBuf buf);
  // Frees every pooled buffer; buffers in use are not affected.
  void clear();

  [[nodiscard]] std::uint64_t in_use_bytes() const { return in_use_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t pooled_bytes() const { return pooled_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  std::unordered_map<std::size_t, std::vector<ByteBuf>> free_;  // guarded by m_
  std::uint64_t pooled_guarded_ = 0;                             // guarded by m_: what free_ holds
  std::atomic<std::uint64_t> in_use_{0};
  std::atomic<std::uint64_t> pooled_{0};  // a copy of pooled_guarded_ for readers without the lock
};

}  // namespace libpeerweave
