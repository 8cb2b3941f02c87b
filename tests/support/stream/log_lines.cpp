/*
 * Collects the process's log lines through a single sink that is installed on first use and stays.
 * A LogLines empties the shared buffer and switches capturing on, sink_it_() appends and wakes
 * waiters, and the destructor switches it off. Because the buffer is shared, captures must not
 * overlap: a second one would clear the first one's lines, and its end would stop both.
 */
#include "support/stream/log_lines.hpp"

#include <rt/log.hpp>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace stream_test {

namespace {

struct Sink : spdlog::sinks::base_sink<std::mutex> {
  // Separate from the mutex base_sink holds around sink_it_(), so readers of the lines need only
  // this one.
  mutable std::mutex m;
  std::condition_variable cv;
  bool active = false;             // guarded by m
  std::vector<std::string> lines;  // guarded by m

  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(m);
      if (!active) return;
      lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    cv.notify_all();
  }
  void flush_() override {}
};

std::shared_ptr<Sink> sink() {
  static const std::shared_ptr<Sink> s = [] {
    auto made = std::make_shared<Sink>();
    rt::log::install(rt::log::Filter(rt::log::Level::trace), {made});
    return made;
  }();
  return s;
}

std::size_t count_in(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace

LogLines::LogLines() {
  auto s = sink();
  std::lock_guard lock(s->m);
  s->lines.clear();
  s->active = true;
}

LogLines::~LogLines() {
  auto s = sink();
  std::lock_guard lock(s->m);
  s->active = false;
}

std::vector<std::string> LogLines::lines() const {
  auto s = sink();
  std::lock_guard lock(s->m);
  return s->lines;
}

std::size_t LogLines::count(std::string_view needle) const { return count_in(lines(), needle); }

bool LogLines::wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t n) const {
  auto s = sink();
  std::unique_lock lock(s->m);
  // Recounts the whole buffer on each wake, so lines captured before the call count too.
  return s->cv.wait_for(lock, limit, [&] { return count_in(s->lines, needle) >= n; });
}

}  // namespace stream_test
