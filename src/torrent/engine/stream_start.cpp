/*
 * Starts a stream by registering it and returning its URL while the real work goes on in detached
 * tasks. A start first looks for an entry under the same key. Failing that, it binds a listener,
 * builds the entry's channels and slots, hands copies to the preparation task and the accept loop,
 * and then moves the entry into the registry. The tasks and the entry thus share state through
 * shared slots and watch channels rather than through the registry. The scans at the end read
 * those slots to tell whether other entries use a torrent.
 */
#include "torrent/engine/stream_start.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <utility>

#include "records/atomic_file.hpp"
#include "records/blocking_jobs.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/text.hpp"
#include "text/display_text.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_server.hpp"

namespace velmora_anime::torrent::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Each byte is XORed in before the multiplication, which wraps modulo 2^64. Iterating as unsigned
// char matters: a signed char above 0x7f would be sign-extended and change the upper bits. Empty
// input returns the starting constant, and "a" gives af63dc4c8601ec8c.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Each step runs only while `ec` is clear, so the first failure is the one reported as the cause.
// Port 0 lets the system pick a free port, which start_stream reads back for the URL.
rt::Result<tcp::acceptor> bind_loopback(const rt::Executor& ex) {
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(local.protocol(), ec);
  // Children the program starts (the player above all) would otherwise hold the port open after
  // the stream stopped, and connections to it would hang.
  if (!ec && ::fcntl(listener.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) listener.bind(local, ec);
  // Listening starts here, before the accept loop exists, so a player that connects at once waits
  // in the backlog instead of being refused.
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return rt::Error("Failed to bind local stream server").caused_by(rt::Error(ec.message()));
  return listener;
}

}  // namespace

// With hash text "ab12" and episode 3 the key is "ab12:ep3"; episode 0 gives ":ep0", which differs
// from no episode. The hash is not normalised, so two spellings of one hash make two keys and two
// entries. hash_shared exists to see through that.
std::string stream_key(const TorrentSource& source, std::optional<uint32_t> episode) {
  std::string base = source.info_hash ? *source.info_hash : fmt::format("stream-{:x}", fnv1a64(source.magnet));
  if (episode) return fmt::format("{}:ep{}", base, *episode);
  return base;
}

// `trimmed` is a view into the caller's text and is read after waiting for the lock, so that text
// must outlive the call. start_stream keeps it in its own coroutine frame.
rt::Task<void> set_download_dir(const StreamServer& handles, std::string_view folder) {
  const std::string_view trimmed = rt::text::trim(folder);
  if (trimmed.empty()) co_return;
  auto lock = co_await handles.cache_folder->lock.write();
  handles.cache_folder->value = std::filesystem::path(std::string(trimmed));
}

// Everything needed is copied under the read lock, and the engine hook runs after the lock is
// released. The shared pointers keep the flag and the torrent slot alive even if the entry is
// replaced in between.
rt::Task<std::optional<LocalStream>> reuse_registered(const StreamServer& handles, const std::string& key,
                                                      bool prefetch) {
  std::optional<LocalStream> found;
  std::shared_ptr<std::atomic<bool>> prefetch_flag;
  std::shared_ptr<TorrentSlot> torrent;
  {
    auto lock = co_await handles.registry->lock.read();
    const auto it = handles.registry->value.find(key);
    if (it == handles.registry->value.end()) co_return std::nullopt;
    found = it->second.stream;
    prefetch_flag = it->second.prefetch;
    torrent = it->second.torrent;
  }
  // A prefetch leaves the flag alone, so prefetching a stream that is already being played does
  // not turn it back into a prefetch.
  if (prefetch) co_return found;
  prefetch_flag->store(false);
  if (handles.engine->resume_reused) {
    auto resuming = handles.engine->resume_reused(handles, torrent);
    co_await std::move(resuming);
  }
  co_return found;
}

bool is_direct_stream_source(const TorrentSource& source) { return is_web_link(source.magnet); }

