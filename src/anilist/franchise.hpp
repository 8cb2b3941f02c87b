#pragma once
// The franchise of a show in watch order, walked outward through AniList's relation graph in
// batches of ids, and the user's list entry of one show.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anilist/client_fwd.hpp"
#include "anilist/records.hpp"
#include "anilist/reporter.hpp"
#include "records/types.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::anilist {

struct FranchiseEntry {
  Anime anime;
  std::string relation;  // "SEASON" for a main entry; for an extra the relation type it was found by
  uint32_t via_id = 0;   // for an extra, the show whose relations listed it; 0 for a main entry
  int32_t start_key = 0;

  bool operator==(const FranchiseEntry&) const = default;
};

// The franchise message: both lists sorted by start key, then id.
struct FranchiseOrder {
  std::vector<FranchiseEntry> main;
  std::vector<FranchiseEntry> extra;

  bool operator==(const FranchiseOrder&) const = default;
};

// year * 10000 + month * 100 + day, a missing month counting as December and a missing day as the
// 28th; no year sorts last (INT32_MAX).
int32_t franchise_start_key(const std::optional<FuzzyDateDto>& date);

// Limits of one walk: requests, main entries held before another request is sent, extras kept.
inline constexpr int kFranchiseMaxBatches = 10;
inline constexpr size_t kFranchiseMainStop = 39;
inline constexpr size_t kFranchiseMaxExtras = 40;

// Walks the graph from `root_id`: sequels, prequels and the root's own parent are main entries
// (once a later batch fetches them); side stories, spin-offs and the like met on the way are
// extras. The first failed request fails the whole walk.
rt::Task<rt::Result<FranchiseOrder>> fetch_franchise(AniListClient client, uint32_t root_id);

// The task body: reports the franchise once, or writes "franchise {id}: {error chain}" to the
// standard error stream and reports nothing.
rt::Task<void> anilist_franchise_task(AniListClient client, uint32_t root_id, Reporter<FranchiseOrder> reporter);

// The user's entry of one show.
struct FetchedListEntry {
  std::string status;     // "PLANNING" when AniList sent none
  float score = 0.0f;     // ten-point decimal scale; 0 when none
  uint32_t progress = 0;  // episodes watched

  bool operator==(const FetchedListEntry&) const = default;
};

// The list-entry message: no entry when the show is not on the user's list.
struct ListEntryLoaded {
  uint32_t anime_id = 0;
  std::optional<FetchedListEntry> entry;
};

// Errors: those of the authenticated path and of the reply parse.
rt::Task<rt::Result<std::optional<FetchedListEntry>>> fetch_list_entry(AniListClient client, std::string token,
                                                                       uint32_t anime_id);

// The task body: reports once on success; every failure is silent.
rt::Task<void> anilist_list_entry_task(AniListClient client, std::string token, uint32_t anime_id,
                                       Reporter<ListEntryLoaded> reporter);

}  // namespace velmora_anime::anilist
