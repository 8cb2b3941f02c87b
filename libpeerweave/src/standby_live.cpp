/*
 * Supplies a live torrent that transfers nothing: it keeps the paused state it was started with
 * and records the peer addresses offered to it. The factory builds one while the session exists,
 * and pause() gives the state back and cancels the token. One mutex covers the state and the
 * address set; once the state is gone, progress is empty and selection changes and new peers are
 * refused.
 */
#include <mutex>
#include <unordered_set>

#include "libpeerweave/detail/torrent_state.hpp"
#include "session_view.hpp"

namespace libpeerweave {

namespace {

class StandbyLiveTorrent final : public LiveTorrent {
 public:
  StandbyLiveTorrent(PausedTorrentState paused, FatalErrorSender fatal, rt::CancellationToken token)
      : paused_(std::move(paused)), fatal_(std::move(fatal)), token_(std::move(token)) {}

  // Succeeds once: a second call finds no state and gets ChunkTrackerEmpty. The reset() is needed
  // because an optional still counts as filled after its content has been moved out.
  EvResult<PausedTorrentState> pause() override {
    std::lock_guard l(m_);
    if (!paused_) return unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty).into_value());
    token_.cancel();
    auto out = std::move(*paused_);
    paused_.reset();
    return out;
  }
  // No writes are started here, so there is nothing to wait for.
  rt::Task<bool> drain_writes(rt::Duration) override { co_return true; }
  LiveTorrentStats stats() const override {
    LiveTorrentStats s;
    std::lock_guard l(m_);
    // No peer is connected from here, so the addresses seen are all reported as queued too.
    s.peers.seen = static_cast<std::uint32_t>(seen_.size());
    s.peers.queued = s.peers.seen;
    return s;
  }
  std::optional<LiveProgress> progress() const override {
    std::lock_guard l(m_);
    if (!paused_) return std::nullopt;
    return LiveProgress{paused_->chunk_tracker.progress(), paused_->chunk_tracker.file_have_bytes()};
  }
  EvResult<ByteProgress> update_only_files(const std::set<std::size_t>& files) override {
    std::lock_guard l(m_);
    if (!paused_) return unexpected(EngineError(EngineError::Kind::ChunkTrackerEmpty).into_value());
    return chunk_tracker_update_selection(paused_->chunk_tracker, paused_->metadata->files, files);
  }
  void retry_not_needed_peers() override {}
  Expected<bool, EngineError> add_peer_if_not_seen(const SocketAddr& addr) override {
    std::lock_guard l(m_);
    if (!paused_) return unexpected(EngineError(EngineError::Kind::TorrentIsNotLive));
    // True for a new address, false for a repeated one.
    return seen_.insert(addr).second;
  }
  rt::CancellationToken cancellation_token() const override { return token_; }

 private:
  mutable std::mutex m_;
  std::optional<PausedTorrentState> paused_;            // guarded by m_
  std::unordered_set<SocketAddr, SocketAddrHash> seen_;  // guarded by m_
  FatalErrorSender fatal_;
  rt::CancellationToken token_;
};

class StandbyFactory final : public LiveTorrentFactory {
 public:
  EvResult<std::shared_ptr<LiveTorrent>> start(PausedTorrentState paused, SessionView session, FatalErrorSender fatal,
                                               rt::CancellationToken token) override {
    // The view holds the session weakly, so the session may have gone before the start.
    if (!session.session_alive()) return fail_msg("session is dead, cannot start torrent");
    return std::shared_ptr<LiveTorrent>(std::make_shared<StandbyLiveTorrent>(std::move(paused), std::move(fatal), std::move(token)));
  }
};

}  // namespace

std::shared_ptr<LiveTorrentFactory> standby_live_torrent_factory() { return std::make_shared<StandbyFactory>(); }

}  // namespace libpeerweave
