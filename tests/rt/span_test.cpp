#include "rt/cancellation_token.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/span.hpp"
#include "rt/time.hpp"
#include "rt_test_support.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rt::log::Level;
using rt::log::Span;

// Installs a filter and returns the lines written after it, without their time stamps.
class Captured {
 public:
  explicit Captured(rt::log::Filter f) {
    rt::log::install(std::move(f), {std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)});
  }
  ~Captured() { rt::log::install(rt::log::Filter(Level::info), {}); }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) v.push_back(l.substr(l.find(' ') + 1));
    return v;
  }

 private:
  std::ostringstream out_;
};

TEST(LogSpan, NestedSpansOutermostFirstAndDisabledOnesLeftOut) {
  Captured cap(rt::log::Filter(Level::debug).add("quiet", Level::info));
  rt::log::info("t", "none");
  {
    rt::log::SpanScope outer(Span(Level::debug, "lib::a", "add_torrent", "info_hash=ab"));
    rt::log::info("t", "one");
    {
      // A TRACE span and one whose target the filter holds at INFO are not shown; their children are.
      rt::log::SpanScope hidden(Span(Level::trace, "lib::a", "noisy"));
      rt::log::SpanScope quiet(Span(Level::debug, "quiet::x", "muted", "k=1"));
      rt::log::SpanScope inner(Span(Level::debug, "lib::a", "peer_connection"));
      rt::log::warn("t", "three k=v");
      rt::log::SpanScope root(Span(Level::debug, "lib::a", "tcp_listen", "addr=1.2.3.4:5", Span::Parent::root));
      rt::log::info("t", "root");
    }
    rt::log::info("t", "back");
  }
  rt::log::info("t", "after");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             " INFO t: none",
                             " INFO add_torrent{info_hash=ab}: t: one",
                             " WARN add_torrent{info_hash=ab}:peer_connection: t: three k=v",
                             " INFO tcp_listen{addr=1.2.3.4:5}: t: root",
                             " INFO add_torrent{info_hash=ab}: t: back",
                             " INFO t: after",
                         }));
}

rt::Task<void> child_logs() {
  rt::log::info("t", "child");
  co_return;
}

rt::Task<void> inner_body() {
  co_await rt::sleep(1ms);
  rt::log::info("t", "inner");
}

// A task keeps its span across suspensions that resume it on other workers, while a task without a
// span that runs on the same workers meanwhile never shows it; its children and in_span pieces nest.
rt::Task<void> in_task(std::shared_ptr<std::set<std::thread::id>> threads) {
  for (int i = 0; i < 60; ++i) {
    threads->insert(std::this_thread::get_id());
    rt::log::info("t", "a");
    co_await rt::sleep(1ms);
  }
  rt::Executor ex = co_await boost::asio::this_coro::executor;
  co_await rt::spawn(ex, child_logs()).join();
  co_await rt::in_span(Span(Level::debug, "lib", "chunk_requester", "n=2"), inner_body());
  // A piece in a span of its own still ends when the select it is a branch of is decided.
  auto forever = rt::in_span(Span(Level::debug, "lib", "peer_connection"), rt::sleep(24h));
  auto won = co_await rt::select(std::move(forever), rt::sleep(1ms));
  EXPECT_EQ(won.index(), 1u);
  rt::log::info("t", "a");
}

rt::Task<void> without_span() {
  for (int i = 0; i < 60; ++i) {
    rt::log::info("t", "b");
    co_await rt::sleep(1ms);
  }
}

TEST(LogSpan, FollowsItsTaskAcrossThreads) {
  Captured cap{rt::log::Filter(Level::debug)};
  auto rt = rt_test::make_multi(4);
  auto threads = std::make_shared<std::set<std::thread::id>>();
  auto a = rt::spawn(rt->executor(), in_task(threads), Span(Level::debug, "lib", "manage_peer", "peer=x"));
  auto b = rt::spawn(rt->executor(), without_span());
  rt->block_on(a.join());
  rt->block_on(b.join());
  EXPECT_GT(threads->size(), 1u) << "the task never changed threads";
  std::multiset<std::string> got;
  for (const auto& l : cap.lines()) got.insert(l);
  EXPECT_EQ(got.count(" INFO manage_peer{peer=x}: t: a"), 61u);
  EXPECT_EQ(got.count(" INFO t: b"), 60u);
  EXPECT_EQ(got.count(" INFO manage_peer{peer=x}: t: child"), 1u);
  EXPECT_EQ(got.count(" INFO manage_peer{peer=x}:chunk_requester{n=2}: t: inner"), 1u);
  EXPECT_EQ(got.size(), 123u);
}

// Set when the frame that holds it unwinds.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() { *flag = true; }
};

rt::Task<void> park(std::shared_ptr<std::atomic<bool>> unwound) {
  Unwound guard{std::move(unwound)};
  rt::CancellationToken never;
  co_await never.cancelled();
}

rt::Task<void> select_with_piece(std::shared_ptr<std::atomic<bool>> piece, std::shared_ptr<std::atomic<bool>> other) {
  co_await rt::select(rt::in_span(Span(Level::debug, "lib", "piece"), park(std::move(piece))), park(std::move(other)));
}

// The shutdown's polite total cancel reaches a piece in a span of its own as it reaches the rest of
// its task: the select it is a branch of passes on only the first cancel it gets, so a piece that
// let it by stayed parked through the terminal one, and the task never ended.
TEST(LogSpan, PiecesEndWithTheShutdownOfTheirTask) {
  rt_test::VirtualRt v;
  auto piece = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(v.ex(), select_with_piece(piece, other)).detach();
  v.idle();
  v.rt->shutdown();
  EXPECT_TRUE(*piece);
  EXPECT_TRUE(*other);
}

}  // namespace
