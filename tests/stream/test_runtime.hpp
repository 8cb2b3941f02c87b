#pragma once
// The real-time run time (two workers) that a test binary of the stream service shares.

#include <rt/runtime.hpp>

#include <memory>

namespace stream_test {

inline rt::Runtime& shared_runtime() {
  static std::unique_ptr<rt::Runtime> runtime = [] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(rt::Runtime::create(o)).value();
  }();
  return *runtime;
}

}  // namespace stream_test
