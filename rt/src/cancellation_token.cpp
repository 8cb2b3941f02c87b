/*
 * Cancellation runs one way down a tree of shared nodes: cancel() sets the flag on a node and its
 * live descendants and wakes the tasks parked in cancelled(). Parents hold children weakly, so a
 * child node lives only while something else holds it.
 */
#include <rt/cancellation_token.hpp>

#include <rt/detail/waiter.hpp>

#include <mutex>
#include <vector>

namespace rt {

namespace detail {

struct TokenNode {
  std::mutex m;
  // Guarded by m:
  bool cancelled = false;
  std::vector<std::weak_ptr<TokenNode>> children;
  WaitList<> waiters;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenNode>();
  {
    // Check and insertion share one lock, so a concurrent cancel() either finds the child in the
    // list or has already set the flag copied here.
    std::lock_guard lock(node_->m);
    if (node_->cancelled) {
      child->cancelled = true;
    } else {
      // Children dropped meanwhile leave expired entries; clear them so the list stays short.
      std::erase_if(node_->children, [](const auto& w) { return w.expired(); });
      node_->children.push_back(child);
    }
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
  // Level by level, never holding two nodes' locks at once.
  std::vector<std::shared_ptr<detail::TokenNode>> pending{node_};
  detail::WakeList wake;
  while (!pending.empty()) {
    auto node = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<detail::TokenNode>> children;
    {
      std::lock_guard lock(node->m);
      // An earlier cancel() already took this node's children and waiters.
      if (node->cancelled) continue;
      node->cancelled = true;
      children.swap(node->children);
      node->waiters.for_each([&](detail::Waiter& w) { wake.push_back(node->waiters.wake(w)); });
    }
    for (auto& c : children)
      if (auto sp = c.lock()) pending.push_back(std::move(sp));
  }
  detail::resume_all(wake);
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(node_->m);
  return node_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  auto node = node_;
  if (is_cancelled()) co_return;
  detail::Waiter w;
  co_await detail::park(
      node->m, w,
      [&] {
        // A cancel() since the check above has already gone through the wait list, so a waiter
        // added now would never be woken by it.
        if (node->cancelled) return false;
        node->waiters.push_back(w);
        return true;
      },
      [&] {
        node->waiters.remove(w);
        return true;
      });
  if (w.cancelled) throw_cancelled();
}

}  // namespace rt
