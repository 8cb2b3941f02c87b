// Downloads from real libtorrent seeders: whole pieces and cooperative pieces, a rate-limited
// seeder among fast ones, a torrent of very many small pieces, and limited transfers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace live_test {
namespace {

struct Case {
  const char* name;
  std::size_t size;
  std::uint32_t piece;
};

class Download : public ::testing::TestWithParam<Case> {};

TEST_P(Download, CompletesFromSeveralSeedersAndMatchesTheSource) {
  const auto c = GetParam();
  Swarm swarm(c.size, c.piece);
  swarm.add_seeder();
  swarm.add_seeder(256 * 1024);  // a slow one: its pieces get stolen or re-issued
  LogCapture log(rt::log::Level::trace);
  Engine engine;
  auto t = engine.add(swarm, swarm.addrs());
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  ASSERT_TRUE(engine.wait_complete(live, 120s));
  EXPECT_EQ(diff_at(engine.downloaded(swarm), swarm.data), "");
  const auto stats = live->stats();
  EXPECT_EQ(stats.checked_bytes, c.size);
  EXPECT_EQ(stats.checked_pieces, (c.size + c.piece - 1) / c.piece);
  // Whole pieces: the first peer reserves most of this small torrent at once, so the others only
  // get work by stealing or helping (endgame). Shared pieces re-issue chunks only when a deadline
  // passes, which these fast seeders often never let happen.
  if (c.piece / 16384 <= 15) {
    const auto steals = log.count("stole piece"), helps = log.count("help piece");
    EXPECT_GE(steals + helps, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, Download,
                         ::testing::Values(Case{"whole_16k", 3 * 1024 * 1024 + 12345, 16384},
                                           Case{"whole_128k", 4 * 1024 * 1024, 128 * 1024},
                                           Case{"coop_1m", 6 * 1024 * 1024 + 777, 1024 * 1024}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace live_test

namespace live_test {
namespace {

// With rate limits every chunk waits for the limiter: requests go out one by one, uploads pace.
TEST(RateLimits, LimitedDownloadAndLimitedUploadComplete) {
  const std::size_t size = 2 * 1024 * 1024 + 5;
  Swarm swarm(size, 256 * 1024);
  Engine engine;
  AddTorrentOptions o;
  o.rate_limits.download_bps = 4 * 1024 * 1024;
  auto t = engine.add(swarm, swarm.addrs(), o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  ASSERT_TRUE(engine.wait_complete(live, 60s));
  EXPECT_EQ(diff_at(engine.downloaded(swarm), swarm.data), "");

  Engine seed;
  write_file(seed.out.path / swarm.name, swarm.data);
  auto& leecher = swarm.add_leecher();
  AddTorrentOptions so;
  so.allow_overwrite = true;
  so.rate_limits.upload_bps = 4 * 1024 * 1024;
  auto st = seed.add(swarm, {loopback(leecher.port())}, so);
  ASSERT_TRUE(seed.live(st));
  auto status = nlohmann::json::parse(leecher.command("wait_seeding 25"));
  EXPECT_TRUE(status.at("is_seeding").get<bool>()) << status.dump();
  EXPECT_EQ(status.at("hash_failures").get<int>(), 0) << "a piece we sent failed its hash";
}

}  // namespace
}  // namespace live_test

namespace live_test {
namespace {

// More pieces than the peer writer's buffer has bytes: once pieces are verified, every new
// connection starts with a bitfield that must go out whole. We start with all but the last pieces
// on disk, so both the seeder and the leecher get such a bitfield from us; downloading all 132,500
// pieces would take minutes on a slow or busy machine and prove nothing more here.
TEST(ManyPieces, DownloadedFromLibtorrentThenServedToALibtorrentLeecher) {
  const std::uint32_t piece = 1024;
  const std::size_t count = 132'500, missing = 3'000;
  const std::size_t size = count * piece - 100;
  Swarm swarm(size, piece);
  Engine engine(true);
  std::string partial = swarm.data;
  std::fill(partial.begin() + static_cast<std::ptrdiff_t>((count - missing) * piece), partial.end(), '\0');
  write_file(engine.out.path / swarm.name, partial);
  AddTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(swarm, swarm.addrs(), o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  // The seeder may already have sent a few pieces; never more needed than the missing tail.
  EXPECT_LE(live->chunk_tracker_progress_snapshot()->needed_bytes, missing * piece - 100);
  ASSERT_TRUE(engine.wait_complete(live, 180s));
  EXPECT_EQ(diff_at(engine.downloaded(swarm), swarm.data), "");

  auto& leecher = swarm.add_leecher();
  const auto port = engine.session->config.tcp_listen_addr.value().port();
  leecher.command("connect 127.0.0.1 " + std::to_string(port));
  std::int64_t pieces = 0;
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        const auto reply = leecher.command("status");
        if (reply.empty()) return false;
        pieces = nlohmann::json::parse(reply).at("num_pieces").get<std::int64_t>();
        return pieces >= 100;
      },
      60s, "the libtorrent leecher to get pieces from us"))
      << pieces;
}

}  // namespace
}  // namespace live_test
