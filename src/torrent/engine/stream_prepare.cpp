/*
 * Turns a requested source into something playable and reports it through watch channels. A Debrid
 * link and a torrent are sought in parallel, and the winner fills the entry's slots before its
 * status is announced. A stream for immediate playback is declared ready at once and warmed in the
 * background, while a prefetch first reads the parts a player needs, may cache more, and then
 * pauses its torrent. Waiting for data means reading it through a torrent reader and discarding
 * it. The stop signal takes part in the long waits, and the prefetch flag is read again after them
 * because it can be cleared at any time.
 */
#include "torrent/engine/stream_prepare.hpp"

#include <exception>
#include <vector>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "libpeerweave/session_ops.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"
#include "torrent/debrid/info_hash.hpp"
#include "torrent/engine/engine_files.hpp"
#include "torrent/engine/stream_server.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/engine/torrent_add.hpp"

namespace velmora_anime::torrent::engine {

namespace lpw = libpeerweave;

namespace {

constexpr std::size_t kReadSize = 256 * kKiB;
// The readiness wait covers the first 40 MiB, which is also where the prefetch's further caching
// begins, so the two ranges meet without overlap.
constexpr uint64_t kReadinessHead = 40 * kMiB;
constexpr uint64_t kWarmHead = 16 * kMiB;
constexpr uint64_t kWarmTailMax = 2 * kMiB;
constexpr uint64_t kPrefetchWarmStart = 40 * kMiB;
constexpr uint64_t kPrefetchWarmMax = 512 * kMiB;
constexpr uint64_t kBatchAheadCap = 512 * kMiB;
// A swarm with at least this many live peers and the speed below is taken to keep up with
// playback, so its prefetch skips the extra caching.
constexpr uint32_t kFastSwarmPeers = 6;
constexpr double kFastSwarmMbit = 15.0;

// Ends at the stop signal's next change (or when its sender goes).
rt::Task<void> stop_changed(rt::watch::Receiver<bool> stop) { (void)co_await stop.changed(); }

// Reads from `reader` into `buffer` until `bytes` were read, the end or an error.
rt::Task<void> read_through(TorrentFileReader& reader, uint64_t bytes) {
  // The bytes are thrown away; the point is that each read completes once the data is there. The
  // last read is shortened so that no more than the requested amount is taken.
  std::vector<char> buffer(kReadSize);
  uint64_t left = bytes;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size()));
    auto got = co_await reader.read(std::span(buffer.data(), want));
    if (!got || *got == 0) co_return;
    left -= *got;
  }
}

rt::Task<void> stream_ready_join(rt::watch::Receiver<bool> seek, std::shared_ptr<TorrentFiles> files, uint64_t file,
                                 uint64_t window) {
  // Once the player has sought elsewhere, the head of the file is no longer what it waits for.
  if (seek.borrow()) co_return;
  // The receiver is passed as a parameter, not captured, so that it lives in the coroutine's own
  // frame after the lambda temporary is gone.
  auto seeking = [](rt::watch::Receiver<bool> s) -> rt::Task<void> { (void)co_await s.changed(); }(seek);
  co_await rt::select(std::move(seeking), create_stream_waiting(files, file, window, false, false));
}

// A seek cuts the head short but leaves the tail running. A missing tail becomes 0 bytes, which
// create_stream_waiting answers at once.
rt::Task<void> warm_cache_read(rt::watch::Receiver<bool> seek, std::shared_ptr<TorrentFiles> files, uint64_t file,
                               std::optional<uint64_t> tail) {
  auto head = stream_ready_join(seek, files, file, kWarmHead);
  auto tailing = create_stream_waiting(files, file, tail.value_or(0), true, false);
  co_await rt::join_all(std::move(head), std::move(tailing));
}

