// Block and allow lists against real libtorrent peers: our dial to a listed seeder and the seeder's
// dial to us are both refused, counted and reported, and a magnet's metadata is not fetched from it.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "libpeerweave-core/metainfo.hpp"

namespace live_test {
namespace {

TEST(IpLists, LibtorrentPeersAreRefusedInBothDirections) {
  TempDir lists;
  write_file(lists.path / "block.txt", "loopback:127.0.0.1-127.0.0.1\n");
  write_file(lists.path / "allow.txt", "elsewhere:10.0.0.0-10.255.255.255\n");
  const auto url = [&](const char* name) { return "file://" + (lists.path / name).string(); };
  struct Case {
    const char* name;
    std::optional<std::string> blocklist, allowlist;
    const char* incoming;  // the refusal of the seeder's connection to us
    const char* outgoing;  // the refusal of ours to it
  };
  const Case cases[] = {
      {"blocklist", url("block.txt"), std::nullopt, "Incoming ip 127.0.0.1 is in blocklist",
       "blocked outgoing connection (by the blacklist)"},
      {"allowlist", std::nullopt, url("allow.txt"), "Incoming ip 127.0.0.1 is not in allowlist",
       "blocked outgoing connection (by the allowlist)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm swarm(64 * 1024, 16384);
    LogCapture log(rt::log::Level::debug);
    Engine engine(true, [&](SessionOptions& o) {
      o.blocklist_url = c.blocklist;
      o.allowlist_url = c.allowlist;
    });
    const auto& stats = *engine.session->config.stats;
    auto t = engine.add(swarm, swarm.addrs());
    auto live = engine.live(t);
    ASSERT_TRUE(live);
    EXPECT_TRUE(test_support::wait_until([&] { return stats.blocked_outgoing.load() >= 1; }, 20s,
                                         "our dial to the seeder to be refused"));
    const auto port = engine.session->config.tcp_listen_addr.value().port();
    swarm.peers.front()->command("connect 127.0.0.1 " + std::to_string(port));
    EXPECT_TRUE(test_support::wait_until([&] { return stats.blocked_incoming.load() >= 1; }, 20s,
                                         "the seeder's dial to us to be refused"));
    // Each refusal is counted before it is logged, so the line may still be on its way.
    EXPECT_TRUE(log.wait_for(c.incoming, 1, 10s)) << log.text();
    EXPECT_TRUE(log.wait_for(c.outgoing, 1, 10s)) << log.text();
    EXPECT_EQ(live->stats().checked_bytes, 0u);
  }
}

// The metadata fetch of a magnet dials under the same lists: a listed seeder that would serve the
// metadata is never asked, and with no other peer the add ends.
TEST(IpLists, AMagnetIsNotResolvedThroughAListedPeer) {
  TempDir lists;
  write_file(lists.path / "block.txt", "loopback:127.0.0.1-127.0.0.1\n");
  write_file(lists.path / "allow.txt", "elsewhere:10.0.0.0-10.255.255.255\n");
  const auto url = [&](const char* name) { return "file://" + (lists.path / name).string(); };
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "blocklist" : "allowlist");
    Swarm swarm(64 * 1024, 16384);
    Engine engine(false, [&](SessionOptions& o) {
      (block ? o.blocklist_url : o.allowlist_url) = url(block ? "block.txt" : "allow.txt");
    });
    const auto parsed = parse_torrent_file(as_bytes(read_file(swarm.torrent))).value();
    AddTorrentOptions o;
    o.initial_peers = swarm.addrs();
    o.output_folder = engine.out.path.string();
    auto r = engine.runtime->block_on(
        rt::timeout(60s, session_add_torrent(engine.session, "magnet:?xt=urn:btih:" + parsed.info_hash.to_hex(), o)));
    ASSERT_TRUE(r.ok()) << "the add neither resolved nor ended";
    ASSERT_FALSE(r->ok()) << "the metadata came from a listed peer";
    EXPECT_EQ(r->error().one_line(), "input address stream exhausted, no way to discover torrent metainfo");
    EXPECT_EQ(engine.session->config.stats->blocked_outgoing.load(), 1u);
  }
}

}  // namespace
}  // namespace live_test
