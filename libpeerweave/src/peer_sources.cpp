/*
 * Gathers the places a torrent can learn peer addresses from and folds them into one stream that
 * the caller pulls with next(). torrent_peer_sources fills a request from a managed torrent,
 * make_peer_stream opens the sources that the session's configuration and the private flag allow,
 * and merge_peer_sources joins them in pairs. A source that does not apply stays null and drops
 * out of the merge. The thin-swarm stream is the one source implemented here: it alternates
 * between waiting and passing on a DHT search while the swarm is small.
 */
#include "peer_sources.hpp"

#include <set>

#include "rt/log.hpp"
#include "rt/time.hpp"
#include "tracker_service.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kPeerSourcesLog = "libpeerweave::session";
constexpr rt::Duration kThinSwarmEvery = std::chrono::seconds(15);
constexpr rt::Duration kThinSwarmSearch = std::chrono::seconds(20);

// Cancellation-safe: the merge races this stream against the others, so the wait's deadline and
// the running search are kept across abandoned calls.
class ThinSwarmRequery final : public PeerSource {
 public:
  ThinSwarmRequery(ThinSwarmLookup lookup, std::shared_ptr<DhtNode> dht, InfoHash ih, std::optional<std::uint16_t> port)
      : lookup_(std::move(lookup)), dht_(std::move(dht)), info_hash_(ih), port_(port) {}

  // A set search_ means a search is being drained, otherwise the stream is waiting for its next
  // check. The 15 s start only after a search has ended, so searches that use their full 20 s
  // begin 35 s apart.
  rt::Task<std::optional<SocketAddr>> next() override {
    for (;;) {
      if (search_) {
        // The deadline is fixed when the search starts, so the 20 s cover the whole search and do
        // not start again with each address found.
        auto found = rt::timeout_at(search_end_, search_->next());
        auto step = co_await std::move(found);
        if (step && *step) co_return **step;
        search_.reset();  // its time is up, or it ended
      }
      if (!dht_) co_return std::nullopt;
      // Set only when no wait is pending: a call abandoned during the sleep leaves the deadline
      // behind, and the next call sleeps just the remainder.
      if (!wait_until_) {
        auto now = rt::now();
        wait_until_ = co_await std::move(now) + kThinSwarmEvery;
      }
      auto wait = rt::sleep_until(*wait_until_);
      co_await std::move(wait);
      wait_until_.reset();
      const ThinSwarmCheck c = lookup_();
      if (c.session_gone) {
        // With dht_ gone and no search running, later calls end at once instead of waiting again.
        dht_.reset();
        co_return std::nullopt;
      }
      // No count (not live) and enough peers both lead to a fresh wait. A live torrent with 0
      // peers does search, so none and 0 must stay distinct.
      if (!c.live_peers || *c.live_peers >= kThinSwarmPeers) continue;
      rt::log::trace(kPeerSourcesLog, "thin swarm: re-querying DHT info_hash={} live={}", info_hash_.to_hex(), *c.live_peers);
      search_ = dht_->get_peers(info_hash_, port_);
      auto now = rt::now();
      search_end_ = co_await std::move(now) + kThinSwarmSearch;
    }
  }

 private:
  ThinSwarmLookup lookup_;
  std::shared_ptr<DhtNode> dht_;
  InfoHash info_hash_;
  std::optional<std::uint16_t> port_;
  std::optional<rt::Instant> wait_until_;
  PeerStream search_;
  rt::Instant search_end_{};
};

}  // namespace

std::optional<std::uint32_t> torrent_live_peers_by_info_hash(const Session& session, const InfoHash& info_hash) {
  auto t = session.get_torrent(info_hash);
  if (!t) return std::nullopt;
  const auto b = managed_torrent_brief_stats(*t);
  if (b.state_code != BriefStateCode::Live) return std::nullopt;
  return b.live_peers;
}

PeerStream thin_swarm_dht_requery(ThinSwarmLookup lookup, std::shared_ptr<DhtNode> dht, InfoHash info_hash,
                                  std::optional<std::uint16_t> announce_port) {
  return std::make_unique<ThinSwarmRequery>(std::move(lookup), std::move(dht), info_hash, announce_port);
}

