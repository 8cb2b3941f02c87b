#pragma once
// Runs one task to its end on a fresh io_context of the calling thread.

#include <rt/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace rt_http_test {

// Completion of a spawned task: its exception, if any, fails the test.
inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Awaits `task` and keeps its value in `out`.
template <class T>
rt::Task<void> store(rt::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T run_task(rt::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store(std::move(task), out), &rethrow);
  io.run();
  return std::move(*out);
}

}  // namespace rt_http_test
