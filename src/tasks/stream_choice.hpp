#pragma once
// What picking an episode's stream ahead of its play needs; the App fills these, the stream tasks
// act on them.

#include <cstdint>
#include <optional>
#include <string>

#include "records/config.hpp"
#include "records/types.hpp"

namespace velmora_anime {

// The episode, the user's preferences and the source the history played for it.
struct EpisodeStreamChoice {
  Anime anime;
  uint32_t episode = 0;
  std::string preferred_quality;
  std::string preferred_sub_type;
  std::string language;
  std::optional<std::string> download_dir;
  std::optional<SeriesPrefs> series_prefs;
  std::optional<TorrentSource> history_source;
};

// What the Details page prepares ahead of a click on play.
struct PrewarmRequest : EpisodeStreamChoice {
  // The source and episode playing now: their stream is never the one released.
  std::optional<TorrentSource> playing_source;
  uint32_t playing_episode = 0;
  bool prebuffer_next = false;
  uint64_t generation = 0;  // only the newest prewarm takes effect
};

}  // namespace velmora_anime