rt::Task<void> warm_cache_task(StreamServer handles, rt::watch::Receiver<bool> stop, rt::watch::Receiver<bool> seek,
                               std::shared_ptr<TorrentFiles> files, uint64_t file, std::optional<uint64_t> tail) {
  // Whichever comes first ends the warming: the stop signal, the time limit or the finished reads.
  auto limit = rt::sleep(handles.limits->warm_cache);
  co_await rt::select(stop_changed(stop), std::move(limit), warm_cache_read(seek, files, file, tail));
}

// Differs from the warm read in its larger head and in the capped read-ahead of the tail.
rt::Task<void> stream_readiness_wait(rt::watch::Receiver<bool> seek, std::shared_ptr<TorrentFiles> files,
                                     uint64_t file, std::optional<uint64_t> tail) {
  auto head = stream_ready_join(seek, files, file, kReadinessHead);
  auto tailing = create_stream_waiting(files, file, tail.value_or(0), true, true);
  co_await rt::join_all(std::move(head), std::move(tailing));
}

// Whether every listed file counts as complete at `percent` (a file of unknown length does).
bool files_complete(const lpw::ManagedTorrent& torrent, const std::vector<std::size_t>& files, uint64_t percent) {
  const auto stats = lpw::managed_torrent_stats(torrent);
  for (std::size_t f : files) {
    const auto length = torrent_file_length(torrent, f);
    if (!length) continue;
    // A file without a progress entry counts as having nothing yet.
    const uint64_t have = f < stats.file_progress.size() ? stats.file_progress[f] : 0;
    // An overflowing product counts as complete.
    if (have > UINT64_MAX / 100) continue;
    if (*length > UINT64_MAX / percent) {
      if (have * 100 < *length / percent * percent) return false;
      continue;
    }
    // Compared as products to avoid the rounding of a division. For 1000 bytes at 85 percent, 850
    // bytes give 85,000 on both sides and count as complete, while 849 do not. An empty file is
    // complete.
    if (have * 100 < *length * percent) return false;
  }
  return true;
}

// Deletes the torrent (files kept) unless another registered stream holds it or streams the same
// info hash (that one's addition may be about to find this very torrent).
rt::Task<void> delete_unless_used(StreamServer handles, const PrepareInputs& in, std::size_t id) {
  // The slot's address identifies this preparation's own entry, which must not count as another
  // user.
  const TorrentIdSlot* own = in.torrent_id.get();
  const bool in_use = co_await find_stream_torrent(handles, own, id);
  if (in_use) co_return;
  if (auto hash = debrid::info_hash_hex(in.source)) {
    const bool shared = co_await hash_shared(handles, own, *hash);
    if (shared) co_return;
  }
  auto session = handles.session->get();
  if (!session) co_return;
  (void)co_await lpw::session_delete(session, lpw::TorrentIdOrHash(lpw::TorrentId(id)), false);
}

// The torrent this preparation may have put into the session, now unneeded.
rt::Task<void> release_unneeded(StreamServer handles, const PrepareInputs& in) {
  // The slot names the torrent if the addition got far enough to record it. Otherwise the session
  // is searched by info hash, as the torrent may be there without its id having been noted.
  std::optional<std::size_t> candidate;
  {
    auto lock = co_await in.torrent_id->mutex.lock();
    candidate = in.torrent_id->value;
  }
  auto session = handles.session->get();
  if (!candidate && session) {
    const auto hash = debrid::info_hash_hex(in.source);
    bool shared = false;
    if (hash) shared = co_await hash_shared(handles, in.torrent_id.get(), *hash);
    if (hash && !shared) {
      bool lingering = false;
      {
        auto lock = co_await handles.lingering->mutex.lock();
        lingering = handles.lingering->value.count(*hash) > 0;
      }
      // A lingering torrent with this hash was put there by an earlier stream and has its own
      // timer, so it is left alone.
      if (!lingering)
        if (auto ih = lpw::InfoHash::from_hex(*hash))
          if (auto t = lpw::session_get_torrent(*session, lpw::TorrentIdOrHash(*ih))) candidate = t->id();
    }
  }
  if (candidate) co_await delete_unless_used(handles, in, *candidate);
}

