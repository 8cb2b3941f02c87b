#pragma once
// What happens to a stream's torrent when the stream ends: it lingers paused for a minute so that
// a reopen finds it at once, or it stays active with a smaller selection while other streams still
// play its files. Also stopping every stream, pausing every torrent while playback pauses, and
// putting present torrents (a lingering one, the live batch of another stream) to use for a new
// stream.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/task.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::torrent::engine {

// Pauses the torrent and makes it the one lingering torrent (a previous one is deleted), or
// deletes it when it cannot linger. Its expiry deletes it after the linger time unless reclaimed.
rt::Task<void> linger_torrent(StreamServer handles, std::size_t torrent_id,
                              std::shared_ptr<libpeerweave::ManagedTorrent> torrent);
rt::Task<void> linger_expiry_task(StreamServer handles, std::string info_hash, uint64_t generation);

// Removes one stream, stops its server and lets its torrent linger, unless another stream still
// uses that torrent (whose selection then shrinks to what the others play). False: no such key.
rt::Task<bool> release_stream(StreamServer handles, std::string key);
// Removes and stops every stream; their torrents linger (only the last stays) or, without linger,
// every torrent of the session is deleted.
rt::Task<void> stop_all_streams(StreamServer handles, bool linger);
// Pauses every torrent of the session and remembers which; ends every lingering torrent.
rt::Task<void> pause_all_session_torrents(StreamServer handles);
// Resumes what the last pause-all paused.
rt::Task<void> resume_paused_torrents(StreamServer handles);

// start_stream's reuse of a present torrent for a new entry: the live torrent of another stream of
// the same release, or the lingering torrent of the source, with the episode's file selected.
rt::Task<std::optional<StreamTorrent>> reuse_present_torrent(StreamServer handles, TorrentSource source,
                                                             std::optional<uint32_t> episode, NewEntrySlots slots);
// A registered stream asked for again: its paused torrent is resumed.
rt::Task<void> resume_reused(StreamServer handles, std::shared_ptr<TorrentSlot> torrent);

}  // namespace velmora_anime::torrent::engine
