#pragma once
// A live torrent without peers or files: what it sees of a session, a virtual-clock run time,
// storage in memory and a paused state to start from.

#include <functional>

#include "fixture.hpp"
#include "live_torrent.hpp"
#include "peer_context.hpp"
#include "live_start.hpp"
#include "rt/runtime.hpp"
#include "session_view.hpp"

namespace libpeerweave::test {

class MemStorage : public TorrentStorage {
 public:
  EvStatus init(const StorageParams&, const TorrentMetadata&) override { return {}; }
  EvStatus read_exact_at(std::size_t, std::uint64_t, MutByteSpan) override { return {}; }
  EvStatus write_all_at(std::size_t, std::uint64_t, ByteSpan) override { return {}; }
  EvResult<std::size_t> write_two_parts_at(std::size_t, std::uint64_t, ByteSpan a, ByteSpan b) override {
    return a.size() + b.size();
  }
  EvStatus remove_file(std::size_t, const std::string&) override { return {}; }
  EvStatus remove_directory_if_empty(const std::string&) override { return {}; }
  EvStatus ensure_file_length(std::size_t, std::uint64_t) override { return {}; }
  EvResult<std::unique_ptr<TorrentStorage>> take() override {
    ++*takes;
    return std::unique_ptr<TorrentStorage>(std::make_unique<MemStorage>());
  }
  EvStatus on_piece_completed(PieceIndex) override { return {}; }
  std::shared_ptr<int> takes = std::make_shared<int>(0);
};

struct World {
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<int> session = std::make_shared<int>(0);  // stands for the session's life
  std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>(clock->now());
  Torrent t;

  explicit World(std::uint64_t total = 8 * 65536, std::uint32_t piece = 65536) : t(total, piece) {
    rt::RuntimeOptions o;
    o.flavor = rt::RuntimeOptions::Flavor::current_thread;
    o.clock = clock;
    runtime = rt::Runtime::create(std::move(o)).value();
  }

  // What the torrent sees of its session.
  SessionView view() const {
    SessionView v;
    v.executor = runtime->executor();
    v.session = session;
    v.stats = stats;
    return v;
  }

  // `tweak` changes the torrent's options and metadata before they are shared.
  PausedTorrentState paused(const std::function<void(TorrentShared&, TorrentMetadata&)>& tweak = {}) {
    auto shared = std::make_shared<TorrentShared>();
    shared->id = 7;
    auto meta = std::make_shared<TorrentMetadata>();
    meta->info.lengths = t.lengths;
    meta->files = t.files;
    if (tweak) tweak(*shared, *meta);
    return PausedTorrentState{t.make_tracker(), shared, meta, std::make_unique<MemStorage>(), std::make_shared<TorrentStreams>()};
  }
};


// A live peer in the table and its context, as a connected peer task would have them.
struct LivePeer {
  SocketAddr addr;
  WriterQueue writes;
  PeerContextHandle ctx;

  LivePeer(const LiveHandle& live, int n, bool incoming = false) : addr(peer(n)) {
    auto channel = rt::mpsc::unbounded_channel<WriterRequest>();  // clang 14 cannot capture a binding
    auto& tx = channel.first;
    auto& rx = channel.second;
    writes = std::move(rx);
    std::shared_ptr<PeerCounters> counters;
    live->peers.states().with_or_insert(
        addr,
        [&] {
          PeerEntry e;
          e.addr = addr;
          LivePeerState l;
          l.tx = tx;
          e.state = std::move(l);
          return e;
        },
        [&](PeerEntry& e, bool) {
          live->peers.count_new(e, true);
          counters = e.counters;
        });
    ctx = std::make_shared<PeerContext>(live, addr, tx, counters, incoming, rt::CancellationToken());
  }
  template <class F>
  auto with_live(F&& f) {
    return ctx->live->peers.with_live(addr, [&](LivePeerState& l, PeerEntry&) { return f(l); }).value();
  }
};

}  // namespace libpeerweave::test
