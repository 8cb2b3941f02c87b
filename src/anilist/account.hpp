#pragma once
// Operations on the user's own AniList account, with the user's personal token: who owns the
// token, the progress write of one show, and the sync of the watching and planning lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "anilist/client_fwd.hpp"
#include "anilist/reporter.hpp"
#include "records/types.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::anilist {

struct Viewer {
  uint32_t id = 0;
  std::string name;
};

// The owner of the token. Errors: those of the authenticated path ("AniList token is empty"
// without a request) and of the reply parse.
rt::Task<rt::Result<Viewer>> verify_anilist_token(AniListClient client, std::string token);

// "COMPLETED" once the progress reaches a known, non-zero episode count, else "CURRENT".
std::string_view progress_status(uint32_t progress, std::optional<uint32_t> episode_count);

// Writes progress and that status for one show. Any other status the user had set is replaced;
// the caller decides whether to write at all and whether to retry.
rt::Task<rt::Status> save_media_list_progress(AniListClient client, std::string token, uint32_t media_id,
                                              uint32_t progress, std::optional<uint32_t> episode_count);

// One row of the user's lists.
struct SyncedListEntry {
  Anime anime;
  std::string status;     // as AniList sent it; "PLANNING" when it sent none
  uint32_t progress = 0;  // episodes watched

  bool operator==(const SyncedListEntry&) const = default;
};

struct SyncedList {
  std::string user_name;
  std::vector<SyncedListEntry> entries;  // every list's entries in reply order, nothing merged
};

// The viewer check, then the lists; stops at the first failure.
rt::Task<rt::Result<SyncedList>> fetch_synced_list(AniListClient client, std::string token);

// The list sync message: the lists, or the error's message.
struct ListSynced {
  std::variant<SyncedList, std::string> result;
};

// The task body of the Settings page's sync button: reports once.
rt::Task<void> watchlist_sync_task(AniListClient client, std::string token, Reporter<ListSynced> reporter);

}  // namespace velmora_anime::anilist
