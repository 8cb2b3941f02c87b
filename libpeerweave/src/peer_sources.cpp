#include "peer_sources.hpp"

#include <set>

#include "rt/log.hpp"

namespace libpeerweave {

namespace {
constexpr std::string_view kLog = "libpeerweave::session";
}

std::vector<std::string> announce_trackers(const Session& session, const InfoHash& info_hash,
                                           std::vector<std::string> trackers, bool is_private) {
  if (session.config.tracker_announces_off) return {};
  if (is_private) {
    if (trackers.size() > 1) {
      rt::log::warn(kLog, "private trackers are not fully implemented, so using only the first tracker info_hash={}",
                    info_hash.to_hex());
      trackers.resize(1);
    }
    // The session's public defaults would leak a private torrent to trackers that must not know it.
    return trackers;
  }
  trackers.insert(trackers.end(), session.config.default_trackers.begin(), session.config.default_trackers.end());
  return trackers;
}

PeerStream make_peer_stream(const SessionHandle& session, PeerStreamRequest req) {
  const std::optional<std::uint16_t> port = req.announce ? session->config.announce_port : std::nullopt;
  PeerStream dht;
  PeerStream lsd;
  if (!req.is_private) {
    if (session->config.dht) dht = session->config.dht->get_peers(req.info_hash, port);
    if (session->config.lsd) lsd = session->config.lsd->announce(req.info_hash, port);
  }
  auto list = announce_trackers(*session, req.info_hash, std::move(req.trackers), req.is_private);
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& t : list)
    if (seen.insert(t).second) unique.push_back(std::move(t));
  PeerStream trackers;
  if (!unique.empty() && session->config.tracker_client && session->config.http) {
    TrackerAnnounce a{req.info_hash, session->config.peer_id, std::move(unique), session, req.forced_interval,
                      session->config.announce_port.value_or(kFallbackAnnouncePort), *session->config.http};
    trackers = session->config.tracker_client->announce(std::move(a));
  }
  PeerStream merged = merge_fair(std::move(dht), std::move(trackers));
  if (!req.initial_peers.empty()) merged = merge_fair(std::move(merged), peer_list_source(std::move(req.initial_peers)));
  merged = merge_fair(std::move(merged), std::move(lsd));
  return merged;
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
  r.is_private = meta && meta->info.is_private;
  return make_peer_stream(session, std::move(r));
}

}  // namespace libpeerweave