rt::Task<void> publish_failure(PrepareInputs& in, const std::string& text) {
  rt::log::warn(kLogTarget, "Magnet preparation failed for '{}': {}", in.source.title, text);
  {
    auto lock = co_await in.error->lock.write();
    // Stored before the status is sent, so that whoever wakes on the failure finds the text in
    // place.
    in.error->value = text;
  }
  in.status.send(StreamFailed{text});
}

// Waits, polling, until the files other streams play from the torrent are 85 % there; false when
// the stop signal changed meanwhile.
rt::Task<bool> wait_for_other_streams(StreamServer handles, const PrepareInputs& in, std::size_t id,
                                      const std::shared_ptr<lpw::ManagedTorrent>& torrent) {
  for (;;) {
    // A cleared flag ends the wait with true, as if the others were done; the caller reads the
    // flag again and skips the caching.
    if (!in.prefetch->load()) co_return true;
    const auto others = co_await other_stream_files(handles, in.torrent_id.get(), id);
    if (others.empty() || files_complete(*torrent, others, 85)) co_return true;
    auto waited = co_await rt::select(stop_changed(in.stop), rt::sleep(handles.limits->other_streams_poll));
    if (waited.index() == 0) co_return false;
  }
}

// The prefetch's readiness, optional warm caching and pause. False when the stop signal ended it.
rt::Task<void> finish_prefetch(StreamServer handles, PrepareInputs& in, const StreamTorrent& st,
                               std::optional<uint64_t> tail) {
  // The time limit bounds the wait on a slow swarm. Ready is announced either way, after complete
  // reads or after the limit, but not after a stop.
  auto waiting = rt::timeout(handles.limits->prefetch_readiness, stream_readiness_wait(in.seek, st.files, st.file_id, tail));
  auto first = co_await rt::select(stop_changed(in.stop), std::move(waiting));
  if (first.index() == 0) co_return;
  if (in.ready.receiver_count() > 0) in.ready.send(true);
  // From here on the work suits only a prefetch. If the flag was cleared, the torrent must keep
  // running and must not be paused below.
  if (!in.prefetch->load()) co_return;

  const bool used = co_await find_stream_torrent(handles, in.torrent_id.get(), st.torrent_id);
  const uint64_t length = torrent_file_length(*st.torrent, st.file_id).value_or(0);
  const auto stats = lpw::managed_torrent_stats(*st.torrent);
  // The speed is converted from MiB per second to megabits: 1.8 gives about 15.1 and passes, 1.7
  // gives about 14.3 and does not. A torrent used by other streams never counts as fast, since its
  // bandwidth is shared.
  const bool fast = stats.live && stats.live->peers.live >= kFastSwarmPeers && !used &&
                    stats.live->download_speed * 1'048'576.0 * 8.0 / 1'000'000.0 >= kFastSwarmMbit;
  // A file of 300 MiB is cached from 40 MiB to its end. One of 40 MiB or less was already covered
  // by the readiness read, and one above 512 MiB is left out.
  if (!fast && length > kPrefetchWarmStart && length <= kPrefetchWarmMax) {
    // Another stream is playing from this torrent, so its files come first and the caching waits
    // until they are nearly complete.
    if (used) {
      const bool others_done = co_await wait_for_other_streams(handles, in, st.torrent_id, st.torrent);
      if (!others_done) co_return;
    }
    if (in.prefetch->load()) {
      rt::log::info(kLogTarget, "Warm-caching prefetched episode file_id={} ({:.1f} MiB) into local cache", st.file_id,
                    static_cast<double>(length) / static_cast<double>(kMiB));
      auto caching = cache_file_range(st.files, st.file_id, kPrefetchWarmStart, kPrefetchWarmMax, in.prefetch,
                                      *handles.limits);
      auto cached = co_await rt::select(stop_changed(in.stop), std::move(caching));
      if (cached.index() == 0) co_return;
    }
  }
  if (!in.prefetch->load()) co_return;
  // Asked again because a stream may have joined during the caching; pausing would stall it.
  const bool in_use = co_await find_stream_torrent(handles, in.torrent_id.get(), st.torrent_id);
  if (in_use) co_return;
  if (auto session = handles.session->get()) (void)co_await lpw::session_pause(session, st.torrent);
}

