#pragma once
// The coroutine type every async operation of the program returns, and how cancellation shows.
//
// A `Task<T>` is lazy: it runs when awaited or spawned (rt/spawn.hpp). Cancellation reaches a task
// through Asio cancellation slots; the operation it is suspended in then ends, and the task sees the
// exception `boost::system::system_error` with `asio::error::operation_aborted`, which unwinds its
// frame (running destructors) unless the task catches it. Once a task has been cancelled, every
// further `co_await` in it throws the same exception at once, unless the task turns this off with
// `co_await asio::this_coro::throw_if_cancelled(false)` or resets its cancellation state to do some
// last awaiting (closing a connection politely, for example).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The exception a cancelled operation ends with.
[[noreturn]] void throw_cancelled();

// True when `e` holds the exception of a cancelled operation.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& e) noexcept;
[[nodiscard]] bool is_cancellation(const std::exception& e) noexcept;

}  // namespace rt
