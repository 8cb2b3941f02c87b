// Hostile peers against our seeder: one host that opens many connections gets one of them, and
// peers that flood it with requests and never read its answers leave its memory bounded, however
// many of them there are and however long the flood lasts.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

// A plain TCP connection to our seeder from a loopback address of its choice that sends a
// handshake for the torrent; it tells whether the seeder answered with its own handshake (it took
// the connection) or closed it (refused).
class RawPeer {
 public:
  RawPeer(const char* from, std::uint16_t port, const InfoHash& info_hash) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src);
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    std::string hello("\x13" "BitTorrent protocol", 20);
    hello.append(8, '\0');
    hello.append(reinterpret_cast<const char*>(info_hash.bytes.data()), 20);
    hello += "-RP0001-rawpeerrawpe";
    if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return;
    char got[68];
    std::size_t n = 0;
    while (n < sizeof got) {
      const ssize_t r = ::recv(fd_, got + n, sizeof got - n, 0);
      if (r <= 0) return;
      n += static_cast<std::size_t>(r);
    }
    taken_ = std::memcmp(got + 1, "BitTorrent protocol", 19) == 0;
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  [[nodiscard]] bool taken() const { return taken_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

struct Seeding {
  Swarm swarm;
  Engine engine{/*listen=*/true};
  LiveHandle live;
  Seeding(std::size_t size, std::uint32_t piece) : swarm(size, piece) {
    swarm.peers.clear();  // the torrent is all it is needed for
    write_file(engine.out.path / swarm.name, swarm.data);
    AddTorrentOptions o;
    o.allow_overwrite = true;
    live = engine.live(engine.add(swarm, {}, o));
    if (live) EXPECT_TRUE(engine.wait_complete(live, 60s));
  }
  [[nodiscard]] std::uint16_t port() const { return engine.session->config.tcp_listen_addr.value().port(); }
};

// However many connections one host opens, it gets one; another host is taken beside it, and the
// host's next connection once its first has ended.
TEST(HostilePeer, ASecondConnectionFromOneAddressIsRefused) {
  Seeding s(1 << 20, 64 * 1024);
  ASSERT_TRUE(s.live);
  const auto& ih = s.live->info_hash();
  RawPeer first("127.0.0.1", s.port(), ih);
  EXPECT_TRUE(first.taken());
  RawPeer second("127.0.0.1", s.port(), ih);
  EXPECT_FALSE(second.taken()) << "a second connection from 127.0.0.1, from another port, was taken";
  RawPeer other("127.0.0.2", s.port(), ih);
  EXPECT_TRUE(other.taken()) << "another host was refused";
  first.close();
  ASSERT_TRUE(test_support::wait_until([&] { return s.live->peers.counts().live.load() == 1; }, 10s,
                                       "the first connection's end to be seen"));
  RawPeer again("127.0.0.1", s.port(), ih);
  EXPECT_TRUE(again.taken()) << "the host was refused after its first connection ended";
}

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