// Marks the end by the stop signal. In the variant below, the string is a Debrid link, the error
// is a failed addition, and the last alternative is a torrent to stream.
struct Aborted {};
using Outcome = std::variant<Aborted, std::string, rt::Error, StreamTorrent>;

rt::Task<rt::Result<StreamTorrent>> add_guarded(StreamServer handles, TorrentSource source,
                                                std::optional<uint32_t> episode, std::shared_ptr<TorrentIdSlot> id,
                                                rt::watch::Receiver<bool> stop) {
  // An exception becomes an ordinary error result, so the race can hold it back like any other
  // outcome while Debrid is still trying.
  try {
    co_return co_await add_torrent_for_stream(episode, handles, std::move(source), std::move(id), std::move(stop));
  } catch (const std::exception& e) {
    co_return rt::Error(e.what());
  }
}

// The resolution race: stop first, then Debrid, then the torrent. A torrent result waits for the
// Debrid attempt to end, so a Debrid link within its limit always wins.
rt::Task<Outcome> stream_prepare_resolve(StreamServer handles, const PrepareInputs& in) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto debrid = rt::spawn(ex, try_debrid_for_stream(handles, in.source, in.episode));
  auto adding = rt::spawn(ex, add_guarded(handles, in.source, in.episode, in.torrent_id, in.stop));
  std::optional<rt::Result<StreamTorrent>> held;
  bool debrid_done = false;
  // Each round waits for whatever is still open. If the torrent is there after 2 seconds and a
  // link arrives after 5, the torrent is held and the link wins; if Debrid gives up instead, the
  // held result is used at once.
  for (;;) {
    if (!debrid_done && !held) {
      auto r = co_await rt::select(stop_changed(in.stop), debrid.join(), adding.join());
      if (r.index() == 0) co_return Aborted{};
      if (r.index() == 1) {
        if (auto& link = std::get<1>(r)) co_return std::move(*link);
        debrid_done = true;
      } else {
        held = std::move(std::get<2>(r));
      }
    } else if (!debrid_done) {
      auto r = co_await rt::select(stop_changed(in.stop), debrid.join());
      if (r.index() == 0) co_return Aborted{};
      if (auto& link = std::get<1>(r)) co_return std::move(*link);
      debrid_done = true;
    } else if (!held) {
      auto r = co_await rt::select(stop_changed(in.stop), adding.join());
      if (r.index() == 0) co_return Aborted{};
      held = std::move(std::get<1>(r));
    } else {
      // Debrid has ended without a link, so the addition decides, be it a torrent or an error.
      if (!*held) co_return std::move(*held).error();
      co_return std::move(**held);
    }
  }
}

}  // namespace

// Players often read the index at the end of such a file before they start, so that part is
// fetched along with the head. Other types get no tail read.
std::optional<uint64_t> index_tail_size(std::string_view content_type) {
  if (content_type == "video/x-matroska") return 2 * kMiB;
  if (content_type == "video/mp4") return 4 * kMiB;
  return std::nullopt;
}

rt::Task<std::optional<std::string>> try_debrid_for_stream(StreamServer handles, TorrentSource source,
                                                           std::optional<uint32_t> episode) {
  const auto& side = *handles.engine;
  // No configured service is an immediate empty answer, which leaves the torrent as the sole
  // candidate.
  if (!side.debrid_configured || !side.debrid_configured() || !side.resolve_debrid) co_return std::nullopt;
  auto r = co_await rt::timeout(handles.limits->debrid_attempt, side.resolve_debrid(source, episode));
  // The outer result is empty on a timeout, the inner one on a failure of the service. Both are
  // logged and mean the same to the caller: no link.
  if (!r) {
    rt::log::info(kLogTarget, "Debrid timed out for '{}'", source.title);
    co_return std::nullopt;
  }
  if (!*r) {
    rt::log::info(kLogTarget, "Debrid skipped for '{}': {}", source.title, r->error().chain());
    co_return std::nullopt;
  }
  co_return std::move(**r);
}

