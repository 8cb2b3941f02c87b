#pragma once
// Running provider calls in tests: a real-time run time for replies that arrive, a virtual-clock one
// for time limits, and the fixture every https request of the test binary lands on.

#include <rt/clock.hpp>
#include <rt/runtime.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "records/types.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/tls_front.hpp"

namespace provider_test {

// The process's real-time run time (two workers).
inline rt::Runtime& runtime() {
  static std::unique_ptr<rt::Runtime> rt_ = [] {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(rt::Runtime::create(o)).value();
  }();
  return *rt_;
}

template <class T>
T run(rt::Task<T> task) {
  return runtime().block_on(std::move(task));
}

// A run time on a virtual clock that moves only when the test advances it; requests still travel in
// real time.
inline std::unique_ptr<rt::Runtime> virtual_runtime() {
  rt::RuntimeOptions o;
  o.flavor = rt::RuntimeOptions::Flavor::current_thread;
  o.clock = std::make_shared<rt::VirtualClock>();
  o.auto_advance = false;
  return std::move(rt::Runtime::create(o)).value();
}

// A fixture server that every https request of this process reaches.
struct Fixture {
  test_support::FixtureServer server;
  Fixture() { test_support::route_https_to(server); }
  std::vector<test_support::RecordedRequest> requests() const { return server.requests(); }
};

// A recorded reply of tests/provider_clients/data/.
inline std::string data(const std::string& name) { return test_support::test_data("provider_clients/data/" + name); }

inline std::vector<std::string> titles(const std::vector<velmora_anime::TorrentSource>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

}  // namespace provider_test
