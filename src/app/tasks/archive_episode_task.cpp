/*
 * Runs one web search for an episode and hands the accepted rows to the UI as a message, which
 * App::on_subtitle_sources() handles. A missing title, a time-out and a failed search all reach
 * the same send with an empty list, so the waiting fallback can go on.
 */
#include "app/tasks/archive_episode_task.hpp"

#include <chrono>

#include <fmt/format.h>

#include "rt/time.hpp"
#include "torrent/provider/internet_archive.hpp"
#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/release_filter.hpp"

namespace velmora_anime::tasks {

namespace prov = torrent::provider;

rt::Task<void> internet_archive_episode_task(rt::http::Client http, Anime anime, uint32_t episode, std::string language,
                                             uint64_t generation, UiSender ui) {
  std::vector<TorrentSource> kept;
  const auto& title = anime.title.english ? anime.title.english : anime.title.romaji;
  if (title) {
    // An unknown episode count becomes 0 and so does not count as a single-episode title.
    const bool single = anime.episodes.value_or(0) == 1;
    std::vector<uint32_t> wanted(1, episode);
    std::string query = fmt::format("{} Episode {}", *title, episode);
    auto search = prov::search_internet_archive(std::move(http), std::move(query), wanted, episode, single);
    auto found = co_await rt::timeout(std::chrono::seconds(18), std::move(search));
    // Two layers are checked: the outer value is missing after a time-out, the inner one when the
    // search itself failed.
    if (found && *found) {
      const prov::ReleaseFilter filter = prov::build_release_filter(anime, wanted);
      for (auto& row : **found) {
        if (prov::classify_release(filter, row, true)) kept.push_back(std::move(row));
      }
    }
  }
  ui.send(msg::SubtitleSources{std::move(language), std::move(kept), generation});
}

}  // namespace velmora_anime::tasks
