#pragma once
// The process-wide in-memory log: the newest 500 lines, shown by the Settings page.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime {

inline constexpr size_t kLogBufferCapacity = 500;

// Rises by one for every appended event that added a line and for every clear; starts at 1.
// Read without the buffer's lock: it only tells a reader when to copy again.
extern std::atomic<uint64_t> log_buffer_generation;

// Splits `text` at "\n" (dropping a "\r" before it), appends each non-empty line and drops the
// oldest past 500. Raises the generation once when at least one line was added.
void log_buffer_append(std::string_view text);

std::vector<std::string> log_buffer_lines();
std::shared_ptr<const std::vector<std::string>> log_buffer_text();
size_t log_buffer_len();
void clear_log_buffer();

}  // namespace velmora_anime
