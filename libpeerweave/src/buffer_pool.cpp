/*
 * Recycles byte buffers through free lists keyed by exact length, with a mutex over the lists and
 * relaxed atomic counters for readers that skip the lock. Each acquired buffer should come back
 * through release or drop once, at its original size, because that size is what gets subtracted
 * from the in-use count.
 */
#include "buffer_pool.hpp"

namespace libpeerweave {

ByteBuf PieceBufferPool::acquire(std::size_t len) {
  ByteBuf out;
  bool recycled = false;
  if (len > 0) {
    std::lock_guard l(m_);
    auto it = free_.find(len);
    if (it != free_.end() && !it->second.empty()) {
      out = std::move(it->second.back());
      it->second.pop_back();
      pooled_guarded_ -= len;
      pooled_.store(pooled_guarded_, std::memory_order_relaxed);
      recycled = true;
    }
  }
  if (!recycled) out.assign(len, 0);
  in_use_.fetch_add(len, std::memory_order_relaxed);
  return out;
}

void PieceBufferPool::release(ByteBuf buf) {
  const std::size_t len = buf.size();
  in_use_.fetch_sub(len, std::memory_order_relaxed);
  if (len == 0) return;
  std::lock_guard l(m_);
  // `buf` is a parameter and outlives the lock, so its memory is freed after unlocking.
  if (pooled_guarded_ + len > kMaxPooledBytes) return;  // freed on the way out
  pooled_guarded_ += len;
  pooled_.store(pooled_guarded_, std::memory_order_relaxed);
  free_[len].push_back(std::move(buf));
}

void PieceBufferPool::drop(ByteBuf buf) { in_use_.fetch_sub(buf.size(), std::memory_order_relaxed); }

void PieceBufferPool::clear() {
  std::unordered_map<std::size_t, std::vector<ByteBuf>> dropped;  // freed after the lock
  // Declared after `dropped`, hence destroyed before it.
  std::lock_guard l(m_);
  dropped.swap(free_);
  pooled_guarded_ = 0;
  pooled_.store(0, std::memory_order_relaxed);
}

}  // namespace libpeerweave
