#pragma once
// A cancellation token: a flag that, once set, stays set, and that tasks can wait on. Tokens form
// a tree: cancelling a token cancels every child token made from it (and theirs), never its parent.
//
// Unlike Asio's per-operation cancellation (which JoinHandle uses), a token is a plain value handed
// to whatever should stop together, e.g. every task of one torrent.
//
// Threading: copies share one flag; any thread may cancel or check. Cancellation of a waiting task
// ends its wait with the cancellation exception and touches nothing else.

#include <rt/select.hpp>
#include <rt/task.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

namespace detail {
struct TokenNode;
}

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token cancelled when this one is (at once if this one already is).
  [[nodiscard]] CancellationToken child_token() const;

  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;

  // Waits until the token is cancelled; returns at once when it already is.
  Task<void> cancelled() const;

  // Runs `task` until it ends or the token is cancelled; none in the latter case, after `task` was
  // cancelled and has ended. Rethrows what `task` throws.
  template <class T>
  auto run_until_cancelled(Task<T> task) const
      -> Task<std::optional<detail::ValueOf<T>>>;

  // Cancels the token when destroyed, unless disarmed.
  class DropGuard;
  [[nodiscard]] DropGuard drop_guard() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

class [[nodiscard]] CancellationToken::DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : token_(std::move(t)) {}
  DropGuard(DropGuard&& o) noexcept : token_(std::move(o.token_)) { o.token_.reset(); }
  DropGuard& operator=(DropGuard&&) = delete;
  ~DropGuard() {
    if (token_) token_->cancel();
  }
  // Keeps the token uncancelled and hands it back.
  CancellationToken disarm() {
    auto t = std::move(*token_);
    token_.reset();
    return t;
  }

 private:
  std::optional<CancellationToken> token_;
};

inline CancellationToken::DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

template <class T>
auto CancellationToken::run_until_cancelled(Task<T> task) const
    -> Task<std::optional<detail::ValueOf<T>>> {
  auto r = co_await select(std::move(task), cancelled());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace rt
