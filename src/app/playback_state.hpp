#pragma once
// The App's bookkeeping of one playback: the stall supervision's stamps and the next episode's
// preparation. Reset by the episode starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/clock.hpp"

namespace velmora_anime {

// Where the next episode's preparation stands; a ready stream sits in App::prepared_next.
enum class PreparedNext { idle, preparing, ready, failed };

struct PlaybackRun {
  rt::Instant source_started_at{};  // launch of the current source
  rt::Instant last_progress_at{};   // last playback or download progress
  rt::Instant last_healthy_at{};    // last healthy download rate
  double last_moving_position = 0.0;
  double last_buffer_percent = 0.0;
  bool playback_verified = false;  // the "mpv playback verified" line was logged

  PreparedNext prepared = PreparedNext::idle;
  std::optional<uint32_t> prepared_episode;
  std::optional<bool> prepared_warm;  // false: registered, true: warmed
  std::optional<std::string> promoted_stream_key;

  // The per-frame supervision.
  bool was_minimized = false;
  bool paused_by_minimize = false;
  bool just_hibernated = false;
  bool pause_recorded = false;  // progress and presence recorded once for the current pause

  bool end_pump = false;  // the next episode started: the pump stops for this frame
  // The playback generation whose end a player status reported; the built-in player parks only
  // after that, since parking stops the polls that carry the end to the next-episode logic.
  std::optional<uint64_t> end_reported_for;
};

}  // namespace velmora_anime
