/*
 * Builds a torrent in its initializing state, pauses it, changes its file selection and reports on
 * it. The state variant, the paused flag and the selection sit behind one shared mutex: readers
 * take it shared, while pausing and selection changes take it exclusively. Pausing a live torrent
 * marks and cancels it under the lock, waits for its writes without the lock, then takes the lock
 * again and must recheck the state before converting it. Peer functions copy the live pointer out
 * under the lock and use it after release, so the torrent may leave the live state while they
 * work.
 */
#include "libpeerweave/managed_torrent.hpp"

#include <algorithm>

#include "torrent_accessors.hpp"
#include "torrent_files.hpp"
#include "overloaded.hpp"
#include "rt/time.hpp"
#include "managed_torrent_access.hpp"

namespace libpeerweave {

namespace {

std::string error_text(const ErrorValue& e) { return e.multi_line(); }

}  // namespace

// The views point at string literals, so they stay valid after the state changes or is destroyed.
std::string_view state_name(const ManagedTorrentState& s) {
  return std::visit(Overloaded{
                        [](const StateInitializing&) { return std::string_view("initializing"); },
                        [](const PausedTorrentState&) { return std::string_view("paused"); },
                        [](const StateLive&) { return std::string_view("live"); },
                        [](const StateError&) { return std::string_view("error"); },
                        [](const std::monostate&) { return std::string_view("<invalid: none>"); },
                    },
                    s);
}

// Both initializing states share one name, so the paused flag cannot be told from it. Error leaves
// the switch for the final return, which also covers a value outside the enum.
std::string_view torrent_state_name_fmt(TorrentStatsState state) {
  switch (state) {
    case TorrentStatsState::Initializing:
    case TorrentStatsState::InitializingPaused: return "initializing";
    case TorrentStatsState::Live: return "live";
    case TorrentStatsState::Paused: return "paused";
    case TorrentStatsState::Error: break;
  }
  return "error";
}

// Fills the locked part without the lock, since no other thread can hold the object during
// construction. The initializing state gets its own shares of the shared data and metadata.
ManagedTorrent::ManagedTorrent(std::shared_ptr<const TorrentShared> shared,
                               std::shared_ptr<const TorrentMetadata> metadata,
                               std::optional<std::vector<std::size_t>> only_files,
                               std::unique_ptr<TorrentStorage> storage, bool paused)
    : shared_(std::move(shared)), metadata_(std::move(metadata)) {
  auto init = std::make_shared<InitializingState>();
  // Must stay a copy: the same list is moved into the locked part below.
  init->only_files = only_files;
  init->storage = std::move(storage);
  init->shared = shared_;
  init->metadata = metadata_;
  locked_.only_files = std::move(only_files);
  locked_.state = StateInitializing{std::move(init)};
  locked_.paused = paused;
}

// With no live torrent stopped there is nothing to drain, and the answer is true at once;
// otherwise it is whatever drain_writes reports within the limit.
rt::Task<bool> PauseDrain::wait() const {
  if (!stopped_) co_return true;
  auto drain = stopped_->drain_writes(kPauseDrainLimit);
  co_return co_await std::move(drain);
}

// The returned share keeps the live torrent alive through the caller's drain and lets the caller
// recognise it afterwards.
std::shared_ptr<LiveTorrent> begin_pause(StateLive& live) {
  live.pausing = true;
  live.live->cancellation_token().cancel();
  return live.live;
}

// The state must be live on entry, as std::get throws otherwise; callers check this under the same
// lock.
EvStatus end_pause(ManagedTorrent& t) {
  auto& lk = torrent_locked(t);
  auto& live = std::get<StateLive>(lk.state);
  auto paused = live.live->pause();
  if (!paused) {
    live.pausing = false;
    return unexpected(std::move(paused).error());
  }
  // The assignment destroys the StateLive that `live` refers to, so that reference must not be
  // used after it.
  lk.state = std::move(paused).value();
  notify_state_change(t);
  return {};
}

// The handle is taken by value, so the torrent outlives the wait. Two pauses may overlap: the
// second still finds the state live, cancels again and drains too; whichever relocks first
// converts the state, and the other sees it is no longer live and reports success.
rt::Task<EvStatus> pause_torrent(ManagedTorrentHandle t) {
  std::shared_ptr<LiveTorrent> stopping;
  {
    std::unique_lock l(torrent_lock(*t));
    auto& lk = torrent_locked(*t);
    // There is no live torrent to stop yet, so only the flag and the request are set, and the
    // state itself stays initializing.
    if (auto* init = std::get_if<StateInitializing>(&lk.state)) {
      lk.paused = true;
      init->init->pause_requested.store(true);
      notify_state_change(*t);
      co_return EvStatus{};
    }
    if (std::holds_alternative<PausedTorrentState>(lk.state)) co_return fail_msg("torrent is already paused");
    if (std::holds_alternative<StateError>(lk.state)) co_return fail_msg("can't pause torrent in error state");
    auto* live = std::get_if<StateLive>(&lk.state);
    if (live == nullptr) co_return fail_msg("bug: torrent is in empty state");
    stopping = begin_pause(*live);
  }
  // Off the lock and off any thread: a stream read or a stats call goes on meanwhile.
  auto drain = stopping->drain_writes(kPauseDrainLimit);
  (void)co_await std::move(drain);
  // The lock was free during the drain, so pointers into the old state may be stale and everything
  // is looked up anew.
  std::unique_lock l(torrent_lock(*t));
  auto& lk = torrent_locked(*t);
  const auto* live = std::get_if<StateLive>(&lk.state);
  // A different pointer means the torrent was started again meanwhile, and that new period must
  // not be paused. The comparison is reliable because `stopping` keeps the old object alive, so
  // its address cannot be reused.
  if (live == nullptr || live->live != stopping) co_return EvStatus{};  // settled meanwhile
  auto ended = end_pause(*t);
  if (!ended) co_return ended;
  // Set only after success, so a failed pause leaves the flag as it was. The lock is still held,
  // so a woken waiter that takes it sees the paused state and the flag together.
  lk.paused = true;
  co_return EvStatus{};
}

// Indexes are checked before anything changes: with 3 files, 0 to 2 pass and a 3 rejects the whole
// set.
EvStatus update_only_files(const ManagedTorrentHandle& t, const std::set<std::size_t>& files) {
  auto meta = t->metadata();
  if (!meta) return fail_msg("torrent is not resolved");
  for (std::size_t i : files)
    if (i >= meta->files.size()) return fail_msg(fmt::format("only_files contains invalid value {}", i));
  std::unique_lock l(torrent_lock(*t));
  auto& lk = torrent_locked(*t);
  if (std::holds_alternative<StateInitializing>(lk.state)) return fail_msg("can't update initializing torrent");
  if (auto* paused = std::get_if<PausedTorrentState>(&lk.state)) {
    chunk_tracker_update_selection(paused->chunk_tracker, meta->files, files);
  } else if (auto* lv = std::get_if<StateLive>(&lk.state)) {
    auto live = lv->live;
    auto progress = live->update_only_files(files);
    if (!progress) return unexpected(std::move(progress).error());
    // The new selection still lacks data, so peers set aside as not needed may be useful again.
    if (progress->needed_bytes != 0) live->retry_not_needed_peers();
  }  // an errored or empty state has no chunk tracker to update
  // Stored last, so a live update that fails keeps the old list. The set makes it ascending and
  // free of duplicates: 4, 1, 4 is stored as 1, 4.
  lk.only_files = std::vector<std::size_t>(files.begin(), files.end());
  return {};
}

// total_bytes starts as the whole torrent's length, or 0 while the metadata is unresolved, and is
// narrowed to the selected files where a chunk tracker can tell. With 100 bytes in all, 60
// selected and 20 of those needed, a paused torrent reports 40 of 60, not finished.
TorrentStats managed_torrent_stats(const ManagedTorrent& t) {
  TorrentStats s;
  auto meta = t.metadata();
  s.total_bytes = meta ? meta->total_length() : 0;
  std::shared_lock l(torrent_lock(t));
  const auto& lk = torrent_locked(t);
  std::visit(Overloaded{
                 [&](const StateInitializing& i) {
                   // The flag is read under the same lock as the state, so the two match.
                   s.state = lk.paused ? TorrentStatsState::InitializingPaused : TorrentStatsState::Initializing;
                   s.progress_bytes = i.init->check_progress.load();
                 },
                 [&](const PausedTorrentState& p) {
                   s.state = TorrentStatsState::Paused;
                   const auto& pr = p.chunk_tracker.progress();
                   s.total_bytes = pr.selected_bytes;
                   s.progress_bytes = pr.selected_bytes - pr.needed_bytes;
                   s.finished = pr.needed_bytes == 0;
                   s.file_progress = p.chunk_tracker.file_have_bytes();
                 },
                 [&](const StateLive& lv) {
                   s.state = TorrentStatsState::Live;
                   s.live = lv.live->stats();
                   s.uploaded_bytes = s.live->uploaded_bytes;
                   // Progress may be absent even while live; the total then stays the metadata
                   // length and the other progress fields keep their defaults.
                   if (auto pr = lv.live->progress()) {
                     s.total_bytes = pr->bytes.selected_bytes;
                     s.progress_bytes = pr->bytes.selected_bytes - pr->bytes.needed_bytes;
                     s.finished = pr->bytes.needed_bytes == 0;
                     s.file_progress = std::move(pr->file_progress);
                   }
                 },
                 [&](const StateError& e) {
                   s.state = TorrentStatsState::Error;
                   s.error = error_text(e.error);
                 },
                 [&](const std::monostate&) {
                   s.state = TorrentStatsState::Error;
                   s.error = "bug: torrent in broken \"None\" state";
                 },
             },
             lk.state);
  return s;
}

// A smaller report for cheap polling: no file progress, no error text, and one shared code for the
// errored and the empty state.
TorrentBriefStats managed_torrent_brief_stats(const ManagedTorrent& t) {
  TorrentBriefStats s;
  auto meta = t.metadata();
  s.total_bytes = meta ? meta->total_length() : 0;
  std::shared_lock l(torrent_lock(t));
  std::visit(Overloaded{
                 [&](const StateInitializing& i) {
                   s.state_code = BriefStateCode::Initializing;
                   s.progress_bytes = i.init->check_progress.load();
                 },
                 [&](const PausedTorrentState& p) {
                   const auto& pr = p.chunk_tracker.progress();
                   s.state_code = BriefStateCode::Paused;
                   s.total_bytes = pr.selected_bytes;
                   s.progress_bytes = pr.selected_bytes - pr.needed_bytes;
                 },
                 [&](const StateLive& lv) {
                   auto st = lv.live->stats();
                   s.state_code = BriefStateCode::Live;
                   // Comes from the live counters, and total_bytes keeps the metadata length set
                   // above.
                   s.progress_bytes = st.checked_bytes;
                   s.uploaded_bytes = st.uploaded_bytes;
                   s.live_peers = st.peers.live;
                 },
                 [&](const StateError&) { s.state_code = BriefStateCode::ErrorOrEmpty; },
                 [&](const std::monostate&) { s.state_code = BriefStateCode::ErrorOrEmpty; },
             },
             torrent_locked(t).state);
  return s;
}

// Polls rather than waiting for a wake-up, and has no time limit: it ends only when the state
// reads as ready or the read fails.
rt::Task<EvStatus> managed_torrent_wait_until_initialized(ManagedTorrentHandle t) {
  for (;;) {
    auto state = torrent_state_read(*t);
    if (!state) co_return unexpected(std::move(state).error());
    if (*state == StateRead::Ready) co_return EvStatus{};
    co_await rt::sleep(kInitializedPollEvery);
  }
}

std::shared_ptr<LiveTorrent> managed_torrent_live(const ManagedTorrent& t) {
  std::shared_lock l(torrent_lock(t));
  if (const auto* lv = std::get_if<StateLive>(&torrent_locked(t).state)) return lv->live;
  return nullptr;
}

bool managed_torrent_is_live(const ManagedTorrent& t) { return managed_torrent_live(t) != nullptr; }

// A name in the metadata wins; the display name serves while the metadata is unresolved or has no
// name.
std::optional<std::string> managed_torrent_name(const ManagedTorrent& t) {
  if (auto meta = t.metadata())
    if (auto n = meta->name()) return n;
  return t.shared().display_name;
}

std::optional<std::vector<std::size_t>> managed_torrent_only_files(const ManagedTorrent& t) {
  std::shared_lock l(torrent_lock(t));
  return torrent_locked(t).only_files;
}

// Reads the flag, not the state: it is already true for a torrent asked to pause while
// initializing, and still false while a live one drains its writes.
bool managed_torrent_is_paused(const ManagedTorrent& t) {
  std::shared_lock l(torrent_lock(t));
  return torrent_locked(t).paused;
}

// A torrent that is not live gives false, not an error. The state lock is released before the peer
// is added.
Expected<bool, EngineError> managed_torrent_add_peer(const ManagedTorrent& t, const SocketAddr& addr) {
  auto live = managed_torrent_live(t);
  if (!live) return false;
  return live->add_peer_if_not_seen(addr);
}

std::map<std::string, PeerStats> managed_torrent_peer_stats(const ManagedTorrent& t, bool live_only) {
  std::map<std::string, PeerStats> out;
  if (auto live = managed_torrent_live(t)) live->peer_stats_snapshot(live_only, out);
  return out;
}

}  // namespace libpeerweave
