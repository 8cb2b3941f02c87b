#pragma once
// Background tasks that start the local stream of a chosen source and hand it to the player, stop
// streams nobody wants any more, and start the torrent session ahead of the first stream.

#include <cstdint>
#include <optional>
#include <string>

#include "records/types.hpp"
#include "tasks/discovery_tasks.hpp"
#include "tasks/play_tasks.hpp"
#include "tasks/stream_choice.hpp"

namespace velmora_anime::tasks {

// Starts a new stream of `source` for `episode` and plays it (play_in_mpv_task). A failed start
// reports "Failed to start local stream server: {}".
rt::Task<void> start_direct_stream_task(MpvFront front, StreamServer streams, TorrentSource source, uint32_t episode,
                                        std::optional<std::string> download_dir, PlaybackRequest request, UiSender ui);

// The next-episode action: the prepared stream `prepared_key` when it is still registered (taken
// out of the lingering table and resumed), else a new stream of `source`; then plays it. A failed
// start reports "Failed to start Episode {} stream: {}".
rt::Task<void> start_episode_stream_task(MpvFront front, StreamServer streams, TorrentSource source, uint32_t episode,
                                         std::optional<std::string> download_dir, std::string prepared_key,
                                         PlaybackRequest request, UiSender ui);

// Releases one stream (a prepared one no longer wanted).
rt::Task<void> torrent_control_task(StreamServer streams, std::string stream_key);

// A status tick found the player gone: every stream stops, unless a player is alive again or a
// newer playback started since the spawn.
rt::Task<void> stop_streams_task(MpvFront front, StreamServer streams, PlaybackTicket ticket);

// Stores the download folder (when given, trimmed) and starts the torrent session early; a failure
// is only logged, the first stream tries again.
rt::Task<void> engine_warmup_task(StreamServer streams, std::optional<std::string> download_dir);

// The key of the stream pre-warmed last for a Details page, if any.
using PrewarmSlot = torrent::engine::MutexSlot<std::optional<std::string>>;

// While a Details page is open: the stream pre-warmed for the page before goes (unless the player
// plays from it); the episode's sources are found, and when this is still the newest page and
// pre-buffering is on, the source to play is started as a prefetch and remembered in `slot`.
rt::Task<void> details_prewarm_task(StreamServer streams, SourceFinder find, PrewarmRequest request,
                                    std::shared_ptr<std::atomic<uint64_t>> latest, std::shared_ptr<PrewarmSlot> slot);

}  // namespace velmora_anime::tasks
