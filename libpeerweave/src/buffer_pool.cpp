#include "buffer_pool.hpp"

namespace libpeerweave {

std::optional<ByteBuf> SpareBuffers::take(std::size_t len) {
  taken_.store(true, std::memory_order_relaxed);
  std::lock_guard l(m_);
  auto it = free_.find(len);
  if (it == free_.end() || it->second.empty()) return std::nullopt;
  ByteBuf out = std::move(it->second.back());
  it->second.pop_back();
  bytes_.fetch_sub(len, std::memory_order_relaxed);
  return out;
}

void SpareBuffers::give(ByteBuf buf) {
  const std::size_t len = buf.size();
  if (len == 0) return;
  std::lock_guard l(m_);
  if (bytes_.load(std::memory_order_relaxed) + len > max_bytes_) return;  // freed on the way out
  bytes_.fetch_add(len, std::memory_order_relaxed);
  free_[len].push_back(std::move(buf));
}

void SpareBuffers::clear() {
  std::unordered_map<std::size_t, std::vector<ByteBuf>> dropped;
  std::lock_guard l(m_);
  dropped.swap(free_);
  bytes_.store(0, std::memory_order_relaxed);
}

void SpareBuffers::tick() {
  std::unordered_map<std::size_t, std::vector<ByteBuf>> dropped;  // freed after the lock
  std::lock_guard l(m_);
  if (taken_.exchange(false, std::memory_order_relaxed)) {
    idle_ticks_ = 0;
    return;
  }
  if (++idle_ticks_ < kIdleTicks || free_.empty()) return;
  dropped.swap(free_);
  bytes_.store(0, std::memory_order_relaxed);
}

ByteBuf PieceBufferPool::acquire(std::size_t len) {
  ByteBuf out;
  if (auto spare = len > 0 ? spares_->take(len) : std::nullopt) {
    out = std::move(*spare);
  } else {
    out.assign(len, 0);
  }
  in_use_.fetch_add(len, std::memory_order_relaxed);
  return out;
}

void PieceBufferPool::release(ByteBuf buf) {
  in_use_.fetch_sub(buf.size(), std::memory_order_relaxed);
  spares_->give(std::move(buf));
}

void PieceBufferPool::drop(ByteBuf buf) { in_use_.fetch_sub(buf.size(), std::memory_order_relaxed); }

}  // namespace libpeerweave
