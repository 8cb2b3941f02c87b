// The task set: a task that throws reports no value and leaves a warning naming the failure; a
// task cancelled by the set's drop leaves no line.

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include "support.hpp"
#include "torrent/provider/task_set.hpp"

namespace {

using namespace provider_test;

rt::Task<int> fails() {
  co_await rt::sleep(1ms);
  throw std::runtime_error("reply parser gave up");
}

rt::Task<int> answers(int v) {
  co_await rt::sleep(2ms);
  co_return v;
}

rt::Task<int> never() {
  co_await rt::sleep(24h);
  co_return 0;
}

TEST(TaskSet, LogsWhatItSwallows) {
  std::ostringstream out;
  rt::log::install(rt::log::Filter(rt::log::Level::debug), {std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  Env env(true);
  auto values = env.run([]() -> rt::Task<std::vector<std::optional<int>>> {
    provider::TaskSet<int> set(co_await rt::asio::this_coro::executor);
    set.spawn(fails());
    set.spawn(answers(7));
    std::vector<std::optional<int>> got;
    for (int i = 0; i < 2; ++i) got.push_back((co_await set.join_next()).value);
    set.spawn(never());
    co_await rt::sleep(1ms);
    co_return got;  // the set drops the task that never ends
  }());
  rt::log::install(rt::log::Filter(rt::log::Level::info), {});
  EXPECT_EQ(values, (std::vector<std::optional<int>>{std::nullopt, 7}));
  const std::string log = out.str();
  EXPECT_NE(log.find("WARN velmora_anime::torrent::provider: provider task failed, its results are dropped: "
                     "reply parser gave up"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("WARN", log.find("WARN") + 1), std::string::npos) << "a cancellation was logged:\n" << log;
}

}  // namespace
