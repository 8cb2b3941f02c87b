/*
 * Brings a torrent into the session for streaming, trying the cached metainfo, then the source's
 * .torrent link, then the magnet. A cache or link attempt that fails leaves the reply empty and
 * the next one runs, while most magnet failures end the call. Once a reply exists, the torrent's
 * id is published, it is taken off the lingering table, its storage is awaited and its file
 * selection is settled. The remaining functions store metainfo and peers on disk, which is what
 * makes the cached attempt possible next time.
 */
#include "torrent/engine/torrent_add.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/session_ops.hpp"
#include "libpeerweave/torrent_metadata.hpp"
#include "records/blocking_jobs.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "torrent/engine/engine_files.hpp"
#include "torrent/engine/engine_session.hpp"
#include "torrent/engine/local_request.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_server.hpp"
#include "torrent/engine/torrent_file_list.hpp"
#include "torrent/provider/source_merge.hpp"
#include "torrent/provider/torrent_download.hpp"

namespace velmora_anime::torrent::engine {

namespace lpw = libpeerweave;
using tcp = boost::asio::ip::tcp;

namespace {

// Empty when the metadata is not there yet or the index is past the last file.
std::string file_name(const lpw::ManagedTorrent& torrent, std::size_t file) {
  const auto meta = torrent.metadata();
  if (!meta || file >= meta->files.size()) return {};
  return meta->files[file].relative_path;
}

// The info hash of metainfo bytes in lower-case hexadecimal; none when they do not parse.
std::optional<std::string> metainfo_hash(std::string_view bytes) {
  auto parsed = lpw::parse_torrent_file(lpw::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!parsed) return std::nullopt;
  return parsed->info_hash.to_hex();
}

// Holds three outcomes: no `reply` means the time limit passed, a `reply` with an error means the
// session refused, and otherwise it carries the response. Callers must test the outer optional
// before the inner result.
struct AddAttempt {
  // Set when the add answered; the outer result is the time limit.
  std::optional<lpw::EvResult<lpw::AddTorrentResponse>> reply;
};

// The arguments are taken by value so that they live in the coroutine frame for as long as the add
// runs.
rt::Task<AddAttempt> add_within(lpw::SessionHandle session, lpw::AddTorrentInput input, lpw::AddTorrentOptions options,
                                rt::Duration limit) {
  auto adding = lpw::session_add_torrent(std::move(session), std::move(input), std::move(options));
  auto r = co_await rt::timeout(limit, std::move(adding));
  if (!r) co_return AddAttempt{};
  co_return AddAttempt{std::move(*r)};
}

// Shared by the adds that are meant to stream. The listing step builds its own options instead,
// since it just reads the file list.
lpw::AddTorrentOptions stream_add_options(std::optional<std::vector<std::size_t>> only_files,
                                          std::optional<std::vector<lpw::SocketAddr>> peers,
                                          std::optional<std::vector<std::string>> trackers) {
  lpw::AddTorrentOptions o;
  o.only_files = std::move(only_files);
  o.initial_peers = std::move(peers);
  o.trackers = std::move(trackers);
  o.confine_to_stream_windows = true;
  o.allow_overwrite = true;
  return o;
}

// No file gives no list at all rather than an empty one, which keeps "no choice made" apart from
// "choose nothing". File 3 gives {3}.
std::optional<std::vector<std::size_t>> one_file(std::optional<uint64_t> file) {
  if (!file) return std::nullopt;
  return std::vector<std::size_t>{static_cast<std::size_t>(*file)};
}


// The stores of save_torrent_cache, on the blocking pool.
rt::Task<void> store_cache_files(std::string hash, std::optional<std::string> bytes, std::vector<tcp::endpoint> peers) {
  // Exceptions end here because the task runs detached and its starter could not catch them; a
  // failed store just means nothing new in the cache. Without peers the second store is skipped,
  // so an empty list does not reach the peers file.
  try {
    auto job = [hash, bytes = std::move(bytes), peers = std::move(peers)]() mutable {
      if (bytes) cached_torrent_store(hash, std::move(*bytes));
      if (!peers.empty()) store_metadata_and_peers_job(meta_dir(), hash, std::nullopt, std::move(peers));
    };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

// Completes when the store is done or has failed, without telling which. add_torrent_for_stream
// runs it detached, while prefetch_torrent_file waits for it.
rt::Task<void> store_metainfo_later(std::string hash, std::string bytes) {
  try {
    auto job = [hash, bytes = std::move(bytes)]() mutable { cached_torrent_store(hash, std::move(bytes)); };
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Needs resolved metadata. The source's file index is passed as a hint next to the episode.
rt::Result<provider::PlayableFile> pick_file_for_source(const lpw::ManagedTorrent& torrent, const TorrentSource& source,
                                                        std::optional<uint32_t> episode) {
  const auto meta = torrent.metadata();
  if (!meta) return rt::Error("torrent is not resolved");
  return provider::pick_playable_file(torrent_file_entries(meta->info), source.file_idx, episode);
}

// Passes no index hint, so the choice rests on the episode and the file list.
rt::Result<provider::PlayableFile> with_metadata_pick_file(const lpw::ManagedTorrent& torrent, uint32_t episode) {
  const auto meta = torrent.metadata();
  if (!meta) return rt::Error("torrent is not resolved");
  return provider::pick_playable_file(torrent_file_entries(meta->info), std::nullopt, episode);
}

// An empty result means the length is unknown, which stays distinct from a file of length 0.
std::optional<uint64_t> torrent_file_length(const lpw::ManagedTorrent& torrent, std::size_t file) {
  const auto meta = torrent.metadata();
  if (!meta || file >= meta->files.size()) return std::nullopt;
  return meta->files[file].length;
}

// An error after the add leaves the torrent in the session; its id is in `torrent_id` by then, so
// the caller can still find it. `cancel` is first looked at after the add, so it does not cut an
// attempt short.
rt::Task<rt::Result<StreamTorrent>> add_torrent_for_stream(std::optional<uint32_t> episode, StreamServer handles,
                                                           TorrentSource source,
                                                           std::shared_ptr<TorrentIdSlot> torrent_id,
                                                           rt::watch::Receiver<bool> cancel) {
  auto started = co_await init_torrent_session(handles);
  if (!started) co_return std::move(started).error();
  lpw::SessionHandle session = *started;
  const StreamLimits& limits = *handles.limits;

  std::optional<std::vector<std::string>> trackers;
  if (auto tr = provider::magnet_trackers(source.magnet); !tr.empty()) trackers = std::move(tr);

  const std::optional<std::string> hash = debrid::info_hash_hex(source);
  CachedTorrent cached;
  // The cache is keyed by info hash, so a source without one skips it. A lookup that throws counts
  // as an empty cache.
  if (hash) {
    try {
      // Named: g++ 12 miscompiles a lambda temporary handed to a coroutine inside co_await.
      auto job = [h = *hash] { return cached_torrent_lookup_job(h); };
      cached = co_await rt::spawn_blocking(std::move(job));
    } catch (const std::exception&) {
      cached = {};
    }
  }
  const std::size_t cached_peer_count = cached.peers.size();
  std::optional<std::vector<lpw::SocketAddr>> peers;
  if (!cached.peers.empty()) peers = cached.peers;
  const rt::Instant began = co_await rt::now();
  std::string label = "magnet";
  // Records the file selection of the latest attempt, so it matches the add that finally succeeds.
  // It is compared with the chosen file at the end to see whether the selection still needs
  // changing.
  std::optional<std::vector<std::size_t>> selection_at_add;
  std::optional<lpw::AddTorrentResponse> reply;
  bool from_cache = false;

  // A cached .torrent whose episode file can be chosen.
  if (cached.metainfo) {
    // When no file can be chosen from the cached bytes, this attempt is skipped altogether and the
    // next sources are tried.
    if (auto pick = preselect_file_from_bytes(*cached.metainfo, source.file_idx, episode)) {
      selection_at_add = one_file(pick);
      auto a = co_await add_within(session, lpw::torrent_bytes_input(*cached.metainfo),
                                   stream_add_options(selection_at_add, peers, trackers), limits.torrent_cached_add);
      if (!a.reply) {
        rt::log::warn(kLogTarget, "Timed out adding cached .torrent, refetching");
      } else if (!*a.reply) {
        rt::log::warn(kLogTarget, "Adding cached .torrent failed, refetching: {}", a.reply->error().one_line());
      } else {
        reply = std::move(**a.reply);
        label = "cache";
        // Keeps the same bytes from being written back to the cache they came from.
        from_cache = true;
      }
    }
  }

  // The source's own .torrent link.
  if (!reply && source.torrent_url) {
    const std::string& url = *source.torrent_url;
    auto downloaded = co_await provider::download_torrent_with_timeout(url);
    if (!downloaded) {
      rt::log::debug(kLogTarget, "Fetching .torrent failed ({}), falling back to magnet: {}", url,
                     downloaded.error().chain());
    } else {
      std::string bytes(downloaded->begin(), downloaded->end());
      const auto got = metainfo_hash(bytes);
      // When the source's hash is known, the downloaded file must have the same one, in any letter
      // case; bytes that do not parse count as a mismatch. Otherwise another torrent would be
      // streamed in place of the chosen one.
      if (hash && (!got || !rt::text::ascii_iequals(*got, *hash))) {
        rt::log::warn(kLogTarget, "Downloaded .torrent info-hash mismatch for ({}), falling back to magnet", url);
      } else {
        // Unlike the cached attempt, this one goes on when no file can be preselected: the add
        // then carries no selection, and the file is picked from the metadata later. This must
        // come before `bytes` is moved into the add.
        selection_at_add = one_file(preselect_file_from_bytes(bytes, source.file_idx, episode));
        auto a = co_await add_within(session, lpw::torrent_bytes_input(std::move(bytes)),
                                     stream_add_options(selection_at_add, peers, trackers), limits.torrent_url_add);
        if (!a.reply) {
          rt::log::warn(kLogTarget, "Timed out adding .torrent bytes ({}), falling back to magnet", url);
        } else if (!*a.reply) {
          rt::log::warn(kLogTarget, "Adding .torrent bytes failed ({}), falling back to magnet: {}", url,
                        a.reply->error().one_line());
        } else {
          reply = std::move(**a.reply);
          label = "torrent_url";
        }
      }
    }
  }

  // The magnet link through the peers.
  if (!reply && source.file_idx) {
    // With a file index known, one add is enough and no listing is needed. A timeout here ends the
    // call instead of going on to the listing.
    selection_at_add = one_file(source.file_idx);
    auto a = co_await add_within(session, source.magnet, stream_add_options(selection_at_add, peers, trackers),
                                 limits.torrent_magnet_add);
    if (!a.reply) co_return rt::Error("Timed out connecting to peers for magnet metadata (35s)");
    if (*a.reply) {
      reply = std::move(**a.reply);
    } else if (a.reply->error().has_link(fmt::format("file id {} is out of range", *source.file_idx))) {
      // The index comes from the provider and may name no file of the torrent, which refuses the
      // whole add; listing the files lets the episode's file be chosen as without a hint. Any other
      // error is the add's own and ends it.
      rt::log::warn(kLogTarget, "Adding magnet with file {} failed, listing its files instead: {}", *source.file_idx,
                    a.reply->error().one_line());
    } else {
      co_return rt::Error(a.reply->error().one_line());
    }
  }
  // Reached without an index hint or after the hint was out of range. The listing finds the files
  // through the peers first, and a second add then uses the metainfo bytes it brought back, so the
  // metadata is not fetched twice.
  if (!reply) {
    lpw::AddTorrentOptions listing;
    listing.initial_peers = peers;
    listing.trackers = trackers;
    listing.list_only = true;
    // Drops the index of a refused attempt. Should the listing answer with a managed torrent
    // directly, the old value would otherwise pass for a selection already made.
    selection_at_add.reset();
    auto a = co_await add_within(session, source.magnet, std::move(listing), limits.torrent_list_only);
    if (!a.reply) co_return rt::Error("Timed out connecting to peers for magnet metadata (30s)");
    if (!*a.reply) co_return rt::Error(a.reply->error().one_line());
    if (auto* listed = std::get_if<lpw::ListOnly>(&**a.reply)) {
      auto pick = provider::pick_playable_file(torrent_file_entries(listed->metadata->info), source.file_idx, episode);
      if (!pick) co_return std::move(pick).error();
      // Peers seen during the listing come first, followed by the cached ones not among them: seen
      // {A, B} and cached {B, C} give {A, B, C}.
      std::vector<lpw::SocketAddr> merged = listed->seen_peers;
      for (const auto& p : cached.peers)
        if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
      peers.reset();
      if (!merged.empty()) peers = std::move(merged);
      selection_at_add = one_file(pick->id);
      auto resolved = co_await add_within(session, lpw::torrent_bytes_input(listed->torrent_bytes),
                                          stream_add_options(selection_at_add, peers, trackers),
                                          limits.torrent_resolved_add);
      if (!resolved.reply) co_return rt::Error("Timed out starting resolved torrent");
      if (!*resolved.reply) co_return rt::Error(resolved.reply->error().one_line());
      reply = std::move(**resolved.reply);
      label = "list_only";
    } else {
      // The session can answer a listing with something other than a list, such as a torrent it
      // already manages; that reply is then used as the result of the add.
      reply = std::move(**a.reply);
    }
  }

  // Must precede the std::get below, which would throw on a ListOnly reply.
  if (std::holds_alternative<lpw::ListOnly>(*reply)) co_return rt::Error("Unexpected ListOnly response");
  std::shared_ptr<lpw::ManagedTorrent> torrent;
  std::size_t id = 0;
  bool already_managed = false;
  if (auto* managed = std::get_if<lpw::AlreadyManaged>(&*reply)) {
    already_managed = true;
    torrent = managed->handle;
    id = managed->id;
    // A torrent the session already had may be paused, and a stream needs it running.
    if (lpw::managed_torrent_is_paused(*torrent)) (void)co_await lpw::session_unpause(session, torrent);
  } else {
    auto& added = std::get<lpw::Added>(*reply);
    torrent = added.handle;
    id = added.id;
  }
  {
    // The id is published before the lingering entry is removed and before the long waits below.
    // Scans over other entries' slots thus see the torrent as in use, with no gap in which it is
    // neither lingering nor held by a stream.
    auto lock = co_await torrent_id->mutex.lock();
    torrent_id->value = id;
  }
  // Tells a torrent taken back from the lingering table from one that was managed outside it; the
  // file selection below depends on the difference.
  bool reclaimed = false;
  std::optional<LingeringTorrent> taken;
  {
    auto lock = co_await handles.lingering->mutex.lock();
    auto& table = handles.lingering->value;
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->second.id != id) continue;
      // Moved out before the erase so that the entry outlives the lock.
      taken = std::move(it->second);
      table.erase(it);
      reclaimed = true;
      break;
    }
  }
  // Destroyed here, with the table's mutex released, so its cleanup does not run under that lock.
  taken.reset();
  // The time covers failed attempts too, since `began` was taken before the first one. A label of
  // "torrent_url" can therefore include a timed-out cached add.
  const double secs = std::chrono::duration<double>(co_await rt::now() - began).count();
  rt::log::info(kLogTarget, "Torrent add via {} in {:.2f}s (id={}, cached peers={}, already managed={})", label, secs,
                id, cached_peer_count, already_managed);

  if (!from_cache) {
    // The cache name comes from the torrent's own metadata, so this also works for a source that
    // had no hash. The store is detached and does not delay the stream.
    if (const auto meta = torrent->metadata(); meta && !meta->torrent_bytes.empty()) {
      const auto ex = co_await boost::asio::this_coro::executor;
      rt::spawn_detached(ex, store_metainfo_later(meta->info_hash.to_hex(), meta->torrent_bytes));
    }
  }

  // Checked on both sides of the wait because the wait itself does not watch `cancel`; a stop
  // during it is noticed once the storage is ready.
  if (cancel.borrow()) co_return rt::Error("Stream cancelled");
  auto initialised = co_await rt::timeout(limits.torrent_storage_init, lpw::managed_torrent_wait_until_initialized(torrent));
  if (!initialised) co_return rt::Error("Timed out initializing torrent storage");
  if (!*initialised) co_return rt::Error(initialised->error().one_line());
  if (cancel.borrow()) co_return rt::Error("Stream cancelled");

  // Picked again from the torrent's real metadata, because an add may have gone in without a
  // selection, and a managed torrent keeps the one it had.
  auto pick = pick_file_for_source(*torrent, source, episode);
  if (!pick) co_return std::move(pick).error();
  const std::size_t file = static_cast<std::size_t>(pick->id);
  // Stays empty when nothing needs changing. For chosen file 4: a managed torrent with {1}
  // selected becomes {1, 4}; one reclaimed from lingering becomes {4}; a new one added with {4} is
  // left as it is; a new one added with no selection becomes {4}.
  std::optional<std::set<std::size_t>> selection;
  if (already_managed && !reclaimed) {
    // The present files are kept because another stream may be playing them, and setting {file}
    // alone would deselect them.
    auto current = lpw::managed_torrent_only_files(*torrent).value_or(std::vector<std::size_t>{});
    selection.emplace(current.begin(), current.end());
    selection->insert(file);
  } else if (already_managed || selection_at_add != std::vector<std::size_t>{file}) {
    // No other stream's files have to be kept here, so the selection shrinks to the chosen file
    // and leftovers of an earlier stream are dropped.
    selection = std::set<std::size_t>{file};
  }
  if (selection) (void)co_await lpw::session_update_only_files(session, torrent, *selection);

  const std::string name = file_name(*torrent, file);
  rt::log::info(kLogTarget, "BitTorrent ready: id={}, file_id={}, name='{}'", id, file, name);
  co_return StreamTorrent{torrent, engine_torrent_files(torrent), id, file, std::string(stream_content_type(name))};
}

// Puts the peers that delivered the most first. An address that does not parse to exactly one
// endpoint is left out.
std::vector<tcp::endpoint> peers_by_fetched_bytes(const std::map<std::string, lpw::PeerStats>& stats) {
  std::vector<std::pair<std::uint64_t, tcp::endpoint>> ranked;
  ranked.reserve(stats.size());
  for (const auto& [addr, s] : stats) {
    auto parsed = parse_peer_lines(addr);
    if (parsed.size() == 1) ranked.emplace_back(s.fetched_bytes, parsed.front());
  }
  // Stable, so equal counts keep the map's address order: a=10, b=50, c=10 gives b, a, c.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<tcp::endpoint> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(r.second);
  return out;
}

// Copies the metainfo, peers and hash out of the torrent before starting the detached store, so
// the torrent may be dropped as soon as this returns. Null does nothing, and a torrent without
// metadata saves just its peers.
rt::Task<void> save_torrent_cache(std::shared_ptr<lpw::ManagedTorrent> torrent) {
  if (!torrent) co_return;
  const auto meta = torrent->metadata();
  std::optional<std::string> bytes;
  if (meta && !meta->torrent_bytes.empty()) bytes = meta->torrent_bytes;
  auto peers = peers_by_fetched_bytes(lpw::managed_torrent_peer_stats(*torrent, true));
  std::string hash = torrent->info_hash().to_hex();
  const auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn_detached(ex, store_cache_files(std::move(hash), std::move(bytes), std::move(peers)));
}

// Fills the cache ahead of time without touching the session, so that a later
// add_torrent_for_stream can take its cached attempt. It needs both a hash, which names the cache
// file, and a .torrent link, and reports no outcome.
rt::Task<void> prefetch_torrent_file(StreamServer handles, TorrentSource source) {
  const auto hash = debrid::info_hash_hex(source);
  if (!hash || !source.torrent_url) co_return;
  if (cached_torrent_load(*hash)) co_return;
  auto downloaded = co_await rt::timeout(handles.limits->prefetch_torrent_download,
                                         provider::download_torrent_with_timeout(*source.torrent_url));
  // The outer result is the prefetch time limit and the inner one the download itself; either
  // failing ends the prefetch quietly.
  if (!downloaded || !*downloaded) co_return;
  std::string bytes((*downloaded)->begin(), (*downloaded)->end());
  const auto got = metainfo_hash(bytes);
  // Bytes that do not parse or belong to another torrent are not stored, because later lookups
  // under this hash would return them.
  if (!got || !rt::text::ascii_iequals(*got, *hash)) co_return;
  co_await store_metainfo_later(*hash, std::move(bytes));
}

}  // namespace velmora_anime::torrent::engine