// No lock is held between the lookup and the registration, so two starts with one key can both
// build an entry; the registration at the end settles which one stays.
rt::Task<rt::Result<LocalStream>> start_stream(StreamServer handles, TorrentSource source,
                                               std::optional<uint32_t> episode,
                                               std::optional<std::string> download_folder, bool prefetch) {
  if (download_folder) co_await set_download_dir(handles, *download_folder);
  const std::string key = stream_key(source, episode);
  if (auto reused = co_await reuse_registered(handles, key, prefetch); reused) co_return std::move(*reused);

  const auto ex = co_await asio::this_coro::executor;
  auto listener = bind_loopback(ex);
  if (!listener) co_return std::move(listener).error();
  boost::system::error_code ec;
  const tcp::endpoint local = listener->local_endpoint(ec);

  const bool direct = is_direct_stream_source(source);
  StreamEntry entry;
  entry.stream = LocalStream{key, source.title, source.magnet,
                             fmt::format("http://{}:{}/stream", local.address().to_string(), local.port()),
                             direct ? StreamKind::direct : StreamKind::torrent};
  // The stored hash text is kept as written, and a hash is worked out just when the source has
  // none. It stays empty when neither gives one, and hash_shared then passes the entry over.
  entry.info_hash = source.info_hash ? source.info_hash : debrid::info_hash_hex(source);
  auto [stop_tx, stop_rx] = rt::watch::channel(false);
  entry.stop = std::move(stop_tx);
  entry.prefetch->store(prefetch);
  // A direct link needs no preparation, so its status and ready channels start at their final
  // values. For a torrent both sending ends go to the preparation task.
  auto [status_tx, status_rx] = rt::watch::channel<StreamStatus>(direct ? StreamStatus(StreamDirectReady{source})
                                                                        : StreamStatus(StreamPending{}));
  auto [ready_tx, ready_rx] = rt::watch::channel(direct);
  entry.ready = std::move(ready_rx);
  auto [seek_tx, seek_rx] = rt::watch::channel(false);

  if (!direct) {
    std::optional<StreamTorrent> resolved;
    // The hook gets the new entry's own slots before the entry is registered. Whatever it resolves
    // goes on to the preparation task; without a hook that input stays empty.
    if (handles.engine->reuse_present_torrent) {
      auto reusing = handles.engine->reuse_present_torrent(
          handles, source, episode, NewEntrySlots{entry.torrent_id, entry.torrent, entry.file_id});
      resolved = co_await std::move(reusing);
    }
    // The slots are shared pointers, copied before `entry` is moved into the registry, so what the
    // preparation task writes to them can be seen through the registered entry.
    PrepareInputs inputs{source,
                         key,
                         std::move(resolved),
                         episode,
                         stop_rx,
                         entry.torrent_id,
                         entry.torrent,
                         entry.file_id,
                         entry.error,
                         entry.prefetch,
                         entry.debrid,
                         std::move(status_tx),
                         std::move(ready_tx),
                         std::move(seek_rx)};
    rt::spawn_detached(ex, handles.engine->prepare(handles, std::move(inputs)));
  }

  ConnectionContext ctx{stop_rx,
                        std::move(status_rx),
                        handles.http,
                        std::make_shared<std::atomic<uint64_t>>(0),
                        std::make_shared<rt::Notify>(),
                        std::make_shared<rt::watch::Sender<bool>>(std::move(seek_tx)),
                        handles.read_ahead_to_end,
                        handles.limits};
  rt::spawn_detached(ex, stream_accept_loop(std::move(*listener), std::move(ctx)));

  // Copied first, because the entry is moved from below.
  LocalStream answer = entry.stream;
  std::optional<StreamEntry> replaced;
  {
    auto lock = co_await handles.registry->lock.write();
    auto& registry = handles.registry->value;
    if (auto it = registry.find(key); it != registry.end()) {
      // The old entry is moved out rather than overwritten: its stop sender is still needed, and
      // both the signal and its destruction then happen after the registry lock is released. The
      // later registration wins.
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      registry.emplace(key, std::move(entry));
    }
  }
  // Two starts raced past the lookup: the older entry stops and goes.
  if (replaced && replaced->stop.receiver_count() > 0) replaced->stop.send(true);
  co_return answer;
}

// The name is checked before it becomes part of a path. The cut keeps the front of the parsed
// list.
std::vector<tcp::endpoint> load_cached_peers(std::string_view info_hash) {
  if (!is_info_hash_name(info_hash)) return {};
  const FileRead file = read_whole_file(meta_dir() / fmt::format("{}.peers", info_hash));
  if (!file.bytes) return {};
  auto peers = parse_peer_lines(*file.bytes);
  if (peers.size() > kMaxKnownPeers) peers.resize(kMaxKnownPeers);
  return peers;
}

// Works in two passes: the slot pointers are collected under the registry lock, then each slot is
// locked after that lock is gone, so a busy slot does not hold up the registry. The answer is a
// snapshot, as entries can change during the second pass.
rt::Task<std::vector<std::size_t>> other_stream_files(const StreamServer& handles, const TorrentIdSlot* own,
                                                      std::size_t torrent_id) {
  std::vector<std::pair<std::shared_ptr<TorrentIdSlot>, std::shared_ptr<FileIdSlot>>> slots;
  {
    auto lock = co_await handles.registry->lock.read();
    for (const auto& [key, entry] : handles.registry->value)
      if (entry.torrent_id.get() != own) slots.emplace_back(entry.torrent_id, entry.file_id);
  }
  std::vector<std::size_t> files;
  for (const auto& [id_slot, file_slot] : slots) {
    bool same = false;
    {
      auto lock = co_await id_slot->mutex.lock();
      same = id_slot->value == torrent_id;
    }
    if (!same) continue;
    auto lock = co_await file_slot->mutex.lock();
    // An entry whose file is not chosen yet adds nothing. Two entries playing file 2 of the
    // torrent give {2, 2}.
    if (file_slot->value) files.push_back(*file_slot->value);
  }
  co_return files;
}

// Collects first and locks later, as other_stream_files does, and stops at the first match.
rt::Task<bool> find_stream_torrent(const StreamServer& handles, const TorrentIdSlot* own, std::size_t torrent_id) {
  std::vector<std::shared_ptr<TorrentIdSlot>> slots;
  {
    auto lock = co_await handles.registry->lock.read();
    for (const auto& [key, entry] : handles.registry->value)
      if (entry.torrent_id.get() != own) slots.push_back(entry.torrent_id);
  }
  for (const auto& slot : slots) {
    auto lock = co_await slot->mutex.lock();
    if (slot->value == torrent_id) co_return true;
  }
  co_return false;
}

// Compares hashes instead of ids, so it also finds an entry whose id slot is still unset. No slot
// mutex is taken, so the read lock can be held for the whole scan.
rt::Task<bool> hash_shared(const StreamServer& handles, const TorrentIdSlot* own, const std::string& hash) {
  auto lock = co_await handles.registry->lock.read();
  for (const auto& [key, entry] : handles.registry->value) {
    if (entry.torrent_id.get() == own || !entry.info_hash) continue;
    // The entry keeps its source's text as written (any case, base 32, blanks around it).
    TorrentSource written;
    // Both fields are filled in so that info_hash_hex sees the hash text and the link, as it would
    // for the original source.
    written.info_hash = entry.info_hash;
    written.magnet = entry.stream.link;
    if (debrid::info_hash_hex(written) == hash) co_return true;
  }
  co_return false;
}

}  // namespace velmora_anime::torrent::engine
