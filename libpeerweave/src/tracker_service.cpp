/*
 * Connects the session to the tracker library. The provider opens one UDP tracker client, spawns
 * the task that reads its replies, and returns a client object that shares it. Each announce
 * through that object hands the library its parameters plus a statistics source, and wraps the
 * resulting stream as a peer source. The statistics source looks the torrent up again on every
 * call, so its numbers follow the torrent through pauses, errors and removal.
 */
#include "tracker_service.hpp"

#include "libpeerweave-tracker-comms/tracker_comms.hpp"
#include "libpeerweave-tracker-comms/udp_tracker_client.hpp"
#include "libpeerweave/session.hpp"
#include "rt/log.hpp"
#include "managed_torrent_access.hpp"
#include "spawn_utils.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kTrackerServiceLog = "libpeerweave::session";
constexpr std::string_view kUdpTrackerLog = "libpeerweave_tracker_comms::tracker_comms_udp";

TrackerTorrentState tracker_state(BriefStateCode c) {
  switch (c) {
    case BriefStateCode::Initializing: return TrackerTorrentState::initializing;
    case BriefStateCode::Paused: return TrackerTorrentState::paused;
    case BriefStateCode::Live: return TrackerTorrentState::live;
    // Falls out to the error result below, which also catches a value that matches no enumerator.
    case BriefStateCode::ErrorOrEmpty: break;
  }
  return TrackerTorrentState::error;
}

class TrackerSource final : public PeerSource {
 public:
  explicit TrackerSource(TrackerPeerStream s) : s_(std::move(s)) {}
  rt::Task<std::optional<SocketAddr>> next() override { return s_.next(); }

 private:
  TrackerPeerStream s_;
};

class CommsClient final : public TrackerClient {
 public:
  explicit CommsClient(std::shared_ptr<UdpTrackerClient> udp) : udp_(std::move(udp)) {}
  PeerStream announce(TrackerAnnounce r) override {
    TrackerStartArgs a;
    a.info_hash = r.info_hash;
    a.peer_id = r.peer_id;
    a.trackers = std::move(r.trackers);
    // Holds the session only weakly, so a running announcer does not keep it alive.
    a.stats = std::make_unique<SessionTrackerStats>(r.session, r.info_hash);
    a.forced_interval = r.forced_interval;
    a.port = r.port;
    a.http = std::move(r.http);
    // Copied, not moved: later announces through this client use the same UDP client.
    a.udp = udp_;
    auto stream = tracker_comms_start(std::move(a));
    // The caller gets a null stream and no reason, so it must test the pointer.
    if (!stream) return nullptr;
    return std::make_unique<TrackerSource>(std::move(*stream));
  }

 private:
  std::shared_ptr<UdpTrackerClient> udp_;
};

class CommsProvider final : public TrackerProvider {
 public:
  EvResult<std::shared_ptr<TrackerClient>> create(const rt::Executor& ex, bool ipv4_only, rt::CancellationToken token,
                                                  const rt::log::Span& root) override {
    UdpTrackerClientOptions o;
    o.ipv4_only = ipv4_only;
    // The reader is spawned below instead, so that it runs under this token and log span.
    o.start_reader = false;
    auto udp = UdpTrackerClient::create(ex, o, token);
    if (!udp) return unexpected(ErrorValue::from_rt(udp.error()));
    // The task gets its own reference to the client, so replies can be read for as long as the
    // task runs, whoever else lets go. The token was copied above and is moved only here, at its
    // last use.
    spawn_cancellable(ex, std::string(kUdpTrackerLog), "udp_tracker", std::move(token), read_replies(*udp),
                      root.child(rt::log::Level::debug, std::string(kUdpTrackerLog), "udp_tracker"));
    return std::shared_ptr<TrackerClient>(std::make_shared<CommsClient>(std::move(udp).value()));
  }

 private:
  static rt::Task<EvStatus> read_replies(std::shared_ptr<UdpTrackerClient> client) {
    co_await udp_tracker_socket_reader(std::move(client));
    co_return EvStatus{};
  }
};

}  // namespace

TrackerStats SessionTrackerStats::get_stats() {
  TrackerStats s;
  auto session = session_.lock();
  auto t = session ? session->get_torrent(info_hash_) : nullptr;
  if (!t) {
    rt::log::trace(kTrackerServiceLog, "can't find torrent in the session, using default stats info_hash={}", info_hash_.to_hex());
    return s;
  }
  const auto b = managed_torrent_brief_stats(*t);
  s.state = tracker_state(b.state_code);
  // For a paused torrent of 100 bytes with 30 done, left becomes 70; progress of 120 is clamped to
  // 100 and gives 0 instead of wrapping around.
  s.total_bytes = b.total_bytes;
  // Until the check has said what is on disk, everything counts as still needed.
  s.left = b.state_code == BriefStateCode::Paused ? b.total_bytes - std::min(b.progress_bytes, b.total_bytes) : b.total_bytes;
  // Trackers count from the torrent's start: what was received and sent since it went live, and
  // what it still needs, so a complete torrent is a seeder that downloaded nothing.
  if (b.state_code == BriefStateCode::Live) {
    // The live state is fetched separately from the brief statistics and may be gone by now; the
    // totals set above then stand.
    if (auto live = managed_torrent_live(*t)) {
      const auto st = live->stats();
      s.downloaded = st.fetched_bytes;
      s.uploaded = st.uploaded_bytes;
      s.finished = st.finished_downloading;
      if (auto p = live->progress()) {
        s.total_bytes = p->bytes.selected_bytes;
        s.left = p->bytes.needed_bytes;
      }
    }
  }
  // The bound is exclusive: a live torrent with 19 peers asks for more, one with 20 does not.
  s.needs_peers = b.state_code == BriefStateCode::Live && b.live_peers < kThinSwarmPeers;
  return s;
}

std::shared_ptr<TrackerProvider> tracker_comms_provider() { return std::make_shared<CommsProvider>(); }

}  // namespace libpeerweave
