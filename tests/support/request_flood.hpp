#pragma once
// A hostile peer for memory tests: raw TCP connections to a loopback seeder that each send a plain
// handshake, Interested, and then 16 KiB Requests for blocks the seeder has, as fast as the socket
// takes them, and never read a byte of the answers. When the seeder drops one, it connects again.
// Several connections come from one loopback address, or each from an address of its own
// (127.0.0.2, 127.0.0.3, ...: all of 127/8 is the loopback interface).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace test_support {

struct RequestFloodOptions {
  std::uint16_t port = 0;
  std::array<std::uint8_t, 20> info_hash{};
  std::uint64_t total_length = 0;  // of the torrent: only whole 16 KiB blocks are asked for
  std::uint32_t piece_length = 0;
  bool fast_extension = true;  // announce the fast extension in the handshake
  unsigned connections = 1;     // at once, each on a thread of its own
  bool own_addresses = false;   // each connection from its own source address, else all from 127.0.0.1
  // How long a dropped connection waits before it connects again.
  std::chrono::milliseconds reconnect_after{100};
};

class RequestFlood {
 public:
  explicit RequestFlood(RequestFloodOptions o);
  ~RequestFlood();
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  // Ends the flood and closes the connections.
  void stop();
  [[nodiscard]] std::uint64_t requests_sent() const { return requests_.load(); }
  // Connections made so far (each reconnection counts).
  [[nodiscard]] std::uint64_t connections() const { return connections_.load(); }
  // Connections the seeder ended within a second of their handshake.
  [[nodiscard]] std::uint64_t refused() const { return refused_.load(); }

 private:
  void run(unsigned k);

  RequestFloodOptions o_;
  std::vector<std::uint8_t> hello_, batch_;  // what each connection sends: once, then again and again
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::vector<std::thread> threads_;
};

// Resident memory of a process in bytes (this one when `pid` is 0); 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid = 0);

// The largest resident size of `pid` (this process when 0) over the next `length`, sampled every
// 50 ms, less `before`.
std::uint64_t peak_growth_during(pid_t pid, std::chrono::milliseconds length, std::uint64_t before);

}  // namespace test_support
