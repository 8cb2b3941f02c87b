#pragma once
// The App's bookkeeping of one playback: the stall supervision's stamps, the sources tried, the
// subtitle fallback's flags and the next episode's preparation. Reset by the episode starts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "rt/clock.hpp"

namespace velmora_anime {

// Where the next episode's preparation stands; a ready stream sits in App::prepared_next.
enum class PreparedNext { idle, preparing, ready, failed };

// A position as "MM:SS", whole seconds, negative as 0; minutes are not folded into hours.
std::string resume_time_text(double seconds);

struct PlaybackRun {
  rt::Instant source_started_at{};  // launch of the current source
  rt::Instant last_progress_at{};   // last playback or download progress
  rt::Instant last_healthy_at{};    // last healthy download rate
  double last_moving_position = 0.0;
  double last_buffer_percent = 0.0;
  bool playback_verified = false;  // the "mpv playback verified" line was logged

  std::set<size_t> tried_sources;
  std::set<std::string> tried_titles;
  uint8_t sub_switch_count = 0;
  bool sub_web_search_started = false;
  bool sub_fallback_done = false;
  bool sub_recheck_pending = false;
  bool source_picked_by_user = false;

  PreparedNext prepared = PreparedNext::idle;
  std::optional<uint32_t> prepared_episode;
  std::optional<bool> prepared_warm;  // false: registered, true: warmed
  std::optional<std::string> promoted_stream_key;

  // The per-frame supervision.
  bool was_minimized = false;
  bool paused_by_minimize = false;
  bool just_hibernated = false;
  // Bumped at every hibernation and wake; a parking task that sees it move gives up.
  std::shared_ptr<std::atomic<uint64_t>> hibernate_generation = std::make_shared<std::atomic<uint64_t>>(0);

  bool end_pump = false;  // the next episode started: the pump stops for this frame
};

}  // namespace velmora_anime
