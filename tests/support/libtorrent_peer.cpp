/*
 * Runs a Python peer script as a child process and talks to it in lines over its stdin and stdout.
 * The options become command-line arguments, the first output line supplies the port and info
 * hash, and after that each command is answered by one line.
 */
#include "support/libtorrent_peer.hpp"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {

std::vector<std::string> argv_for(const LibtorrentPeer::Options& o) {
  std::vector<std::string> a;
  // The namespace command has to come first, since it runs the rest of the vector as its own
  // command.
  if (o.netns) a = {"/usr/sbin/ip", "netns", "exec", *o.netns};
  a.insert(a.end(), {"/usr/bin/python3", libtorrent_peer_script(), "--save-path", o.save_path.string()});
  a.insert(a.end(), {"--listen-ip", o.listen_ip});
  for (const auto& t : o.trackers) a.insert(a.end(), {"--tracker", t});
  if (o.torrent) a.insert(a.end(), {"--torrent", o.torrent->string()});
  if (o.create) a.insert(a.end(), {"--create", *o.create});
  if (o.torrent_out) a.insert(a.end(), {"--torrent-out", o.torrent_out->string()});
  a.insert(a.end(), {"--piece-size", std::to_string(o.piece_size)});
  if (o.info_hash) a.insert(a.end(), {"--info-hash", *o.info_hash});
  const char* enc = o.encryption == LibtorrentPeer::Encryption::plain     ? "plain"
                    : o.encryption == LibtorrentPeer::Encryption::forced ? "forced"
                                                                          : "enabled";
  a.insert(a.end(), {"--enc", enc});
  using L = LibtorrentPeer::Options::Level;
  a.insert(a.end(), {"--enc-level", o.enc_level == L::rc4 ? "rc4" : o.enc_level == L::plaintext ? "plaintext" : "both"});
  const char* transport = o.transport == LibtorrentPeer::Transport::utp    ? "utp"
                          : o.transport == LibtorrentPeer::Transport::both ? "both"
                                                                            : "tcp";
  a.insert(a.end(), {"--transport", transport});
  a.insert(a.end(), {"--upload-limit", std::to_string(o.upload_limit)});
  // A timeout of 0 leaves the flag out, whereas an upload limit of 0 is still passed.
  if (o.peer_timeout) a.insert(a.end(), {"--peer-timeout", std::to_string(o.peer_timeout)});
  for (const auto& c : o.connect) a.insert(a.end(), {"--connect", c});
  if (o.seed_unverified) a.push_back("--seed-unverified");
  if (o.paused) a.push_back("--paused");
  return a;
}

// The value after "key": in the script's one-line JSON greeting.
std::string field(const std::string& json, const std::string& key) {
  // Plain text search for flat JSON without escapes. For {"port": 6881, "x": 1} and key port, it
  // skips the 7 characters of "port": and the space, then stops at the comma, giving 6881. A
  // missing key gives an empty string.
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return {};
  at += key.size() + 3;
  while (at < json.size() && (json[at] == ' ' || json[at] == '"')) ++at;
  auto end = json.find_first_of(",}\"", at);
  return json.substr(at, end - at);
}

}  // namespace

std::string libtorrent_peer_script() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/support/libtorrent_peer.py";
}

LibtorrentPeer::LibtorrentPeer(const Options& options) : child_(argv_for(options)) {
  auto greeting = child_.read_line(std::chrono::seconds(60));
  // Throwing here still destroys child_, which ends the process.
  if (!greeting) throw std::runtime_error("libtorrent peer did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(field(*greeting, "port")));
  info_hash_ = field(*greeting, "info_hash");
}

// Replies are matched to commands by order alone, which works because the constructor has already
// consumed the greeting. An empty result also means the child stopped reading.
std::string LibtorrentPeer::command(const std::string& line) {
  if (!child_.write_line(line)) return {};
  return child_.read_line(std::chrono::seconds(30)).value_or(std::string{});
}

}  // namespace test_support
