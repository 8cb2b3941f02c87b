#pragma once
// Turning a torrent source into a direct link from the user's Debrid service: the torrent is handed
// over as a magnet, the service must already hold (or quickly finish) it, the episode's file is
// chosen among the service's files and a link to it is asked for.
//
// The requests go one after another; nothing is retried and nothing is logged. The settings are
// read once at the start. Cancelling the task stops it at its current request (no removal is sent
// then). Error texts never hold the API key.

#include <cstdint>
#include <optional>
#include <string>

#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/debrid/debrid_api.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::debrid {

// The direct link ("http://" or "https://"), or why there is none.
rt::Task<rt::Result<std::string>> resolve_via_debrid(const DebridApi& api, TorrentSource source,
                                                     std::optional<uint32_t> episode);
rt::Task<rt::Result<std::string>> resolve_via_debrid(TorrentSource source, std::optional<uint32_t> episode);

// The TorBox upload of `magnet`: the torrent id of the reply, when it names one.
rt::Task<rt::Result<std::optional<uint64_t>>> torbox_create_torrent(const DebridApi& api, std::string api_key,
                                                                    std::string magnet, bool add_only_if_cached);

}  // namespace velmora_anime::torrent::debrid
