/*
 * Runs authenticated AniList requests that identify the token's owner, write one show's progress
 * and load the user's lists. Each request goes through anilist_graphql_post_authed, and a failed
 * reply is passed on as the error result. The list sync first asks for the viewer, because the
 * list query needs that user id, then flattens the returned lists. The task wrapper turns either
 * outcome into a ListSynced message.
 */
#include "anilist/account.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "anilist/client.hpp"
#include "anilist/media_convert.hpp"
#include "anilist/queries.hpp"

namespace velmora_anime::anilist {

rt::Task<rt::Result<Viewer>> verify_anilist_token(AniListClient client, std::string token) {
  auto reply = co_await anilist_graphql_post_authed<ViewerResp>(std::move(client), std::move(token),
                                                                kViewerQuery, Variables::object());
  if (!reply) co_return std::move(reply).error();
  co_return Viewer{reply->Viewer.id, std::move(reply->Viewer.name)};
}

std::string_view progress_status(uint32_t progress, std::optional<uint32_t> episode_count) {
  // 12 or 13 of 12 is COMPLETED and 11 of 12 is CURRENT. A count of 0 is treated like an unknown
  // one; otherwise a show would be completed at progress 0.
  if (episode_count && *episode_count >= 1 && progress >= *episode_count) return "COMPLETED";
  return "CURRENT";
}

rt::Task<rt::Status> save_media_list_progress(AniListClient client, std::string token, uint32_t media_id,
                                              uint32_t progress, std::optional<uint32_t> episode_count) {
  Variables vars = Variables::object();
  vars["mediaId"] = media_id;
  vars["progress"] = progress;
  vars["status"] = std::string(progress_status(progress, episode_count));
  auto reply = co_await anilist_graphql_post_authed<AnyJson>(std::move(client), std::move(token),
                                                             kProgressMutation, vars);
  // Only success or failure matters here; the returned body is ignored.
  if (!reply) co_return std::move(reply).error();
  co_return rt::Status{};
}

rt::Task<rt::Result<SyncedList>> fetch_synced_list(AniListClient client, std::string token) {
  // Client and token are copied for this call because the list request below needs them again.
  auto viewer = co_await verify_anilist_token(client, token);
  if (!viewer) co_return std::move(viewer).error();
  Variables vars = Variables::object();
  vars["userId"] = viewer->id;
  auto reply = co_await anilist_graphql_post_authed<list_collection::Resp>(
      std::move(client), std::move(token), kListCollectionQuery, vars);
  if (!reply) co_return std::move(reply).error();
  SyncedList out{std::move(viewer->name), {}};
  // A reply without a collection counts as success with the user's name and no entries.
  if (!reply->MediaListCollection) co_return out;
  for (auto& list : reply->MediaListCollection->lists) {
    for (auto& entry : list.entries) {
      // Only media is moved from; status and progress are separate fields, so they can still be
      // read in the same expression.
      out.entries.push_back(SyncedListEntry{anime_from_media_dto(std::move(entry.media)),
                                            entry.status.value_or("PLANNING"), entry.progress.value_or(0)});
    }
  }
  co_return out;
}

rt::Task<void> watchlist_sync_task(AniListClient client, std::string token, Reporter<ListSynced> reporter) {
  auto synced = co_await fetch_synced_list(std::move(client), std::move(token));
  // Error results are reported as text, but an exception from the fetch passes through without a
  // report.
  if (!synced) {
    reporter.report(ListSynced{synced.error().message});
    co_return;
  }
  reporter.report(ListSynced{std::move(*synced)});
}

}  // namespace velmora_anime::anilist
