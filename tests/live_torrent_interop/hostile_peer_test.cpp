// A peer that floods our seeder with requests for blocks we have and never reads our answers: the
// seeder's memory stays bounded however long the flood lasts.

#include <gtest/gtest.h>

#include <cstdio>

#include "harness.hpp"
#include "support/request_flood.hpp"

// A sanitizer's allocator holds freed memory back (the address sanitizer's quarantine), so the
// resident size says nothing of ours there: the flood still runs, only its size is not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_FLOOD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_FLOOD_SANITIZED 1
#endif
#endif
#ifndef VELMORA_FLOOD_SANITIZED
#define VELMORA_FLOOD_SANITIZED 0
#endif

namespace live_test {
namespace {

TEST(HostilePeer, RequestFloodThatNeverReadsKeepsMemoryBounded) {
  const std::size_t size = 8 * 1024 * 1024;
  const std::uint32_t piece = 256 * 1024;
  Swarm swarm(size, piece);
  swarm.peers.clear();  // the torrent is all it is needed for
  Engine engine(/*listen=*/true);
  write_file(engine.out.path / swarm.name, swarm.data);
  AddTorrentOptions o;
  o.allow_overwrite = true;
  auto t = engine.add(swarm, {}, o);
  auto live = engine.live(t);
  ASSERT_TRUE(live);
  ASSERT_TRUE(engine.wait_complete(live, 60s));

  test_support::RequestFloodOptions f;
  f.port = engine.session->config.tcp_listen_addr.value().port();
  f.info_hash = live->info_hash().bytes;
  f.total_length = size;
  f.piece_length = piece;
  const auto before = test_support::resident_bytes();
  test_support::RequestFlood flood(f);
  const auto growth = test_support::peak_growth_during(0, 4s, before);
  flood.stop();
  std::printf("resident memory grew by %.1f MiB under %llu requests on %llu connections\n", growth / 1048576.0,
              static_cast<unsigned long long>(flood.requests_sent()), static_cast<unsigned long long>(flood.connections()));
  if (!VELMORA_FLOOD_SANITIZED) {
    ASSERT_GE(flood.requests_sent(), 100'000u) << "the flood did not get going";
    EXPECT_LT(growth, 64u << 20) << "resident memory grew by " << (growth >> 20) << " MiB under "
                                 << flood.requests_sent() << " requests";
  }
  // It was served while it flooded, not just dropped.
  EXPECT_GT(live->counters.uploaded_bytes.load(), 0u);
}

}  // namespace
}  // namespace live_test
