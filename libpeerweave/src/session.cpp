/*
 * Fills the gaps in a session's configuration, keeps its torrents in a table by id and samples its
 * transfer counters. Reads of the table take table_m_ shared and changes take it exclusively. What
 * a lookup hands out is a shared pointer or a copy, so a torrent found here stays alive after
 * another task removes it from the table.
 */
#include "libpeerweave/session.hpp"

#include "libpeerweave-peer-protocol/limits.hpp"
#include "own_addresses.hpp"
#include "rt/time.hpp"
#include "session_view.hpp"

namespace libpeerweave {

namespace {

SessionConfig with_defaults(SessionConfig c) {
  // With no executor there is no clock to ask, so the statistics then start from a default
  // Instant.
  if (!c.stats) c.stats = std::make_shared<SessionStats>(c.executor ? rt::clock_for(c.executor).now() : rt::Instant{});
  if (!c.init_semaphore) c.init_semaphore = std::make_shared<rt::Semaphore>(1);
  if (!c.bitfield_store) c.bitfield_store = std::make_shared<InMemoryBitfieldStore>();
  if (!c.services.live) c.services.live = standby_live_torrent_factory();
  if (!c.rate_limits) c.rate_limits = new_rate_limits(std::nullopt, std::nullopt);
  return c;
}

}  // namespace

Session::Session(SessionConfig c) : config(with_defaults(std::move(c))), own_addresses_(std::make_shared<OwnAddresses>()) {}

void Session::insert_own_address(const IpAddr& ip) { own_addresses_->insert(ip); }
bool Session::is_own_address(const IpAddr& ip) const { return own_addresses_->contains(ip); }

SessionView session_view(const std::shared_ptr<Session>& s) {
  SessionView v;
  v.executor = s->config.executor;
  v.session = s;
  v.stats = s->config.stats;
  v.rate_limits = s->config.rate_limits;
  v.blocklist = s->config.blocklist;
  v.allowlist = s->config.allowlist;
  v.own_addresses = s->own_addresses_;
  v.tcp_listen_addr = s->config.tcp_listen_addr;
  v.dht = s->config.dht;
  v.ipv4_only = s->config.ipv4_only;
  return v;
}

std::shared_ptr<ManagedTorrent> Session::get_torrent(const TorrentIdOrHash& key) const {
  std::shared_lock l(table_m_);
  if (const auto* id = std::get_if<TorrentId>(&key)) {
    auto it = torrents_.find(*id);
    return it == torrents_.end() ? nullptr : it->second;
  }
  const auto& ih = std::get<InfoHash>(key);
  // The table is keyed by id alone, so a hash is found by walking it.
  for (const auto& [id, t] : torrents_)
    if (t->info_hash() == ih) return t;
  return nullptr;
}

std::vector<std::pair<TorrentId, std::shared_ptr<ManagedTorrent>>> Session::torrent_list() const {
  std::shared_lock l(table_m_);
  return {torrents_.begin(), torrents_.end()};
}

std::vector<TorrentId> Session::torrent_ids() const {
  std::shared_lock l(table_m_);
  std::vector<TorrentId> out;
  for (const auto& [id, t] : torrents_) out.push_back(id);
  return out;
}

// An entry matches on its id or on its hash. The table lock ends with the call, so the answer
// still holds at a following insert only if the caller keeps the add lock across both.
std::shared_ptr<ManagedTorrent> Session::find_duplicate(const InfoHash& ih, TorrentId id) const {
  std::shared_lock l(table_m_);
  for (const auto& [tid, t] : torrents_)
    if (tid == id || t->info_hash() == ih) return t;
  return nullptr;
}

void Session::insert_torrent(TorrentId id, std::shared_ptr<ManagedTorrent> t) {
  std::unique_lock l(table_m_);
  torrents_[id] = std::move(t);
}

std::shared_ptr<ManagedTorrent> Session::remove_torrent(TorrentId id) {
  std::unique_lock l(table_m_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return nullptr;
  // Moved out before the erase, so the caller receives the table's reference and the erase cannot
  // destroy the torrent under the lock.
  auto t = std::move(it->second);
  torrents_.erase(it);
  return t;
}

std::shared_ptr<ManagedTorrent> session_get_torrent(const Session& s, const TorrentIdOrHash& key) {
  return s.get_torrent(key);
}

// Holds the session weakly, so the loop does not keep it alive: the first tick that finds it gone
// ends the loop with a failure.
rt::Task<EvStatus> speed_estimator_loop(std::weak_ptr<Session> session, std::shared_ptr<SessionStats> stats) {
  auto iv = co_await rt::interval(std::chrono::seconds(1), rt::MissedTick::burst);
  for (;;) {
    co_await iv.tick();
    auto s = session.lock();
    if (!s) co_return fail_msg("session is dead");
    const auto now = co_await rt::now();
    stats->down_speed.add_snapshot(stats->fetched_bytes.load(), std::nullopt, now);
    stats->up_speed.add_snapshot(stats->uploaded_bytes.load(), std::nullopt, now);
  }
}

}  // namespace libpeerweave
