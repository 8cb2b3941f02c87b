#pragma once
// The preparation of a new torrent stream: a Debrid attempt races the torrent addition (a Debrid
// link within its limit always wins), an unneeded torrent is released, the outcome is published on
// the stream's status, and then parts of the file are read ahead so that the player starts and
// seeks quickly (or, for a prefetched next episode, the torrent is made ready and paused).
// Also the readers all of these share, the batch cache-ahead and the playback's readiness wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "torrent/engine/stream_registry.hpp"

namespace velmora_anime::torrent::engine {

// The preparation task start_stream spawns for a torrent stream.
rt::Task<void> prepare_stream(StreamServer handles, PrepareInputs in);

// The Debrid link within the attempt limit; none without a configured service, on a failure
// (INFO "Debrid skipped for '{}': {}") or when the limit passes (INFO "Debrid timed out for '{}'").
rt::Task<std::optional<std::string>> try_debrid_for_stream(StreamServer handles, TorrentSource source,
                                                           std::optional<uint32_t> episode);

// Bytes at the end of the file where the container keeps its seek index: 2 MiB for Matroska,
// 4 MiB for MP4, none otherwise.
std::optional<uint64_t> index_tail_size(std::string_view content_type);

// Reads `bytes` of the file from its start (or its end) through a stream with that read-ahead
// window, discarding them; ends silently on any failure.
rt::Task<void> create_stream_waiting(std::shared_ptr<TorrentFiles> files, uint64_t file, uint64_t bytes,
                                     bool from_end, bool capped_read_ahead);
// Reads from `start` to min(cap, length), each read within `stall`; stops early when the prefetch
// flag (when given) is found cleared, checked every `flag_check`.
rt::Task<void> cache_file_range(std::shared_ptr<TorrentFiles> files, uint64_t file, uint64_t start, uint64_t cap,
                                std::shared_ptr<std::atomic<bool>> prefetch, const StreamLimits& limits);

// Fetches the next episode's file of a batch torrent already playing once the files other streams
// play from it are 90 % there; ends with the stop signal.
rt::Task<void> batch_cache_ahead_task(StreamServer handles, rt::watch::Receiver<bool> stop, std::size_t torrent_id,
                                      std::shared_ptr<libpeerweave::ManagedTorrent> torrent, std::size_t file);

// True when the ready signal is or becomes true within `limit`; false when the limit passes or its
// sender goes while it is false.
rt::Task<bool> stream_watch_wait(rt::watch::Receiver<bool> ready, rt::Duration limit);

}  // namespace velmora_anime::torrent::engine
