#pragma once
// The program's log while a test runs, as lines "LEVEL target: message", so a test can check what
// was reported and wait for an event. A capture replaces the process's log outputs while it lives
// (one at a time); VELMORA_TEST_LOG=trace|debug|info also shows the events on stderr, during a
// capture and outside one (install_test_log).
//
//   test_support::LogCapture log(rt::log::Level::info);
//   ... run ...
//   EXPECT_EQ(log.count("Listening on TCP"), 1u) << log.text();

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/log.hpp"
#include "rt/notify.hpp"

namespace test_support {

namespace detail {

inline bool& capture_active() {
  static bool active = false;
  return active;
}

// The level VELMORA_TEST_LOG asks for; none when unset.
inline std::optional<rt::log::Level> test_log_level() {
  const char* v = std::getenv("VELMORA_TEST_LOG");
  if (v == nullptr) return std::nullopt;
  const std::string_view l = v;
  return l == "trace" ? rt::log::Level::trace : l == "debug" ? rt::log::Level::debug : rt::log::Level::info;
}

}  // namespace detail

// The outputs outside a capture: stderr at VELMORA_TEST_LOG's level when it is set, else none.
// Leaves a running capture alone.
inline void install_test_log() {
  if (detail::capture_active()) return;
  if (auto level = detail::test_log_level())
    rt::log::install(rt::log::Filter(*level), {std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  else
    rt::log::install(rt::log::Filter(rt::log::Level::error), {});
}

class LogCapture {
 public:
  // Events of every target from `least` up.
  explicit LogCapture(rt::log::Level least = rt::log::Level::trace) : LogCapture(rt::log::Filter(least)) {}
  explicit LogCapture(rt::log::Filter filter) : sink_(std::make_shared<Sink>()) {
    std::vector<spdlog::sink_ptr> sinks{sink_};
    if (detail::test_log_level()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    detail::capture_active() = true;
    rt::log::install(std::move(filter), std::move(sinks));
  }
  // Back to install_test_log's outputs. A thread still logging writes into the dropped sink, which
  // the logging core keeps alive; a waiter set by notify_on is no longer woken.
  ~LogCapture() {
    {
      std::lock_guard l(sink_->m);
      sink_->notify = nullptr;
    }
    detail::capture_active() = false;
    install_test_log();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard l(sink_->m);
    return sink_->lines;
  }
  // The lines that contain `needle`.
  [[nodiscard]] std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& s : lines())
      if (s.find(needle) != std::string::npos) out.push_back(std::move(s));
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view needle) const {
    std::lock_guard l(sink_->m);
    return count_locked(needle);
  }
  [[nodiscard]] bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Every line, each ended by a newline; for failure messages.
  [[nodiscard]] std::string text() const {
    std::string out;
    for (const auto& s : lines()) out += s + "\n";
    return out;
  }

  // Waits (real time) until `n` lines contain `needle`; false when `limit` passed first.
  [[nodiscard]] bool wait_for(std::string_view needle, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(sink_->m);
    return sink_->cv.wait_for(l, limit, [&] { return count_locked(needle) >= n; });
  }
  // Wakes `n` (from the logging thread) whenever a line containing `needle` is written; for waits
  // inside a run time on a virtual clock.
  void notify_on(std::string needle, rt::Notify* n) {
    std::lock_guard l(sink_->m);
    sink_->needle = std::move(needle);
    sink_->notify = n;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;  // guarded by m
    std::string needle;              // guarded by m
    rt::Notify* notify = nullptr;    // guarded by m

    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = level_name(msg.level);
      line += ' ';
      line.append(msg.logger_name.data(), msg.logger_name.size());
      line += ": ";
      line.append(msg.payload.data(), msg.payload.size());
      {
        std::lock_guard l(m);
        if (notify != nullptr && line.find(needle) != std::string::npos) notify->notify_one();
        lines.push_back(std::move(line));
      }
      cv.notify_all();
    }
    void flush_() override {}
    static const char* level_name(spdlog::level::level_enum l) {
      switch (l) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        default: return "ERROR";
      }
    }
  };

  std::size_t count_locked(std::string_view needle) const {
    return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), [&](const std::string& s) {
      return s.find(needle) != std::string::npos;
    }));
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace test_support
