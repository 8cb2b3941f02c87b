/*
 * Builds the running form of a torrent out of its paused form. Two unbounded channels are made
 * first: their sending ends go into the new live state, their receiving ends into the loops that
 * serve them. The three torrent-wide loops start only once the state exists, because each is given
 * a handle to it. The factory merely wraps this for callers that know the abstract live torrent.
 */
#include "live_start.hpp"

#include "peer_tasks.hpp"
#include "upload.hpp"

namespace libpeerweave {

namespace {

class LiveFactory final : public LiveTorrentFactory {
 public:
  EvResult<std::shared_ptr<LiveTorrent>> start(PausedTorrentState paused, SessionView session, FatalErrorSender fatal,
                                               rt::CancellationToken token) override {
    auto live = start_live_torrent(std::move(paused), std::move(session), std::move(fatal), std::move(token));
    if (!live) return unexpected(std::move(live).error());
    // Widens the concrete handle to the interface type; ownership stays shared through the same
    // count.
    return std::shared_ptr<LiveTorrent>(std::move(*live));
  }
};

}  // namespace

EvResult<LiveHandle> start_live_torrent(PausedTorrentState paused, SessionView session, FatalErrorSender fatal,
                                        rt::CancellationToken token) {
  auto [peer_tx, peer_rx] = rt::mpsc::unbounded_channel<SocketAddr>();
  // Checked before the state is built, because building it moves the storage and chunk tracker out
  // of `paused`.
  if (!session.session_alive()) return fail_msg("session is dead, cannot start torrent");
  auto [upload_tx, upload_rx] = rt::mpsc::unbounded_channel<UploadRequest>();
  // `token` is copied here, not moved, since the three spawns below still derive their child
  // tokens from it.
  auto live = std::make_shared<LiveTorrentState>(paused, std::move(session), std::move(fatal), token,
                                                 std::move(peer_tx), std::move(upload_tx));
  const auto id = live->id();
  live->spawn_task(fmt::format("[{}]speed_estimator_updater", id), speed_estimator_updater_loop(live),
                   token.child_token(), live->task_span("speed_estimator_updater"));
  live->spawn_task(fmt::format("[{}]peer_adder", id), peer_adder_loop(live, std::move(peer_rx)), token.child_token(),
                   live->task_span("peer_adder"));
  live->spawn_task(fmt::format("[{}]upload_scheduler", id), upload_scheduler_loop(live, std::move(upload_rx)),
                   token.child_token(), live->task_span("upload_scheduler"));
  return live;
}

std::shared_ptr<LiveTorrentFactory> live_torrent_factory() { return std::make_shared<LiveFactory>(); }

}  // namespace libpeerweave
