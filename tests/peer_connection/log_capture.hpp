#pragma once
// Captures the engine's log lines while a test runs, so tests can check which road a connection
// took (the events are part of what the engine promises) and wait for an event to happen.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/log.hpp"

namespace peer_test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    rt::log::install(rt::log::Filter(rt::log::Level::info).add("libpeerweave", rt::log::Level::trace), {sink_});
  }
  ~LogCapture() { rt::log::install(rt::log::Filter(rt::log::Level::error), {}); }

  // Lines ("target: message") that contain `text`.
  std::size_t count(const std::string& text) const {
    std::lock_guard l(sink_->m);
    std::size_t n = 0;
    for (const auto& line : sink_->lines) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits (real time) until `n` lines contain `text`; false when `limit` passed first.
  bool wait_for(const std::string& text, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(sink_->m);
    return sink_->cv.wait_for(l, limit, [&] {
      std::size_t c = 0;
      for (const auto& line : sink_->lines) c += line.find(text) != std::string::npos;
      return c >= n;
    });
  }
  std::string dump() const {
    std::lock_guard l(sink_->m);
    std::string out;
    for (const auto& line : sink_->lines) out += line + "\n";
    return out;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      {
        std::lock_guard l(m);
        lines.emplace_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                           std::string(msg.payload.data(), msg.payload.size()));
      }
      cv.notify_all();
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace peer_test
