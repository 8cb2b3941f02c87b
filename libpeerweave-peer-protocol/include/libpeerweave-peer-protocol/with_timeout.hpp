#pragma once
// Runs one network step under a deadline: the step's result, or Timeout with the step's label
// ("timeout reading") once the deadline passes first; the step is then cancelled.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// `step` returns EngineResult<T>. The deadline runs on a steady timer of the caller's executor.
template <class T>
rt::Task<EngineResult<T>> with_timeout(std::string label, std::chrono::steady_clock::duration timeout,
                                       rt::Task<EngineResult<T>> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto r = co_await (std::move(step) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) co_return unexpected(EngineError::timeout(std::move(label)));
  co_return std::move(std::get<0>(r));
}

}  // namespace libpeerweave
