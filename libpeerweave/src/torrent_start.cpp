#include "torrent_start.hpp"

#include "spawn_utils.hpp"
#include "torrent_init.hpp"
#include "session_view.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "managed_torrent_access.hpp"

namespace libpeerweave {

namespace {
constexpr std::string_view kTorrentStartLog = "libpeerweave::torrent_state";

// A DEBUG span of one of the torrent's tasks, inside the torrent's span.
rt::log::Span torrent_span(const ManagedTorrent& t, std::string name) {
  return t.shared().span.child(rt::log::Level::debug, std::string(kTorrentStartLog), std::move(name));
}

// The task spawned by start_torrent: takes a permit of the session's initialization semaphore, runs
// the check and moves the torrent on. A check stopped by a pause request ends quietly and leaves
// the torrent initializing. What the task decides at its end it decides under the state lock, where
// pause and unpause change the two flags: an unpause that comes after the check stopped for a pause
// is never lost.
rt::Task<EvStatus> initialize_and_start(ManagedTorrentHandle t, SessionHandle session,
                                        std::shared_ptr<InitializingState> init, PeerStream peers, bool start_paused,
                                        rt::CancellationToken token) {
  auto sem = session->config.init_semaphore;
  auto acquire = sem->acquire();
  auto permit = co_await std::move(acquire);
  if (!permit) {
    std::unique_lock guard(torrent_lock(*t));
    init->init_task_running.store(false);
    co_return fail_msg("bug: concurrent init semaphore was closed");
  }
  for (;;) {
    auto run = initialize_torrent(init);
    auto result = co_await std::move(run);
    std::unique_lock guard(torrent_lock(*t));
    auto& lk = torrent_locked(*t);
    if (!result && init->pause_requested.load()) {
      init->init_task_running.store(false);
      guard.unlock();
      rt::log::debug(kTorrentStartLog, "initial check paused id={}", t->id());
      notify_state_change(*t);
      co_return EvStatus{};
    }
    const auto* still = std::get_if<StateInitializing>(&lk.state);
    // The check saw a pause that an unpause has taken back since: it checks again.
    if (!result && result.error().one_line() == "initial check paused" && still != nullptr && still->init == init) continue;
    init->init_task_running.store(false);
    if (init->handed_over_peers) peers = std::move(init->handed_over_peers);
    if (!result) {
      lk.state = StateError{result.error()};
      guard.unlock();
      notify_state_change(*t);
      co_return unexpected(std::move(result).error());
    }
    if (still == nullptr || still->init != init) {
      rt::log::debug(kTorrentStartLog, "no need to start torrent anymore, as it switched state from initializing id={}", t->id());
      co_return EvStatus{};
    }
    lk.state = std::move(result).value();
    notify_state_change(*t);
    // The paused flag as it is now, not as it was when the task was spawned: a pause or unpause that
    // came during the check must not be lost.
    (void)start_paused;
    const bool stay_paused = lk.paused;
    co_return start_torrent(t, std::move(peers), stay_paused, session, std::move(guard), std::move(token));
  }
}

EvStatus start_initializing(const ManagedTorrentHandle& t, const std::shared_ptr<InitializingState>& init,
                            PeerStream peers, bool start_paused, const SessionHandle& session,
                            std::unique_lock<std::shared_mutex> guard, rt::CancellationToken token) {
  init->pause_requested.store(false);
  bool expected = false;
  if (!init->init_task_running.compare_exchange_strong(expected, true)) {
    // The running task finishes the start, with the paused flag as it is then and with these peer
    // sources when there are any: an unpause of a torrent added paused must not go live without
    // the sources it brought.
    if (peers) init->handed_over_peers = std::move(peers);
    guard.unlock();
    return {};
  }
  // Unlocked first: a task may start running on this very thread, and it takes the lock too.
  guard.unlock();
  auto body = initialize_and_start(t, session, init, std::move(peers), start_paused, token);
  spawn_cancellable(session->config.executor, std::string(kTorrentStartLog), "initialize_and_start", token, std::move(body),
                    torrent_span(*t, "initialize_and_start"));
  return {};
}
}  // namespace

EvStatus start_torrent(const ManagedTorrentHandle& t, PeerStream peers, bool start_paused, const SessionHandle& session,
                       std::unique_lock<std::shared_mutex> guard, rt::CancellationToken token) {
  auto& lk = torrent_locked(*t);
  lk.token = token;
  if (auto* initializing = std::get_if<StateInitializing>(&lk.state)) {
    auto init = initializing->init;
    return start_initializing(t, init, std::move(peers), start_paused, session, std::move(guard), std::move(token));
  }
  if (auto* live = std::get_if<StateLive>(&lk.state)) {
    if (!live->pausing || live->failing) return fail_msg("torrent is already live");
    // A pause still waiting for its writes ends here, without them, so that this start resumes
    // what it paused.
    if (auto st = end_pause(*t); !st) return st;
  }
  if (auto* paused_state = std::get_if<PausedTorrentState>(&lk.state)) {
    if (start_paused) return {};
    auto paused = std::move(*paused_state);
    lk.state = std::monostate{};
    auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
    auto live = session->config.services.live->start(std::move(paused), session_view(session), std::move(fatal_tx),
                                              token.child_token());
    if (!live) {
      // The state is None now: waiters must learn it and fail rather than wait for a change.
      guard.unlock();
      notify_state_change(*t);
      return unexpected(std::move(live).error());
    }
    auto lv = std::move(live).value();
    lk.state = StateLive{lv};
    notify_state_change(*t);
    guard.unlock();  // before the spawns: a task may start on this very thread and take the lock
    spawn_cancellable(session->config.executor, std::string(kTorrentStartLog), "fatal_errors_receiver", std::nullopt,
                      fatal_errors_receiver_loop(std::move(fatal_rx), t, t->id(), t->info_hash(), token), torrent_span(*t, "fatal_errors_receiver"));
    if (peers)
      spawn_cancellable(session->config.executor, std::string(kTorrentStartLog), fmt::format("[{}]external_peer_adder", t->id()),
                        lv->cancellation_token(), external_peer_adder_loop(std::move(peers), lv),
                        torrent_span(*t, "external_peer_adder"));
    return {};
  }
  if (std::holds_alternative<StateError>(lk.state)) {
    auto meta = t->metadata();
    auto storage = t->shared().storage_factory->create_and_init(t->shared().storage_params(), *meta);
    if (!storage) return unexpected(std::move(storage).error());
    auto init = std::make_shared<InitializingState>();
    init->only_files = lk.only_files;
    init->storage = std::move(storage).value();
    init->shared = t->shared_ptr();
    init->metadata = meta;
    init->restarted_from_error = true;
    lk.state = StateInitializing{init};
    notify_state_change(*t);
    return start_initializing(t, init, std::move(peers), start_paused, session, std::move(guard), std::move(token));
  }
  return fail_msg("bug: torrent is in empty state");
}

EvStatus unpause_torrent(const ManagedTorrentHandle& t, PeerStream peers, bool start_paused) {
  auto session = t->shared().session.lock();
  if (!session) return fail_msg("session is dead, cannot start torrent");
  std::unique_lock guard(torrent_lock(*t));
  torrent_locked(*t).paused = start_paused;
  auto token = session->config.token.child_token();
  return start_torrent(t, std::move(peers), start_paused, session, std::move(guard), std::move(token));
}

rt::Task<EvStatus> fatal_errors_receiver_loop(rt::oneshot::Receiver<ErrorValue> rx, std::weak_ptr<ManagedTorrent> torrent,
                                              TorrentId id, InfoHash info_hash, rt::CancellationToken token) {
  auto recv = rx.recv();
  auto cancelled = token.cancelled();
  auto r = co_await rt::select(std::move(recv), std::move(cancelled));
  auto* received = std::get_if<std::optional<ErrorValue>>(&r);
  if (!received || !*received) co_return EvStatus{};  // cancelled, or the sender went without a word
  ErrorValue error = std::move(**received);
  auto t = torrent.lock();
  if (!t) {
    rt::log::warn(kTorrentStartLog, "tried to stop the torrent with error, but couldn't upgrade the arc id={} info_hash={}", id,
                  info_hash.to_hex());
    co_return EvStatus{};
  }
  // The pause waits for the writes in flight as every pause does, with no lock held.
  std::shared_ptr<LiveTorrent> stopping;
  {
    std::unique_lock l(torrent_lock(*t));
    if (auto* lv = std::get_if<StateLive>(&torrent_locked(*t).state)) {
      stopping = begin_pause(*lv);
      lv->failing = true;
    }
  }
  if (stopping) {
    auto drain = stopping->drain_writes(kPauseDrainLimit);
    (void)co_await std::move(drain);
  }
  std::shared_ptr<TorrentStreams> streams;
  {
    std::unique_lock l(torrent_lock(*t));
    auto& st = torrent_locked(*t).state;
    if (std::holds_alternative<StateLive>(st)) {
      if (auto stopped = end_pause(*t); !stopped)
        rt::log::warn(kTorrentStartLog, "error pausing live torrent during fatal error handling: {} id={} info_hash={}",
                      stopped.error().one_line(), t->id(), t->info_hash().to_hex());
      else
        streams = std::get<PausedTorrentState>(st).streams;
    } else if (auto* earlier = std::get_if<StateError>(&st)) {
      rt::log::warn(kTorrentStartLog,
                    "bug: torrent already was in error state when trying to stop it. Previous error was: {} id={} info_hash={}",
                    earlier->error.one_line(), t->id(), t->info_hash().to_hex());
    } else if (std::holds_alternative<std::monostate>(st)) {
      rt::log::warn(kTorrentStartLog, "bug: torrent encountered in None state during fatal error handling id={} info_hash={}",
                    t->id(), t->info_hash().to_hex());
    }
    st = StateError{std::move(error)};
    notify_state_change(*t);
  }
  // A read parked on the torrent's streams would wait for a piece no one fetches any more: it reads
  // the torrent's state again and ends with the error.
  if (streams) streams->wake_all();
  co_return EvStatus{};
}

rt::Task<EvStatus> external_peer_adder_loop(PeerStream peers, std::weak_ptr<LiveTorrent> live) {
  for (;;) {
    // Bounded, so a torrent no longer live lets go of its peer sources even while they are silent.
    auto next = rt::timeout(kExternalPeerWait, peers->next());
    auto addr = co_await std::move(next);
    if (!addr) {
      if (live.expired()) {
        rt::log::debug(kTorrentStartLog, "timed out waiting for peers, torrent isn't live, closing peer adder");
        co_return EvStatus{};
      }
      continue;
    }
    if (!*addr) {
      rt::log::debug(kTorrentStartLog, "peer_rx closed, closing peer adder");
      co_return EvStatus{};
    }
    rt::log::trace(kTorrentStartLog, "received peer peer={}", to_string(**addr));
    auto lv = live.lock();
    if (!lv) co_return EvStatus{};
    auto added = lv->add_peer_if_not_seen(**addr);
    if (!added) co_return unexpected(added.error().into_value());
  }
}

}  // namespace libpeerweave
