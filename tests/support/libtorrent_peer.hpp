#pragma once
// A python3-libtorrent peer on loopback (tests/support/libtorrent_peer.py), for engine interop
// tests: seeder or downloader of one torrent, with the encryption policy, transports and upload
// limit a test asks for. Started by the constructor, which waits until it listens; ended cleanly
// by the destructor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace test_support {

class LibtorrentPeer {
 public:
  enum class Encryption { plain, enabled, forced };
  enum class Transport { tcp, utp, both };

  struct Options {
    std::filesystem::path save_path;       // holds the data of a seed, receives a download's
    std::optional<std::filesystem::path> torrent;   // the torrent to seed or download
    std::optional<std::string> create;     // make a torrent of this file (relative to save_path)...
    std::optional<std::filesystem::path> torrent_out;  // ...written here, then seed it
    std::uint32_t piece_size = 16384;
    std::optional<std::string> info_hash;  // download from a bare info hash (metadata from peers)
    Encryption encryption = Encryption::enabled;
    enum class Level { plaintext, rc4, both } enc_level = Level::both;  // what encryption may carry
    Transport transport = Transport::tcp;
    std::uint32_t upload_limit = 0;        // bytes per second, 0 = none
    std::uint32_t peer_timeout = 0;        // seconds of silence before libtorrent drops a peer
    std::vector<std::string> connect;      // "host:port" to dial once started
    bool seed_unverified = false;          // seed the data as it is, unchecked (a corrupted copy)
    bool paused = false;                   // refuse peers until the "resume" command
    std::string listen_ip = "127.0.0.1";
    std::vector<std::string> trackers;     // announce URLs added to the torrent
    std::optional<std::string> netns;      // run inside this network namespace
  };

  // Throws std::runtime_error when the peer does not start within 60 s.
  explicit LibtorrentPeer(const Options& options);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& info_hash_hex() const { return info_hash_; }

  // Sends one command of the script ("peers", "status", "connect HOST PORT") and returns its
  // JSON reply line; empty when the peer did not answer in time.
  std::string command(const std::string& line);

  // Ends the peer at once (SIGKILL), as a crash would: its sockets close now. The ordinary end
  // (destructor) is an orderly shutdown that can keep serving requested data for seconds.
  void kill() { child_.terminate(std::chrono::milliseconds(0)); }

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
  std::string info_hash_;
};

// The script's path inside the source tree (VELMORA_SOURCE_DIR, set by ctest).
std::string libtorrent_peer_script();

}  // namespace test_support
