#pragma once
// A hostile peer for memory tests: a raw TCP connection to a loopback seeder that sends a plain
// handshake, Interested, and then 16 KiB Requests for blocks the seeder has, as fast as the socket
// takes them, and never reads a byte of the answers. When the seeder drops it, it connects again.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace test_support {

struct RequestFloodOptions {
  std::uint16_t port = 0;
  std::array<std::uint8_t, 20> info_hash{};
  std::uint64_t total_length = 0;  // of the torrent: only whole 16 KiB blocks are asked for
  std::uint32_t piece_length = 0;
  bool fast_extension = true;  // announce the fast extension in the handshake
};

class RequestFlood {
 public:
  explicit RequestFlood(RequestFloodOptions o);
  ~RequestFlood();
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  // Ends the flood and closes the connection.
  void stop();
  [[nodiscard]] std::uint64_t requests_sent() const { return requests_.load(); }
  [[nodiscard]] std::uint64_t connections() const { return connections_.load(); }

 private:
  void run();

  RequestFloodOptions o_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::thread thread_;
};

// Resident memory of a process in bytes (this one when `pid` is 0); 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid = 0);

// The largest resident size of `pid` (this process when 0) over the next `length`, sampled every
// 50 ms, less `before`.
std::uint64_t peak_growth_during(pid_t pid, std::chrono::milliseconds length, std::uint64_t before);

}  // namespace test_support
