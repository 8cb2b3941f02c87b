/*
 * Keeps recent log lines in one process-wide deque behind a mutex. Appending splits the text and
 * drops the oldest line at capacity, while readers get copies. Appending and clearing both raise
 * an atomic generation, by which a reader can tell that its copy is out of date.
 */
#include "app/log_buffer.hpp"

#include <deque>
#include <mutex>

namespace velmora_anime {

std::atomic<uint64_t> log_buffer_generation{1};

namespace {

struct LogBuffer {
  std::mutex mu;
  std::deque<std::string> lines;  // guarded by mu; oldest first
};

// Built on first use, so code that logs while other statics are still being initialised finds a
// ready buffer.
LogBuffer& buffer() {
  static LogBuffer b;
  return b;
}

}  // namespace

void log_buffer_append(std::string_view text) {
  bool added = false;
  auto& b = buffer();
  std::lock_guard lock(b.mu);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline `nl` is npos and substr takes the whole rest: "a\r\n\nb" stores "a" and
    // "b" and raises the generation once.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (b.lines.size() >= kLogBufferCapacity) b.lines.pop_front();
    b.lines.emplace_back(line);
    added = true;
  }
  if (added) log_buffer_generation.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::string> log_buffer_lines() {
  auto& b = buffer();
  std::lock_guard lock(b.mu);
  return {b.lines.begin(), b.lines.end()};
}

std::shared_ptr<const std::vector<std::string>> log_buffer_text() {
  return std::make_shared<const std::vector<std::string>>(log_buffer_lines());
}

size_t log_buffer_len() {
  auto& b = buffer();
  std::lock_guard lock(b.mu);
  return b.lines.size();
}

void clear_log_buffer() {
  auto& b = buffer();
  {
    std::lock_guard lock(b.mu);
    b.lines.clear();
  }
  log_buffer_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmora_anime
