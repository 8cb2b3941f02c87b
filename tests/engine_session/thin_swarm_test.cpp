// The thin-swarm DHT re-query on a virtual clock: when it checks, which torrents it searches for,
// how long a search may run, and its end with the session.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libpeerweave/session_services.hpp"
#include "peer_sources.hpp"
#include "rt/rt_test_support.hpp"
#include "rt/spawn.hpp"
#include "rt/time.hpp"

namespace engine_test {
namespace {

using namespace libpeerweave;
using namespace std::chrono_literals;

const SocketAddr kFound(boost::asio::ip::make_address("10.1.2.3"), 6881);

struct SearchLog {
  int started = 0;
  int dropped = 0;
  std::optional<std::uint16_t> port;
};

// A search that finds one address at once and then keeps looking.
class EndlessSearch final : public PeerSource {
 public:
  explicit EndlessSearch(std::shared_ptr<SearchLog> log) : log_(std::move(log)) {}
  ~EndlessSearch() override { ++log_->dropped; }
  rt::Task<std::optional<SocketAddr>> next() override {
    if (!given_) {
      given_ = true;
      co_return kFound;
    }
    auto pause = rt::sleep(std::chrono::hours(24));
    co_await std::move(pause);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<SearchLog> log_;
  bool given_ = false;
};

class ThinSwarmFakeDht final : public DhtNode {
 public:
  std::shared_ptr<SearchLog> log = std::make_shared<SearchLog>();
  PeerStream get_peers(const InfoHash&, std::optional<std::uint16_t> port) override {
    ++log->started;
    log->port = port;
    return std::make_unique<EndlessSearch>(log);
  }
};

struct Requery {
  rt_test::VirtualRt vrt;
  std::shared_ptr<ThinSwarmFakeDht> dht = std::make_shared<ThinSwarmFakeDht>();
  std::shared_ptr<ThinSwarmCheck> torrent = std::make_shared<ThinSwarmCheck>();
  PeerStream stream;
  std::vector<SocketAddr> got;
  bool ended = false;
  rt::JoinHandle<void> drain;

  Requery() {
    stream = thin_swarm_dht_requery([t = torrent] { return *t; }, dht, InfoHash{}, 7000);
    drain = rt::spawn(vrt.ex(), run(this));
    vrt.idle();
  }
  static rt::Task<void> run(Requery* self) {
    for (;;) {
      auto next = self->stream->next();
      auto a = co_await std::move(next);
      if (!a) break;
      self->got.push_back(*a);
    }
    self->ended = true;
  }
  void advance(rt::Duration d) { vrt.rt->advance(d); }
};

TEST(ThinSwarmRequery, SearchesEvery15sWhileLiveWithFewerThan20Peers) {
  Requery q;
  q.torrent->live_peers = 19;
  q.advance(14900ms);
  EXPECT_EQ(q.dht->log->started, 0) << "the first check comes 15 s after the stream starts";
  q.advance(100ms);
  ASSERT_EQ(q.dht->log->started, 1);
  EXPECT_EQ(q.dht->log->port, 7000);
  EXPECT_EQ(q.got, std::vector<SocketAddr>{kFound});

  // A search is dropped after 20 s; the next check is 15 s later.
  q.advance(19900ms);
  EXPECT_EQ(q.dht->log->dropped, 0);
  q.advance(100ms);
  EXPECT_EQ(q.dht->log->dropped, 1);

  struct Turn {
    std::optional<std::uint32_t> live;  // none: paused, initializing or not in the session
    int searches_after;
  };
  const Turn turns[] = {{20, 1}, {std::nullopt, 1}, {0, 2}, {19, 3}};
  for (const auto& t : turns) {
    q.torrent->live_peers = t.live;
    q.advance(15s);
    EXPECT_EQ(q.dht->log->started, t.searches_after) << "live peers " << (t.live ? int(*t.live) : -1);
    if (q.dht->log->started > q.dht->log->dropped) q.advance(20s);
  }
  EXPECT_FALSE(q.ended);
}

TEST(ThinSwarmRequery, EndsAtTheFirstCheckAfterTheSessionIsGone) {
  Requery q;
  q.torrent->live_peers = 3;
  q.advance(15s);
  ASSERT_EQ(q.dht->log->started, 1);
  q.torrent->session_gone = true;
  q.advance(20s);  // the running search is not cut short
  EXPECT_FALSE(q.ended);
  q.advance(15s);
  EXPECT_TRUE(q.ended);
  EXPECT_EQ(q.dht->log->started, 1);
  EXPECT_EQ(q.dht->log->dropped, 1);
}

}  // namespace
}  // namespace engine_test