// Returns when the range was read, but also on an unknown length, a failed open or a read error.
// Callers cannot tell these apart and treat the wait as best effort.
rt::Task<void> create_stream_waiting(std::shared_ptr<TorrentFiles> files, uint64_t file, uint64_t bytes, bool from_end,
                                     bool capped_read_ahead) {
  if (bytes == 0) co_return;
  const auto length = files->file_length(file);
  if (!length) co_return;
  const uint64_t take = std::min(bytes, *length);
  StreamOpen o;
  // The last 4 MiB of a 700 MiB file start at 696 MiB. A file no longer than the request is read
  // from the beginning.
  o.start = from_end && bytes < *length ? *length - take : 0;
  o.read_ahead = take;
  o.capped_read_ahead = capped_read_ahead;
  auto reader = co_await files->open(file, o);
  if (!reader) co_return;
  co_await read_through(**reader, take);
}

// The cap is an offset in the file, not an amount: from 40 MiB with a cap of 512 MiB, at most 472
// MiB are read. A start at or beyond the end reads nothing.
rt::Task<void> cache_file_range(std::shared_ptr<TorrentFiles> files, uint64_t file, uint64_t start, uint64_t cap,
                                std::shared_ptr<std::atomic<bool>> prefetch, const StreamLimits& limits) {
  StreamOpen o;
  o.start = start;
  o.capped_read_ahead = true;
  auto opened = co_await files->open(file, o);
  if (!opened) co_return;
  auto& reader = **opened;
  const uint64_t end = std::min(cap, reader.length());
  std::vector<char> buffer(kReadSize);
  const auto flag_check = limits.prefetch_flag_check;
  // With a null flag this wait never ends, so the flag plays no part in the race.
  auto cleared = [](std::shared_ptr<std::atomic<bool>> flag, rt::Duration every) -> rt::Task<void> {
    for (;;) {
      co_await rt::sleep(every);
      if (flag && !flag->load()) co_return;
    }
  };
  for (uint64_t at = start; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), end - at));
    // The stall limit starts afresh with each read, so it bounds a single read and not the whole
    // range.
    auto r = co_await rt::select(reader.read(std::span(buffer.data(), want)), rt::sleep(limits.warm_read_stall),
                                 cleared(prefetch, flag_check));
    // The stall limit or the cleared flag won, and the rest of the range is given up.
    if (r.index() != 0) co_return;
    const auto& got = std::get<0>(r);
    if (!got || *got == 0) co_return;
    at += *got;
  }
}

rt::Task<void> batch_cache_ahead_task(StreamServer handles, rt::watch::Receiver<bool> stop, std::size_t torrent_id,
                                      std::shared_ptr<lpw::ManagedTorrent> torrent, std::size_t file) {
  for (;;) {
    const auto others = co_await other_stream_files(handles, nullptr, torrent_id);
    // No other users, or users whose files are 90 percent there, leave the bandwidth free for this
    // file.
    if (others.empty() || files_complete(*torrent, others, 90)) break;
    auto waited = co_await rt::select(stop_changed(stop), rt::sleep(handles.limits->other_streams_poll));
    if (waited.index() == 0) co_return;
  }
  auto files = engine_torrent_files(torrent);
  // Reads from the start of the file up to the cap. The null flag means that this runs whether or
  // not the stream is a prefetch.
  co_await rt::select(stop_changed(stop), cache_file_range(files, file, 0, kBatchAheadCap, nullptr, *handles.limits));
}

