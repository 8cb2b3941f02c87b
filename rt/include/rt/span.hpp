#pragma once
// Spans that follow a task rather than a thread. A task resumes on whichever worker its executor
// picks, so its span lives in its executor: `SpanExecutor` makes its span current around every
// function it runs and restores the old one after. A task spawned in a span runs on such an
// executor (rt::spawn with a span), so every resumption is inside it, and the tasks and select
// branches it starts from its own executor inherit it. `in_span` runs one awaited piece of a task in
// a span of its own.

#include <rt/log.hpp>
#include <rt/task.hpp>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(log::Span span, Inner inner) noexcept : span_(std::move(span)), inner_(std::move(inner)) {}

  [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
  [[nodiscard]] const log::Span& span() const noexcept { return span_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      log::SpanScope scope(std::move(span));
      std::move(f)();
    });
  }

  template <class P>
  auto query(const P& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {span_, asio::require(inner_, p)};
  }
  template <class P>
  auto prefer(const P& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {span_, asio::prefer(inner_, p)};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.span_.get() == b.span_.get() && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  log::Span span_;
  Inner inner_;
};

namespace detail {
// `ex` without a span wrapper of its own.
Executor unwrap_span(const Executor& ex);
// `ex` running in `span` (`ex` itself when the span is empty).
Executor with_span(const log::Span& span, const Executor& ex);
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}
// The coroutine of an in_span piece. Asio lets only terminal cancellation into a coroutine it
// spawns; the piece takes total and partial too, as the task it is part of does. Else the polite
// shutdown's total cancel stops at the piece, and when the piece is a branch of a select, whose
// group passes on only the first cancel it gets, the terminal one after it never comes through:
// the task never ends and its frames leak.
template <class T>
Task<T> as_piece(Task<T> task) {
  // The piece starts inline in its caller's co_await; a cancel that reached it first still counts.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task` inside `span` (made a child of the current span unless it says the root) and returns
// its result; on the same executor as the caller, so it runs as part of the calling task.
template <class T>
Task<T> in_span(log::Span span, Task<T> task) {
  Executor current = co_await asio::this_coro::executor;
  Executor ex = detail::unwrap_span(current);
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    co_return co_await asio::co_spawn(detail::with_span(span, ex), detail::as_piece(std::move(task)),
                                      asio::use_awaitable);
  } else {
    // Asio hands an awaited result over through a default-constructed value.
    std::optional<T> result =
        co_await asio::co_spawn(detail::with_span(span, ex), detail::as_optional(detail::as_piece(std::move(task))),
                                asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace rt
