#pragma once
// The place in the code a player command was called from, written into the player's log lines.

namespace velmora_anime::vplayer {

// Where a command came from, for the log. Built on the compiler's builtins rather than
// std::source_location, which clang 14 cannot build with this standard library.
struct Caller {
  const char* file = "";
  unsigned line_number = 0;
  static constexpr Caller current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return {file, line};
  }
  constexpr const char* file_name() const { return file; }
  constexpr unsigned line() const { return line_number; }
};

}  // namespace velmora_anime::vplayer
