// A run time that ends right after the reply it waited for. The reply is handed over by the
// client's own I/O thread, which may still be inside that hand-over (or still hold a copy of the
// awaiting task's strand) when the task has finished and the run time is being destroyed. Many short
// cycles make that window likely; the sanitizer builds turn a hit into a report.
#include "support/fixture_server.hpp"

#include <rt/http_client.hpp>
#include <rt/runtime.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

namespace http = rt::http;
using test_support::FixtureServer;
using test_support::Reply;

const bool kShutdownNoProxy = [] {
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  return true;
}();

TEST(HttpClientShutdown, RunTimeEndsRightAfterItsReply) {
  FixtureServer server;
  server.route("/r", Reply::text("r"));
  auto client = http::Client::create({});
  ASSERT_TRUE(client) << client.error().message;

  struct Case {
    const char* name;
    rt::RuntimeOptions options;
  };
  const Case cases[] = {
      {"one worker", {.worker_threads = 1}},
      {"four workers", {.worker_threads = 4}},
      {"driven by the caller", {.flavor = rt::RuntimeOptions::Flavor::current_thread}},
  };
  constexpr int kCycles = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kCycles; ++i) {
      auto runtime = rt::Runtime::create(c.options);
      ASSERT_TRUE(runtime) << runtime.error().message;
      auto r = (*runtime)->block_on(client->send(http::Request::get(server.url("/r"))));
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r->body, "r");
    }  // the run time is destroyed here
  }
}

}  // namespace