rt::Task<bool> stream_watch_wait(rt::watch::Receiver<bool> ready, rt::Duration limit) {
  auto waiting = [](rt::watch::Receiver<bool> r) -> rt::Task<bool> {
    for (;;) {
      const bool changed = co_await r.changed();
      // No further change can come once the sender is gone, so the last value is the answer.
      if (!changed) co_return r.borrow();
      // A change to false does not count; the loop goes on until true or the time limit, which
      // yields false.
      if (r.borrow()) co_return true;
    }
  }(std::move(ready));
  auto r = co_await rt::timeout(limit, std::move(waiting));
  co_return r && *r;
}

// Runs once per new entry. Everything that is not a torrent first gives up the torrent it may have
// added, then ends silently on a stop, with an error text, or with a direct link.
rt::Task<void> prepare_stream(StreamServer handles, PrepareInputs in) {
  Outcome outcome;
  // A result found beforehand skips the race and takes the same path from here on.
  if (in.resolved) {
    outcome = std::move(*in.resolved);
  } else {
    outcome = co_await stream_prepare_resolve(handles, in);
  }
  if (!std::holds_alternative<StreamTorrent>(outcome)) {
    // Must come before the slot is cleared below, because the slot is where the torrent to give up
    // is looked up first.
    co_await release_unneeded(handles, in);
    if (std::holds_alternative<Aborted>(outcome)) co_return;
  }
  if (auto* error = std::get_if<rt::Error>(&outcome)) {
    co_await publish_failure(in, error->chain());
    co_return;
  }
  if (auto* link = std::get_if<std::string>(&outcome)) {
    if (in.stop.borrow()) co_return;
    rt::log::info(kLogTarget, "Debrid link ready for '{}'", in.source.title);
    {
      auto lock = co_await in.torrent_id->mutex.lock();
      // The stream now plays from a link, so its entry must no longer count as a user of any
      // torrent.
      in.torrent_id->value.reset();
    }
    in.debrid->store(true);
    TorrentSource direct = in.source;
    // The link takes the magnet's place in a copy of the source, which keeps the title and other
    // fields for whoever receives the status.
    direct.magnet = std::move(*link);
    in.status.send(StreamDirectReady{std::move(direct)});
    if (in.ready.receiver_count() > 0) in.ready.send(true);
    co_return;
  }

  auto st = std::get<StreamTorrent>(std::move(outcome));
  {
    auto lock = co_await in.torrent_id->mutex.lock();
    // The slots are filled before the status goes out, so a receiver that reacts to it finds the
    // id, torrent and file.
    in.torrent_id->value = st.torrent_id;
  }
  {
    auto lock = co_await in.torrent->mutex.lock();
    in.torrent->value = st.torrent;
  }
  {
    auto lock = co_await in.file_id->mutex.lock();
    in.file_id->value = st.file_id;
  }
  // The stream may have been stopped while the slots were being filled; nothing is announced then,
  // and the torrent goes unless someone else needs it.
  if (in.stop.borrow()) {
    co_await delete_unless_used(handles, in, st.torrent_id);
    co_return;
  }
  const auto tail = index_tail_size(st.content_type);
  in.status.send(StreamTorrentReady{st.content_type, st.files, st.file_id});
  // For immediate playback the player does the waiting itself: ready is sent without any data, and
  // the warming runs detached so that the preparation can end.
  if (!in.prefetch->load()) {
    if (in.ready.receiver_count() > 0) in.ready.send(true);
    std::optional<uint64_t> warm_tail;
    // Limits the background read: the 4 MiB tail of an MP4 becomes 2 MiB, and the 2 MiB of a
    // Matroska file stay.
    if (tail) warm_tail = std::min(*tail, kWarmTailMax);
    const auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn_detached(ex, warm_cache_task(handles, in.stop, in.seek, st.files, st.file_id, warm_tail));
    co_return;
  }
  co_await finish_prefetch(handles, in, st, tail);
}

}  // namespace velmora_anime::torrent::engine
