#pragma once
// Log targets of the tracker modules and lines written inside a monitor's span.

#include <rt/log.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace libpeerweave::detail {

inline constexpr std::string_view kTrackerTarget = "libpeerweave_tracker_comms::tracker_comms";
inline constexpr std::string_view kUdpTarget = "libpeerweave_tracker_comms::tracker_comms_udp";

// `span` is the monitor's prefix (tracker_span) or empty outside any monitor.
template <class... A>
void span_log(rt::log::Level level, std::string_view target, std::string_view span, fmt::format_string<A...> f,
              A&&... args) {
  if (!rt::log::enabled(level, target)) return;
  std::string line;
  if (!span.empty()) {
    line.append(span);
    line += ": ";
  }
  fmt::format_to(std::back_inserter(line), f, std::forward<A>(args)...);
  rt::log::write(level, target, line);
}

}  // namespace libpeerweave::detail
