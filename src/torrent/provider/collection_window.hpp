#pragma once
// Collecting the provider batches of one search until its time window closes: 3.5 s, 4.5 s while
// the id-based providers are out and no good row in the preferred language has come, shorter once
// good rows are in. Tasks still running at the end are cancelled.

#include <cstdint>
#include <functional>
#include <string>

#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "torrent/provider/provider_tasks.hpp"
#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/task_set.hpp"

namespace velmora_anime::torrent::provider {

// Called for every batch as it is taken, with the time since the window opened.
using BatchObserver = std::function<void(const ProviderBatch&, rt::Duration elapsed)>;

// Every row of every batch taken, in arrival order. `filter` learns the absolute episode numbers
// and seasons that AniZip-fetching tasks (kinds 1 and 2) leave in the caches. `start` is when the
// window opened, on the calling task's clock. No default for `observer`, as for search_all_providers.
rt::Task<SourceRows> collect_provider_batches(TaskSet<ProviderBatch>& tasks, ReleaseFilter& filter,
                                              uint32_t anilist_id, uint32_t episode,
                                              std::string preferred_language, rt::Instant start,
                                              BatchObserver observer);

}  // namespace velmora_anime::torrent::provider
