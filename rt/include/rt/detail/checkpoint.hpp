#pragma once
// Cancellation checks for the primitives of rt/. Internal to rt/.

#include <rt/task.hpp>

#include <boost/asio/this_coro.hpp>

namespace rt::detail {

// Awaiting this throws the cancellation exception when the calling task has been cancelled (and
// has not turned the throwing off); otherwise it returns at once. A woken waiter passes it before
// taking what it was woken for, so a waiter cancelled after its wake leaves the value in place.
Task<void> checkpoint();

// A waiter that must hand something on before throwing asks directly, in its own frame (awaiting
// a helper coroutine would already throw), one co_await per statement (g++ 12 miscompiles
// co_await inside conditions):
//   auto state = co_await asio::this_coro::cancellation_state;
//   const bool throws = co_await asio::this_coro::throw_if_cancelled();
//   const bool cancelled = throws && state.cancelled() != asio::cancellation_type::none;

}  // namespace rt::detail
