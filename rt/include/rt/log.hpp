#pragma once
// Process-wide logging by target (the module path, such as "velmora_anime::torrent::engine").
//
// A `Filter` gives each target prefix its least level; the longest matching prefix decides. The
// outputs (spdlog sinks) and the filter are installed once at start-up; before that, and in
// processes that never install, events are dropped. Any thread may log.

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rt::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

class Filter {
 public:
  explicit Filter(Level default_level = Level::info) : default_(default_level) {}

  // Targets that begin with `prefix` pass from `least` upwards.
  Filter& add(std::string prefix, Level least) {
    rows_.emplace_back(std::move(prefix), least);
    return *this;
  }
  [[nodiscard]] Level level_for(std::string_view target) const;
  [[nodiscard]] bool enabled(Level level, std::string_view target) const {
    return level >= level_for(target);
  }

 private:
  Level default_;
  std::vector<std::pair<std::string, Level>> rows_;
};

// Makes `filter` and `sinks` the process-wide outputs, each sink with its own line formatter (a
// colouring sink colours the level text). Replaces an earlier installation; the old state is kept
// alive, so a logging thread never sees it freed.
void install(Filter filter, std::vector<spdlog::sink_ptr> sinks);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The line format: UTC time with microseconds and "Z", the level right-aligned in five columns,
// the target, ": " and the message. Example: "2024-05-01T10:00:00.123456Z  INFO a::b: hello".
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point when, Level level,
                                      std::string_view target, std::string_view message);
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_line_formatter();

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::error, target, f, std::forward<A>(args)...);
}

}  // namespace rt::log
