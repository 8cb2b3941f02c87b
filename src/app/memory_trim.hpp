#pragma once
// Gives memory back to the system after the built-in player went to sleep: the allocator's free
// pages are returned, and the resident size before and after is logged. Called from background
// tasks only; it takes a few milliseconds on a large heap.

#include <cstdint>
#include <optional>

namespace velmora_anime {

// The resident set of this process in bytes; none when it cannot be read.
std::optional<uint64_t> resident_set_bytes();

// Logs "memory trim (working_set=true): WS {before} MB -> {after} MB" on the UI target; a size that
// cannot be read counts as 0.
void trim_process_memory();

}  // namespace velmora_anime
