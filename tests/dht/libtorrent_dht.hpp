#pragma once
// A network of libtorrent DHT sessions for the DHT tests (tests/dht/libtorrent_dht.py), one of them
// seeding a file: on loopback addresses of its own, or inside a network namespace the test made.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace dht_test {

using namespace std::chrono_literals;

inline std::string json_field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  while (at < json.size() && (json[at] == ' ' || json[at] == '"')) ++at;
  return json.substr(at, json.find_first_of(",}\"", at) - at);
}

// tests/dht/libtorrent_dht.py: a network of libtorrent DHT sessions, one of them seeding a file.
class LibtorrentDht {
 public:
  // `netns`: run inside that namespace, the sessions on `prefix` + 2, 3, ...
  LibtorrentDht(int nodes, const std::filesystem::path& seed_file, std::optional<std::string> netns = std::nullopt,
                std::string prefix = "127.0.0.")
      : child_(argv(nodes, seed_file, netns, prefix)) {
    auto greeting = child_.read_line(60s);
    if (!greeting) throw std::runtime_error("libtorrent DHT network did not start");
    info_hash_ = json_field(*greeting, "info_hash");
    for (std::size_t at = 0; (at = greeting->find("\"host\": \"", at)) != std::string::npos;) {
      at += 9;
      const std::string host = greeting->substr(at, greeting->find('"', at) - at);
      const std::string port = json_field(greeting->substr(at), "port");
      routers_.push_back(host + ":" + port);
    }
  }

  std::string command(const std::string& line, std::chrono::seconds limit = 30s) {
    if (!child_.write_line(line)) return {};
    return child_.read_line(limit).value_or("");
  }
  const std::vector<std::string>& routers() const { return routers_; }
  const std::string& info_hash() const { return info_hash_; }

 private:
  static std::vector<std::string> argv(int nodes, const std::filesystem::path& seed_file,
                                       const std::optional<std::string>& netns, const std::string& prefix) {
    std::vector<std::string> a;
    if (netns) a = {"/usr/sbin/ip", "netns", "exec", *netns};
    a.insert(a.end(), {"/usr/bin/python3", script(), "--nodes", std::to_string(nodes), "--prefix", prefix,
                       "--seed-file", seed_file.string(), "--torrent-out",
                       (seed_file.parent_path() / "seed.torrent").string()});
    return a;
  }
  static std::string script() {
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/dht/libtorrent_dht.py";
  }
  test_support::ChildProcess child_;
  std::vector<std::string> routers_;
  std::string info_hash_;
};

}  // namespace dht_test
