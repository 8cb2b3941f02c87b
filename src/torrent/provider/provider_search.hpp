#pragma once
// One search of every provider for an episode: plan, start every task at once, collect within the
// time window, then keep, fold and rank the rows. Never fails; an empty list means nothing found.

#include <cstdint>
#include <string>

#include "records/types.hpp"
#include "rt/task.hpp"
#include "torrent/provider/collection_window.hpp"
#include "torrent/provider/provider_tasks.hpp"

namespace velmora_anime::torrent::provider {

// What a search runs against: the provider operations and, for tests and tracing, an observer of
// the batches as they arrive.
struct SearchEnv {
  ProviderOpsPtr ops = default_provider_ops();
  BatchObserver on_batch;
};

// `env` has no default: g++ 12 destroys a defaulted class argument of a coroutine called inside a
// co_await expression once more than it built it.
rt::Task<std::vector<TorrentSource>> search_all_providers(std::string preferred_quality, std::string preferred_group,
                                                          std::string preferred_language, Anime anime,
                                                          uint32_t episode, SearchEnv env);

}  // namespace velmora_anime::torrent::provider
