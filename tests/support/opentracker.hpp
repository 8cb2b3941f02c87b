#pragma once
// A real opentracker (Debian's build) on 127.0.0.1 for interop tests, serving HTTP and UDP on one
// port chosen when it starts. Debian builds it with a whitelist: only the info hashes given here
// are served. The destructor ends the process by its pid.
//
//   test_support::Opentracker tracker({info_hash_hex});
//   tracker.register_peer(info_hash_hex, 51413);   // another client announcing
//   ... announce to tracker.http_url() or tracker.udp_url() ...

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class Opentracker {
 public:
  // True when the opentracker program is installed.
  static bool available();

  // Starts the tracker and waits (bounded) until it answers announces with its whitelist loaded.
  // Throws std::runtime_error when it cannot be started.
  // `ip`: the IPv4 address it listens on (one of this host's, e.g. a veth end of a test network).
  explicit Opentracker(std::vector<std::string> info_hashes_hex, std::string ip = "127.0.0.1");
  ~Opentracker();
  Opentracker(const Opentracker&) = delete;
  Opentracker& operator=(const Opentracker&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string http_url() const;  // "http://IP:PORT/announce"
  [[nodiscard]] std::string udp_url() const;   // "udp://IP:PORT"

  // Announces a peer at 127.0.0.1:`peer_port` over HTTP, as another client would; returns the
  // tracker's bencoded reply. `event` empty sends none.
  std::string register_peer(const std::string& info_hash_hex, std::uint16_t peer_port, const std::string& event = "");

 private:
  void stop();

  std::string ip_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
