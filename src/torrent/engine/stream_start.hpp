#pragma once
// Turning a chosen source and an episode into a loopback URL the player opens at once: the stream
// key, the registry lookup that reuses a registered stream, and the registration of a new one with
// its own listener, accept loop and (for a torrent source) preparation task.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/engine/stream_registry.hpp"
#include "records/types.hpp"

namespace velmora_anime::torrent::engine {

// The source's info_hash text as stored, else "stream-" and the FNV-1a 64-bit hash of its magnet
// text in lower-case hexadecimal; with an episode, followed by ":ep" and its number.
std::string stream_key(const TorrentSource& source, std::optional<uint32_t> episode);

// A source whose magnet field is an HTTP(S) address.
bool is_direct_stream_source(const TorrentSource& source);

// The stream's URL, ready for the player at once: the registered stream with the same key (a
// prefetch only gets its copy; anything else also turns a prefetch into a played stream), or a new
// entry on its own 127.0.0.1 listener. A non-blank `download_folder` becomes the stream cache
// folder for the next engine start. The only error is "Failed to bind local stream server".
// Nothing is downloaded inside; the work goes on in the tasks it starts.
rt::Task<rt::Result<LocalStream>> start_stream(StreamServer handles, TorrentSource source,
                                               std::optional<uint32_t> episode,
                                               std::optional<std::string> download_folder, bool prefetch);

// Replaces the stream cache folder for the next engine start with `folder` when it is not blank
// after trimming.
rt::Task<void> set_download_dir(const StreamServer& handles, std::string_view folder);

// The registered stream `key`, copied, or nothing. Unless `prefetch`, it is a played stream from
// now on: no longer a prefetch, and its torrent, when paused, is resumed.
rt::Task<std::optional<LocalStream>> reuse_registered(const StreamServer& handles, const std::string& key,
                                                      bool prefetch);

// The known peers of a torrent ("{hash}.peers" in the metadata folder): at most 200, none when the
// file is missing or unreadable. Blocking.
std::vector<boost::asio::ip::tcp::endpoint> load_cached_peers(std::string_view info_hash);

// The registered entries other than the one whose torrent id slot is `own` (null: every entry). An
// entry is told by its slots, not its key: a stream started twice under one key leaves a stopped
// entry behind whose key names the one that replaced it.
//
// The file ids that those entries play from `torrent_id` (duplicates possible).
rt::Task<std::vector<std::size_t>> other_stream_files(const StreamServer& handles, const TorrentIdSlot* own,
                                                      std::size_t torrent_id);
// Whether one of those entries holds `torrent_id`.
rt::Task<bool> find_stream_torrent(const StreamServer& handles, const TorrentIdSlot* own, std::size_t torrent_id);
// Whether one of those entries streams the torrent of canonical info hash `hash` (40 lower-case
// hexadecimal digits), however its source wrote the hash: its addition may still be in flight.
rt::Task<bool> hash_shared(const StreamServer& handles, const TorrentIdSlot* own, const std::string& hash);

}  // namespace velmora_anime::torrent::engine
