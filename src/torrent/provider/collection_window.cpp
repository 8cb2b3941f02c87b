/*
 * Takes finished provider tasks one by one, each wait bounded by a limit worked out anew from what
 * has arrived. Rows are kept twice: all of them for the caller, and those passing the filter only
 * to judge whether enough has come. However the loop ends, the remaining tasks are aborted and the
 * rows gathered so far are returned.
 */
#include "torrent/provider/collection_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "rt/time.hpp"
#include "torrent/provider/anizip.hpp"
#include "torrent/provider/disc_debug.hpp"
#include "torrent/provider/language_labels.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kWindow = 3500ms;
constexpr rt::Duration kIdProviderWindow = 4500ms;  // while SeaDex or an add-on is out
constexpr rt::Duration kWithoutSeaDex = 1950ms;
constexpr rt::Duration kEarlyClose = 1200ms;
constexpr rt::Duration kLeastAfterDecision = 450ms;
constexpr rt::Duration kSeaDexPatience = 1500ms;

// Replaces the episode numbers but adds to the seasons. Both lookups read the caches only, so this
// sends no request.
rt::Task<void> refresh_filter(ReleaseFilter& filter, uint32_t id, uint32_t episode) {
  filter.episodes = co_await anizip_episode_candidates(id, episode);
  const auto season = co_await anizip_season_episode(id, episode);
  add_found_season(filter, season.first);
}

}  // namespace

rt::Task<SourceRows> collect_provider_batches(TaskSet<ProviderBatch>& tasks, ReleaseFilter& filter,
                                              uint32_t anilist_id, uint32_t episode,
                                              std::string preferred_language, rt::Instant start,
                                              BatchObserver observer) {
  SourceRows all, accepted;
  size_t finished = 0;
  int outstanding_id_providers = 3;  // SeaDex, Torrentio, TorrentsDB
  bool seadex_arrived = false;
  bool language_ready = false;
  std::optional<rt::Instant> early_deadline;

  while (!tasks.empty()) {
    const rt::Instant now = co_await rt::now();
    const rt::Duration elapsed = now - start;
    // Chosen anew each round: at 3.6 s the longer window leaves 0.9 s, but if good rows arrive
    // then, the next round sees 3.5 s and stops.
    const rt::Duration window =
        outstanding_id_providers > 0 && !language_ready ? kIdProviderWindow : kWindow;
    if (elapsed >= window) break;
    const rt::Duration remaining = window - elapsed;
    rt::Duration bound = remaining;
    if (early_deadline) {
      bound = std::min(remaining, std::max(rt::Duration::zero(), *early_deadline - now));
    } else if (!seadex_arrived && finished >= 2 && language_ready) {
      // With good rows from two finished tasks at 1.2 s and no SeaDex, the wait is 0.75 s, up to
      // the 1.95 s mark.
      bound = std::min(remaining, std::max(rt::Duration::zero(), kWithoutSeaDex - elapsed));
    }
    if (bound <= rt::Duration::zero()) break;

    auto next = co_await tasks.join_next(now + bound);
    if (next.timed_out || next.none_left) break;
    // Counts tasks that ended without a value too.
    ++finished;
    if (!next.value) continue;
    ProviderBatch& batch = *next.value;

    const rt::Instant arrived = co_await rt::now();
    const auto since_start = arrived - start;
    if (disc_debug_enabled()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
      disc_debug_line(fmt::format("ARRIVE {} n={} t={}ms", batch.kind, batch.rows.size(), ms));
    }
    if (observer) observer(batch, since_start);
    if (batch.kind == kKindSeaDex) {
      seadex_arrived = true;
      outstanding_id_providers = std::max(0, outstanding_id_providers - 1);
    } else if (batch.kind == kKindAddon) {
      outstanding_id_providers = std::max(0, outstanding_id_providers - 1);
      // Comes before the rows are classified, so this batch is already judged by the new numbers;
      // rows of earlier batches are not judged again.
      co_await refresh_filter(filter, anilist_id, episode);
    } else if (batch.kind == kKindAltTitle) {
      co_await refresh_filter(filter, anilist_id, episode);
    }

    const size_t before = accepted.size();
    for (const auto& row : batch.rows)
      if (classify_release(filter, row, true)) accepted.push_back(row);
    // Once true it stays true, and it is worked out again only when the accepted rows have grown.
    if (!language_ready && accepted.size() > before)
      language_ready = enough_good_sources(accepted, episode, preferred_language);
    for (auto& row : batch.rows) all.push_back(std::move(row));

    if (!early_deadline && finished >= 4 && language_ready) {
      const rt::Instant after_merge = co_await rt::now();
      const rt::Duration elapsed_now = after_merge - start;
      if (seadex_arrived || elapsed_now >= kSeaDexPatience) {
        // Set once, so later batches cannot postpone it. Decided at 0.6 s it falls at 1.2 s; at
        // 1.0 s the 450 ms minimum puts it at 1.45 s. Decided at 1.6 s without SeaDex it falls at
        // 2.05 s, replacing the 1.95 s mark.
        early_deadline = after_merge + std::max(kEarlyClose - elapsed_now, kLeastAfterDecision);
      }
    }
  }
  tasks.abort_all();
  co_return all;
}

}  // namespace velmora_anime::torrent::provider
