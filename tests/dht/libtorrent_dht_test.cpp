// Our node in a small DHT network of libtorrent sessions on loopback (each on its own 127.0.0.x
// address, so nothing leaves the machine): it joins, its table fills, its searches find what
// libtorrent announced, libtorrent finds what it announced, and it keeps its id and table across a
// restart.
#include <gtest/gtest.h>

#include <rt/runtime.hpp>
#include <rt/time.hpp>


#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "libpeerweave-dht/dht.hpp"
#include "libpeerweave-dht/persistence.hpp"
#include "dht/libtorrent_dht.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using namespace libpeerweave;
using namespace libpeerweave::dht;
using dht_test::LibtorrentDht;
namespace fs = std::filesystem;

struct Interop : ::testing::Test {
  test_support::TempDir temp{"velmora-dht-interop"};
  const fs::path dir = temp.path;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<LibtorrentDht> network;

  void SetUp() override {
    {
      std::ofstream f(dir / "episode.bin", std::ios::binary);
      std::mt19937 rng(1);
      for (int i = 0; i < 64 * 1024; ++i) f.put(static_cast<char>(rng()));
    }
    auto r = rt::Runtime::create({});
    ASSERT_TRUE(r.ok());
    runtime = std::move(r).value();
    network = std::make_unique<LibtorrentDht>(6, dir / "episode.bin");
  }
  void TearDown() override {
    network.reset();
    runtime.reset();
  }

  rt::Result<DhtHandle> start(rt::CancellationToken token) {
    DhtPersistenceSettings settings{dir / "dht.json", 1s};
    return runtime->block_on(dht_create_persistent(
        settings, std::nullopt, true,
        std::vector<std::string>{network->routers()[0], network->routers()[1]}, token, std::nullopt));
  }

  static std::size_t table_size(const DhtHandle& dht) {
    std::shared_lock lock(dht->table.mutex);
    return dht->table.table.buckets.size;
  }

  // Polls `done` on the test thread until it holds or `limit` passes.
  template <class F>
  static bool eventually(F&& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }
};

TEST_F(Interop, JoinsFindsAnnouncesAndKeepsItsState) {
  rt::CancellationToken token;
  auto started = start(token);
  ASSERT_TRUE(started.ok()) << started.error().chain();
  DhtHandle dht = *started;

  // Bootstrap fills the table with the libtorrent nodes.
  ASSERT_TRUE(eventually([&] { return table_size(dht) >= 5; }, 60s)) << "table holds " << table_size(dht);

  // The seed's announce is found through get_peers.
  const std::string seeder = network->routers().back().substr(0, network->routers().back().find(':'));
  {
    DhtPeerStream stream = dht_get_peers(dht, *NodeId::from_hex(network->info_hash()), std::nullopt);
    auto found = runtime->block_on([](DhtPeerStream& s, std::string host) -> rt::Task<bool> {
      auto r = co_await rt::timeout(90s, [](DhtPeerStream& s, std::string host) -> rt::Task<bool> {
        while (true) {
          auto a = co_await s.next();
          if (!a) break;
          if (a->address().to_string() == host) co_return true;
        }
        co_return false;
      }(s, host));
      co_return r.ok() && *r;
    }(stream, seeder));
    EXPECT_TRUE(found) << "no peer at " << seeder << " for " << network->info_hash();
  }

  // Our announce reaches the node whose id shares the first 16 bits with the info hash, and a
  // libtorrent search then finds us.
  NodeId close;
  {
    std::shared_lock lock(dht->table.mutex);
    close = routing_table_sorted_by_distance(dht->table.table, NodeId{}, dht->now()).front()->id;
  }
  NodeId hash = close;
  hash.bytes[19] ^= 0x5A;
  DhtPeerStream announcing = dht_get_peers(dht, hash, 7777);
  const bool findable = eventually(
      [&] {
        const std::string reply = network->command("get_peers 0 " + hash.to_hex() + " 3");
        return reply.find("127.0.0.1:7777") != std::string::npos;
      },
      90s);
  EXPECT_TRUE(findable) << "libtorrent did not find our announce of " << hash.to_hex();

  // A restart keeps the node id and the table.
  const NodeId id = dht->id;
  const std::size_t size = table_size(dht);
  const std::uint16_t port = dht->listen_addr.port();
  // A save made after the announce: the state file is renamed into place whole.
  fs::remove(dir / "dht.json");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "dht.json"); }, 30s)) << "no save";
  token.cancel();
  { auto drop = std::move(announcing); }
  dht.reset();
  rt::CancellationToken again;
  // The saved port is bound again: the old node's socket closes once its task has ended, a moment
  // after the cancel, and a port still taken fails the start.
  auto restarted = start(again);
  for (int i = 0; i < 50 && !restarted.ok(); ++i) {
    std::this_thread::sleep_for(100ms);
    restarted = start(again);
  }
  ASSERT_TRUE(restarted.ok()) << restarted.error().chain();
  EXPECT_EQ((*restarted)->listen_addr.port(), port);
  EXPECT_EQ((*restarted)->id, id);
  EXPECT_GE(table_size(*restarted), std::min<std::size_t>(size, 5));
  again.cancel();
}

}  // namespace
