#pragma once
// Byte buffers for pieces assembled in memory. Spare buffers are kept session-wide, by exact
// length, and handed to any torrent: a new piece then reuses pages that are already mapped instead
// of faulting in and zeroing fresh ones, which cost more than hashing the piece. All pieces of a
// torrent but the last have one length, so a download keeps cycling through the same few buffers.
// At most 64 MiB of spares are kept, and they are freed once nothing took one for a few seconds.
// Each torrent counts the bytes it has in use on its own. Any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace libpeerweave {

using ByteBuf = std::vector<std::uint8_t>;

class SpareBuffers {
 public:
  static constexpr std::uint64_t kMaxSpareBytes = 64 * 1024 * 1024;
  static constexpr unsigned kIdleTicks = 5;

  explicit SpareBuffers(std::uint64_t max_bytes = kMaxSpareBytes) : max_bytes_(max_bytes) {}

  // A spare of exactly `len` bytes, as it was left (old contents).
  std::optional<ByteBuf> take(std::size_t len);
  // Keeps the buffer unless that would take the spares above the limit (then it is freed).
  void give(ByteBuf buf);
  void clear();
  // Called about once a second: frees every spare after kIdleTicks calls without a take.
  void tick();

  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t max_bytes_;
  std::mutex m_;
  std::unordered_map<std::size_t, std::vector<ByteBuf>> free_;  // guarded by m_
  unsigned idle_ticks_ = 0;                                      // guarded by m_
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> taken_{false};  // a take since the last tick
};

// One torrent's view of the spares: counts what the torrent has in use.
class PieceBufferPool {
 public:
  explicit PieceBufferPool(std::shared_ptr<SpareBuffers> spares = std::make_shared<SpareBuffers>())
      : spares_(std::move(spares)) {}

  // A buffer of exactly `len` bytes: a spare as it was left (old contents), else a new zero-filled
  // one. Counted as in use until released or dropped.
  ByteBuf acquire(std::size_t len);
  // Stops counting the buffer and hands it to the spares.
  void release(ByteBuf buf);
  // Stops counting the buffer and frees it: nothing of this torrent will reuse it.
  void drop(ByteBuf buf);

  [[nodiscard]] std::uint64_t in_use_bytes() const { return in_use_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t pooled_bytes() const { return spares_->bytes(); }
  [[nodiscard]] SpareBuffers& spares() { return *spares_; }

 private:
  std::shared_ptr<SpareBuffers> spares_;
  std::atomic<std::uint64_t> in_use_{0};
};

}  // namespace libpeerweave
