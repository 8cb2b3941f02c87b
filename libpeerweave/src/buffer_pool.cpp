#include "buffer_pool.hpp"

namespace libpeerweave {

ByteBuf PieceBufferPool::acquire(std::size_t len) {
  ByteBuf out;
  {
    std::lock_guard l(m_);
    auto it = free_.find(len);
    if (it != free_.end() && !it->second.empty()) {
      out = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (out.size() == len && len > 0) {
    pooled_.fetch_sub(len, std::memory_order_relaxed);
  } else {
    out.assign(len, 0);
  }
  in_use_.fetch_add(len, std::memory_order_relaxed);
  return out;
}

void PieceBufferPool::release(ByteBuf buf) {
  const std::size_t len = buf.size();
  in_use_.fetch_sub(len, std::memory_order_relaxed);
  if (len == 0 || pooled_.load(std::memory_order_relaxed) + len > kMaxPooledBytes) return;  // freed here
  pooled_.fetch_add(len, std::memory_order_relaxed);
  std::lock_guard l(m_);
  free_[len].push_back(std::move(buf));
}

void PieceBufferPool::clear() {
  std::unordered_map<std::size_t, std::vector<ByteBuf>> dropped;
  {
    std::lock_guard l(m_);
    dropped.swap(free_);
    pooled_.store(0, std::memory_order_relaxed);
  }
}

}  // namespace libpeerweave