std::vector<std::string> announce_trackers(const Session& session, const InfoHash& info_hash,
                                           std::vector<std::string> trackers, bool is_private) {
  if (session.config.tracker_announces_off) return {};
  if (is_private) {
    if (trackers.size() > 1) {
      rt::log::warn(kPeerSourcesLog, "private trackers are not fully implemented, so using only the first tracker info_hash={}",
                    info_hash.to_hex());
      trackers.resize(1);
    }
    // The session's public defaults would leak a private torrent to trackers that must not know it.
    return trackers;
  }
  // The torrent's own trackers stay in front, so they keep their place when make_peer_stream
  // removes duplicates.
  trackers.insert(trackers.end(), session.config.default_trackers.begin(), session.config.default_trackers.end());
  return trackers;
}

PeerStream make_peer_stream(const SessionHandle& session, PeerStreamRequest req) {
  // Without a port the DHT and local discovery are still searched. The tracker announce below does
  // not depend on req.announce and takes its port from the session.
  const std::optional<std::uint16_t> port = req.announce ? session->config.announce_port : std::nullopt;
  PeerStream dht;
  PeerStream thin;
  PeerStream lsd;
  if (!req.is_private) {
    if (session->config.dht) {
      dht = session->config.dht->get_peers(req.info_hash, port);
      // A weak reference, so the lookup does not keep the session alive and can report that it has
      // gone.
      std::weak_ptr<Session> weak = session;
      auto lookup = [weak, ih = req.info_hash] {
        auto s = weak.lock();
        if (!s) return ThinSwarmCheck{true, std::nullopt};
        return ThinSwarmCheck{false, torrent_live_peers_by_info_hash(*s, ih)};
      };
      thin = thin_swarm_dht_requery(std::move(lookup), session->config.dht, req.info_hash, port);
    }
    if (session->config.lsd) lsd = session->config.lsd->announce(req.info_hash, port);
  }
  auto list = announce_trackers(*session, req.info_hash, std::move(req.trackers), req.is_private);
  std::vector<std::string> unique;
  std::set<std::string> seen;
  // Keeps the first of equal URLs and the order of the list. The set takes its own copy before the
  // string is moved out.
  for (auto& t : list)
    if (seen.insert(t).second) unique.push_back(std::move(t));
  PeerStream trackers;
  // An empty set still goes to the announcer, which logs that it has nothing to announce to.
  if (session->config.tracker_client && session->config.http) {
    TrackerAnnounce a{req.info_hash, session->config.peer_id, std::move(unique), session, req.forced_interval,
                      session->config.announce_port.value_or(kFallbackAnnouncePort), *session->config.http};
    trackers = session->config.tracker_client->announce(std::move(a));
  }
  PeerSources sources;
  sources.dht = std::move(dht);
  sources.trackers = std::move(trackers);
  sources.thin_swarm = std::move(thin);
  if (!req.initial_peers.empty()) sources.initial_peers = peer_list_source(std::move(req.initial_peers));
  sources.local_discovery = std::move(lsd);
  return merge_peer_sources(std::move(sources));
}

// Each merge gives its two sides the first turn alternately, so the order matters: local
// discovery, merged last, goes first on every second address, while the DHT and the trackers share
// the innermost merge.
PeerStream merge_peer_sources(PeerSources s) {
  PeerStream merged = merge_fair(std::move(s.dht), std::move(s.trackers));
  merged = merge_fair(std::move(merged), std::move(s.thin_swarm));
  merged = merge_fair(std::move(merged), std::move(s.initial_peers));
  return merge_fair(std::move(merged), std::move(s.local_discovery));
}

PeerStream torrent_peer_sources(const ManagedTorrent& t, bool announce) {
  auto session = t.shared().session.lock();
  if (!session) return nullptr;
  auto meta = t.metadata();
  PeerStreamRequest r;
  r.info_hash = t.info_hash();
  r.trackers = t.shared().trackers;
  r.announce = announce;
  r.forced_interval = t.shared().options.forced_interval;
  r.initial_peers = t.shared().options.initial_peers;
  // Without metadata the torrent counts as public, so its DHT and local discovery sources are
  // opened.
  r.is_private = meta && meta->info.is_private;
  return make_peer_stream(session, std::move(r));
}

}  // namespace libpeerweave
