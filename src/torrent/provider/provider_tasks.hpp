#pragma once
// The bodies of the provider tasks of one search: each runs its provider's operation under its time
// limit and hands back exactly one batch (no rows after an error or a time-out). Tasks asked several
// texts run one leaf per text side by side; the alternate-title task widens the search with the
// episode's other numberings and the show's other titles.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/types.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/provider/anizip_records.hpp"
#include "torrent/provider/nyaa_query.hpp"

namespace velmora_anime::torrent::provider {

using SourceRows = std::vector<TorrentSource>;
using RowsResult = rt::Result<SourceRows>;

// Provider families as the collection window tells them apart.
enum ProviderKind : uint8_t {
  kKindSeaDex = 0,
  kKindAddon = 1,     // Torrentio, TorrentsDB
  kKindAltTitle = 2,  // the alternate-title fan-out
  kKindOther = 3,
};

struct ProviderBatch {
  uint8_t kind = kKindOther;
  SourceRows rows;
};

// The provider operations the tasks call, one per service. An empty entry is a provider that is not
// available: its task hands back no rows at once.
struct ProviderOps {
  std::function<rt::Task<RowsResult>(uint32_t id, uint32_t episode)> seadex, torrentio, torrentsdb;
  std::function<rt::Task<RowsResult>(std::string text)> knaben, torrents_csv, apibay, animetosho;
  std::function<rt::Task<RowsResult>(std::string text, uint32_t episode)> subsplease;
  std::function<rt::Task<RowsResult>(uint32_t anidb_id)> animetosho_aid;
  std::function<rt::Task<RowsResult>(std::string title, std::vector<uint32_t> candidate_episodes,
                                     uint32_t episode, bool single_episode)>
      internet_archive;
  std::function<rt::Task<SourceRows>(std::vector<std::string> titles, uint32_t episode)> anilibria;
  std::function<rt::Task<RowsResult>(NyaaQuery query)> nyaa;
  std::function<rt::Task<rt::Result<std::optional<AniZipMappings>>>(uint32_t id)> anizip_mappings;
};
using ProviderOpsPtr = std::shared_ptr<const ProviderOps>;

// The real services, through the process-wide clients.
ProviderOpsPtr default_provider_ops();

// What the alternate-title task starts from.
struct AltTitleInput {
  std::string base_title;       // primary title without season markers; may be empty
  std::string primary_title;
  std::vector<uint32_t> title_seasons;
  std::optional<std::string> short_alias;
  std::optional<std::string> second_title;
  uint32_t anilist_id = 0;
  uint32_t episode = 0;
};

rt::Task<ProviderBatch> provider_task_seadex(ProviderOpsPtr ops, uint32_t id, uint32_t episode);
rt::Task<ProviderBatch> provider_task_torrentio(ProviderOpsPtr ops, uint32_t id, uint32_t episode);
rt::Task<ProviderBatch> provider_task_torrentsdb(ProviderOpsPtr ops, uint32_t id, uint32_t episode);
rt::Task<ProviderBatch> provider_task_knaben(ProviderOpsPtr ops, std::vector<std::string> texts);
rt::Task<ProviderBatch> provider_task_torrents_csv(ProviderOpsPtr ops, std::vector<std::string> texts);
rt::Task<ProviderBatch> provider_task_apibay(ProviderOpsPtr ops, std::vector<std::string> texts);
rt::Task<ProviderBatch> provider_task_subsplease(ProviderOpsPtr ops, std::vector<std::string> texts, uint32_t episode);
rt::Task<ProviderBatch> provider_task_animetosho(ProviderOpsPtr ops, std::string text, uint32_t id);
rt::Task<ProviderBatch> provider_task_internet_archive(ProviderOpsPtr ops, std::string title,
                                                       std::vector<uint32_t> candidates, uint32_t episode,
                                                       bool single_episode);
rt::Task<ProviderBatch> provider_task_anilibria(ProviderOpsPtr ops, std::vector<std::string> titles, uint32_t episode);
rt::Task<ProviderBatch> provider_task_nyaa(ProviderOpsPtr ops, NyaaQuery query);
rt::Task<ProviderBatch> provider_task_alt_title(ProviderOpsPtr ops, AltTitleInput input);

// One Nyaa search bounded to 3.5 s, as bare rows (also the fallback pass of the ranking).
rt::Task<SourceRows> provider_leaf_nyaa(ProviderOpsPtr ops, NyaaQuery query);

// The alternate-title plan alone: Nyaa requests and plain texts for Knaben and torrents-csv, from
// the AniZip candidates and the (season, episode) pair. Neither list is deduplicated.
struct AltTitlePlan {
  std::vector<NyaaQuery> nyaa;
  std::vector<std::string> texts;
};
AltTitlePlan alt_title_plan(const AltTitleInput& input, const std::vector<uint32_t>& candidates,
                            uint32_t season, uint32_t season_episode);

}  // namespace velmora_anime::torrent::provider
