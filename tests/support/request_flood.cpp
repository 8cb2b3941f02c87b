#include "support/request_flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

namespace {

constexpr std::uint32_t kBlock = 16384;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Handshake and Interested.
std::vector<std::uint8_t> opening(const RequestFloodOptions& o) {
  std::vector<std::uint8_t> out;
  out.push_back(19);
  const std::string proto = "BitTorrent protocol";
  out.insert(out.end(), proto.begin(), proto.end());
  std::array<std::uint8_t, 8> reserved{};
  if (o.fast_extension) reserved[7] |= 0x04;
  out.insert(out.end(), reserved.begin(), reserved.end());
  out.insert(out.end(), o.info_hash.begin(), o.info_hash.end());
  const std::string id = "-FL0001-floodfloodfl";
  out.insert(out.end(), id.begin(), id.end());
  put_u32(out, 1);
  out.push_back(2);
  return out;
}

// Requests for every whole block of the torrent in turn, as many as fill about 64 KiB; sent
// again and again.
std::vector<std::uint8_t> requests(const RequestFloodOptions& o, std::uint64_t& count) {
  std::vector<std::uint8_t> out;
  const std::uint64_t blocks = o.total_length / kBlock;
  const std::uint32_t per_piece = o.piece_length / kBlock;
  for (std::uint64_t k = 0; k < 3855; ++k) {
    const std::uint64_t b = k % blocks;
    put_u32(out, 13);
    out.push_back(6);
    put_u32(out, static_cast<std::uint32_t>(b / per_piece));
    put_u32(out, static_cast<std::uint32_t>(b % per_piece) * kBlock);
    put_u32(out, kBlock);
  }
  count = 3855;
  return out;
}

// Writes all of `data` unless the flood stops or the connection fails; how many bytes went.
std::size_t send_all(int fd, const std::vector<std::uint8_t>& data, const std::atomic<bool>& stop) {
  std::size_t at = 0;
  while (at < data.size() && !stop.load()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    break;
  }
  return at;
}

}  // namespace

RequestFlood::RequestFlood(RequestFloodOptions o) : o_(o), hello_(opening(o_)) {
  std::uint64_t per_batch = 0;
  batch_ = requests(o_, per_batch);  // one for every connection, so that the flood's own memory is small
  for (unsigned k = 0; k < std::max(o_.connections, 1u); ++k) threads_.emplace_back([this, k] { run(k); });
}

RequestFlood::~RequestFlood() { stop(); }

void RequestFlood::stop() {
  stop_.store(true);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void RequestFlood::run(unsigned k) {
  const auto& hello = hello_;
  const auto& batch = batch_;
  while (!stop_.load()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    // A small receive window: the seeder's answers pile up on its side, not in our buffers.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval tick{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
    if (o_.own_addresses) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + k);  // 127.0.0.2 onwards
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(o_.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && send_all(fd, hello, stop_) == hello.size()) {
      connections_.fetch_add(1);
      const auto since = std::chrono::steady_clock::now();
      for (;;) {
        const std::size_t n = send_all(fd, batch, stop_);
        requests_.fetch_add(n / 17);
        if (n < batch.size()) break;
      }
      // A connection the seeder refuses ends as soon as its handshake is read; one it takes lasts
      // until its writes to us time out (seconds).
      if (!stop_.load() && std::chrono::steady_clock::now() - since < std::chrono::seconds(1)) refused_.fetch_add(1);
    }
    ::close(fd);
    if (!stop_.load()) std::this_thread::sleep_for(o_.reconnect_after);
  }
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

std::uint64_t peak_growth_during(pid_t pid, std::chrono::milliseconds length, std::uint64_t before) {
  std::uint64_t peak = before;
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, resident_bytes(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  peak = std::max(peak, resident_bytes(pid));
  return peak - before;
}

}  // namespace test_support
