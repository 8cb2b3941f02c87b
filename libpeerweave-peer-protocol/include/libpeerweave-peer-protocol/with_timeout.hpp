#pragma once
// Runs one network step under a deadline: the step's result, or Timeout with the step's label
// ("timeout reading") once the deadline passes first; the step is then cancelled. Time is the
// calling task's run-time clock, so a virtual clock makes the deadlines virtual.

#include <rt/time.hpp>

#include <string>

#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// `step` returns EngineResult<T>.
template <class T>
rt::Task<EngineResult<T>> with_timeout(std::string label, rt::Duration timeout, rt::Task<EngineResult<T>> step) {
  auto r = co_await rt::timeout(timeout, std::move(step));
  if (!r) co_return unexpected(EngineError::timeout(std::move(label)));
  co_return std::move(*r);
}

}  // namespace libpeerweave
