#pragma once
// Run times for the rt tests: a single-threaded one on a virtual clock, and a multi-threaded one.

#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace rt_test {

using namespace std::chrono_literals;

inline std::unique_ptr<rt::Runtime> make_virtual(std::shared_ptr<rt::VirtualClock> clock) {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.clock = std::move(clock);
  o.shutdown_grace = 200ms;
  auto r = rt::Runtime::create(std::move(o));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

inline std::unique_ptr<rt::Runtime> make_multi(unsigned workers = 4) {
  rt::RuntimeOptions o;
  o.worker_threads = workers;
  o.shutdown_grace = 500ms;
  auto r = rt::Runtime::create(std::move(o));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// A single-threaded run time on its own virtual clock.
struct VirtualRt {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<rt::Runtime> rt = make_virtual(clock);

  rt::Executor ex() const { return rt->executor(); }
  void idle() { rt->run_until_idle(); }
};

}  // namespace rt_test
