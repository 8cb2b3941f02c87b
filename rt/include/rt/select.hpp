#pragma once
// Running several tasks at once inside one task: `select` (the first to finish wins) and
// `join_all` (all of them).
//
// The tasks run as branches on the calling task's executor, which rt::spawn makes a strand: the
// branches take turns, never run at the same time, and a branch that wins is recorded before any
// other branch resumes. So a branch that waits on a cancellation-safe operation (channel receive,
// Notify, Semaphore, Mutex, sleep) and loses the race leaves what it waited for untouched.
//
// Cancelling the calling task cancels every branch; the call returns once all branches ended.

#include <rt/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rt {

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct BranchSlot {
  std::optional<ValueOf<T>> value;
  std::exception_ptr error;
};

// One branch: runs `task` into `slot` and never throws, so the group sees every outcome alike.
template <class T>
Task<void> run_branch(Task<T> task, BranchSlot<T>& slot) {
  try {
    // Branches start inline when the group launches, before any cancellation can reach them.
    // Total cancellation passes, as in a spawned task.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      slot.value.emplace();
    } else {
      auto v = co_await std::move(task);
      slot.value.emplace(std::move(v));
    }
  } catch (...) {
    slot.error = std::current_exception();
  }
}

template <class T>
ValueOf<T> take_branch(BranchSlot<T>& slot, const std::exception_ptr& group_error) {
  if (slot.error) std::rethrow_exception(slot.error);
  if (!slot.value) std::rethrow_exception(group_error ? group_error : std::make_exception_ptr(std::logic_error("branch ended without a result")));
  return std::move(*slot.value);
}

template <class... T, std::size_t... I>
Task<std::variant<ValueOf<T>...>> select_impl(std::index_sequence<I...>, Task<T>... tasks) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  std::tuple<BranchSlot<T>...> slots;
  auto result = co_await ex::make_parallel_group(
                    asio::co_spawn(executor, run_branch<T>(std::move(tasks), std::get<I>(slots)),
                                   asio::deferred)...)
                    .async_wait(ex::wait_for_one(), asio::use_awaitable);
  const std::size_t winner = std::get<0>(result)[0];
  const std::exception_ptr errors[] = {std::get<I + 1>(result)...};
  std::optional<std::variant<ValueOf<T>...>> out;
  (void)((winner == I
              ? (out.emplace(std::in_place_index<I>, take_branch<T>(std::get<I>(slots), errors[I])), true)
              : false) ||
         ...);
  co_return std::move(*out);
}

template <class... T, std::size_t... I>
Task<std::tuple<ValueOf<T>...>> join_all_impl(std::index_sequence<I...>, Task<T>... tasks) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  std::tuple<BranchSlot<T>...> slots;
  auto result = co_await ex::make_parallel_group(
                    asio::co_spawn(executor, run_branch<T>(std::move(tasks), std::get<I>(slots)),
                                   asio::deferred)...)
                    .async_wait(ex::wait_for_all(), asio::use_awaitable);
  const std::exception_ptr errors[] = {std::get<I + 1>(result)...};
  // Braces: evaluated left to right, so the first failure by position is the one rethrown.
  co_return std::tuple<ValueOf<T>...>{take_branch<T>(std::get<I>(slots), errors[I])...};
}

}  // namespace detail

// Runs the tasks at once; the first to end (with a value or an exception) wins. The others are
// cancelled (terminal) and awaited before this returns. Returns the winner's value at the winner's
// index (`std::monostate` for void), or rethrows the winner's exception. Results of losers that
// happened to finish too are dropped, so give select only operations whose loss is harmless.
template <class... T>
Task<std::variant<detail::ValueOf<T>...>> select(Task<T>... tasks) {
  static_assert(sizeof...(T) >= 1, "select needs a task");
  return detail::select_impl<T...>(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

// Runs the tasks at once and waits for all of them. Returns their values in order
// (`std::monostate` for void); when any ended with an exception, rethrows the first by position,
// after all have ended.
template <class... T>
Task<std::tuple<detail::ValueOf<T>...>> join_all(Task<T>... tasks) {
  static_assert(sizeof...(T) >= 1, "join_all needs a task");
  return detail::join_all_impl<T...>(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

// join_all over a list of tasks of one type; the values come back in the list's order.
template <class T>
Task<std::vector<detail::ValueOf<T>>> join_all(std::vector<Task<T>> tasks) {
  namespace ex = asio::experimental;
  if (tasks.empty()) co_return std::vector<detail::ValueOf<T>>{};
  auto executor = co_await asio::this_coro::executor;
  std::vector<detail::BranchSlot<T>> slots(tasks.size());
  using Op = decltype(asio::co_spawn(executor, std::declval<Task<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    ops.push_back(asio::co_spawn(executor, detail::run_branch<T>(std::move(tasks[i]), slots[i]), asio::deferred));
  auto [order, errors] = co_await ex::make_parallel_group(std::move(ops))
                             .async_wait(ex::wait_for_all(), asio::use_awaitable);
  (void)order;
  std::vector<detail::ValueOf<T>> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) out.push_back(detail::take_branch<T>(slots[i], errors[i]));
  co_return out;
}

}  // namespace rt
