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
// Writes one event inside the current span (see Span).
void write(Level level, std::string_view target, std::string_view message);

struct SpanData;

// A named scope that the events written inside it show before their target, outermost first, as
// "name{fields}:". A span has a level and a target of its own: one that the filter disables for its
// target is left out of the line, as are spans made before any installation. The empty Span is no
// span. Spans are immutable and shared; what is current follows the code (see rt/span.hpp for tasks).
class Span {
 public:
  enum class Parent { current, root };

  Span() = default;
  // `fields`: pre-formatted "k=v k=v", empty when the span has none.
  Span(Level level, std::string target, std::string name, std::string fields = {},
       Parent parent = Parent::current);

  // A span whose parent is this one (the root when this one is empty).
  [[nodiscard]] Span child(Level level, std::string target, std::string name, std::string fields = {}) const;

  [[nodiscard]] bool empty() const noexcept { return data_ == nullptr; }
  [[nodiscard]] const SpanData* get() const noexcept { return data_.get(); }

  // The span current on this thread (empty when none).
  [[nodiscard]] static Span current();

 private:
  explicit Span(std::shared_ptr<const SpanData> d) : data_(std::move(d)) {}
  std::shared_ptr<const SpanData> data_;
};

// Makes `span` current on this thread until the scope ends, then restores what was current. For
// code that does not suspend; a task keeps its span through its executor (rt/span.hpp).
class SpanScope {
 public:
  explicit SpanScope(Span span) noexcept;
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  Span span_;  // keeps it alive while current
  const SpanData* old_;
};

// The line format: UTC time with microseconds and "Z", the level right-aligned in five columns,
// the enclosing spans as "name{fields}:" and a space after the last one, the target, ": " and the
// message. Example: "2024-05-01T10:00:00.123456Z  INFO peer{addr=x}: a::b: hello".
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
