#pragma once
// Runs one network step under a deadline: the step's result, or Timeout with the step's label
// ("timeout reading") once the deadline passes first; the step is then cancelled.

#include <chrono>
#include <string>

#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"

namespace libpeerweave {

// `step` returns EngineResult<T>. The deadline runs on the clock of the caller's run time, so a
// test's virtual clock drives it.
template <class T>
rt::Task<EngineResult<T>> with_timeout(std::string label, std::chrono::steady_clock::duration timeout,
                                       rt::Task<EngineResult<T>> step) {
  auto r = co_await rt::timeout(timeout, std::move(step));
  if (!r) co_return unexpected(EngineError::timeout(std::move(label)));
  co_return std::move(r).value();
}

}  // namespace libpeerweave
