#pragma once
// Byte buffers for pieces assembled in memory, recycled by exact length: all pieces of a torrent but
// the last have one length, so a torrent keeps reusing the same few buffers. At most 16 MiB of free
// buffers are kept. Any thread.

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
  // zero-filled one. Counted as in use until released.
  ByteBuf acquire(std::size_t len);
  // Stops counting the buffer as in use and keeps it for reuse, unless that would take the pooled
  // bytes above 16 MiB.
  void release(ByteBuf buf);
  // Frees every pooled buffer; buffers in use are not affected.
  void clear();

  [[nodiscard]] std::uint64_t in_use_bytes() const { return in_use_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t pooled_bytes() const { return pooled_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  std::unordered_map<std::size_t, std::vector<ByteBuf>> free_;  // guarded by m_
  // Updated outside the lock: they may disagree with the map for a moment.
  std::atomic<std::uint64_t> in_use_{0};
  std::atomic<std::uint64_t> pooled_{0};
};

}  // namespace libpeerweave
