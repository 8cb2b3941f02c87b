#pragma once
// The Internet Archive's copies of one episode, searched when the playing release lacks the
// wanted subtitles.

#include <cstdint>
#include <string>

#include "app/ui_message.hpp"
#include "records/types.hpp"
#include "rt/http_client.hpp"
#include "rt/task.hpp"

namespace velmora_anime::tasks {

// Searches "{title} Episode {n}" (English title, else romaji; no title: nothing found) within
// 18 s, keeps the rows the release filter accepts for the episode, and reports SubtitleSources
// with `language` and `generation` (an empty list on time-out or error).
rt::Task<void> internet_archive_episode_task(rt::http::Client http, Anime anime, uint32_t episode, std::string language,
                                             uint64_t generation, UiSender ui);

}  // namespace velmora_anime::tasks
