#pragma once
// Log targets of the tracker modules.

#include <rt/log.hpp>

#include <string_view>

namespace libpeerweave::detail {

inline constexpr std::string_view kTrackerTarget = "libpeerweave_tracker_comms::tracker_comms";
inline constexpr std::string_view kUdpTarget = "libpeerweave_tracker_comms::tracker_comms_udp";

}  // namespace libpeerweave::detail
