#pragma once
// Putting a source's torrent into the engine session for one episode's file: its metainfo from
// the cheapest place that works (the cached .torrent, the source's .torrent URL, the magnet through
// the peers), only the episode's file selected, the storage ready. Around it, the cache of .torrent
// and known-peers files that makes the next time faster.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libpeerweave/session_stats.hpp"
#include "records/types.hpp"
#include "torrent/provider/playable_file.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::torrent::engine {

// The file to play from the torrent's metadata; "torrent is not resolved" before it has any.
rt::Result<provider::PlayableFile> pick_file_for_source(const libpeerweave::ManagedTorrent& torrent,
                                                        const TorrentSource& source, std::optional<uint32_t> episode);
// The file of `episode` from the torrent's metadata, whichever file a source names;
// "torrent is not resolved" before it has any.
rt::Result<provider::PlayableFile> with_metadata_pick_file(const libpeerweave::ManagedTorrent& torrent, uint32_t episode);
// A file's length from the torrent's metadata; none when unresolved or out of range.
std::optional<uint64_t> torrent_file_length(const libpeerweave::ManagedTorrent& torrent, std::size_t file);

// The torrent of `source` in the session with the episode's file selected and its storage ready.
// The torrent's id goes into `torrent_id` as soon as the session has it, so that a cancelled
// preparation can remove it. `cancel` true after the add: "Stream cancelled".
rt::Task<rt::Result<StreamTorrent>> add_torrent_for_stream(std::optional<uint32_t> episode, StreamServer handles,
                                                           TorrentSource source,
                                                           std::shared_ptr<TorrentIdSlot> torrent_id,
                                                           rt::watch::Receiver<bool> cancel);

// The peers of a torrent's per-peer statistics, most bytes received from first; a key that is no
// address is skipped.
std::vector<boost::asio::ip::tcp::endpoint> peers_by_fetched_bytes(
    const std::map<std::string, libpeerweave::PeerStats>& stats);

// Stores the torrent's metainfo and its live peers (most bytes received first) in the metadata
// folder, in the background; returns at once.
rt::Task<void> save_torrent_cache(std::shared_ptr<libpeerweave::ManagedTorrent> torrent);

// Fills the .torrent cache for a source before it is played; ends silently in every case.
rt::Task<void> prefetch_torrent_file(StreamServer handles, TorrentSource source);

}  // namespace velmora_anime::torrent::engine
