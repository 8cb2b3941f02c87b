#pragma once
// Every log line of the test process while a LogLines lives, as "TARGET: message", with a wait for
// a line to appear. The sink is installed once for the whole process.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace stream_test {

class LogLines {
 public:
  LogLines();   // starts a fresh capture
  ~LogLines();  // stops capturing
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::size_t count(std::string_view needle) const;
  [[nodiscard]] bool contains(std::string_view needle) const { return count(needle) > 0; }
  // Blocks until `n` lines hold `needle`; false when `limit` passes first.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t n = 1) const;
};

}  // namespace stream_test
