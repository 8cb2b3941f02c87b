/*
 * Bodies of background file jobs: measuring offline storage, and caching torrent metainfo and peer
 * addresses under names built from the info hash. The storing jobs check the hash before building
 * a path from it, then write through the atomic writer without its direct fallback. Peers go
 * through a round trip: the old list is read and parsed, merged behind the current peers,
 * formatted and written back. File errors end a job quietly.
 */
#include "records/blocking_jobs.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "records/user_data.hpp"

namespace velmora_anime {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

uint64_t offline_usage_bytes(const fs::path& folder, const std::optional<fs::path>& second) {
  uint64_t total = dir_size_bytes(folder);
  if (second) {
    const uint64_t more = dir_size_bytes(*second);
    // Tests the remaining room before adding, since an unsigned sum would wrap to a small number.
    total = more > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + more;
  }
  return total;
}

void offline_usage_job(fs::path folder, std::optional<fs::path> second, std::function<void(uint64_t)> send,
                       std::function<void()> repaint) {
  const uint64_t total = offline_usage_bytes(folder, second);
  // The total goes out before the repaint is requested, so that the new frame can show it. Either
  // callback may be empty.
  if (send) send(total);
  if (repaint) repaint();
}

// Both letter cases pass and are kept as given, so on a case-sensitive file system the two
// spellings name different files.
bool is_info_hash_name(std::string_view hash) {
  return hash.size() == 40 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

namespace {

// A torn cache file is worse than a missing one: a failed temporary write or rename stops.
constexpr WriteOptions kCacheWrite{.direct_fallback = false};

void store_metainfo(const fs::path& dir, const std::string& hash, const std::string& metainfo) {
  const fs::path file = dir / (hash + ".torrent");
  std::error_code ec;
  // An existing file is kept as it is. When the check itself fails, nothing is written either, as
  // a file might be there.
  if (fs::exists(file, ec) || ec) return;
  fs::create_directories(dir, ec);
  if (ec) return;
  (void)write_file_atomic(file, metainfo, take_save_ticket(), kCacheWrite);
}

}  // namespace

void store_metainfo_job(fs::path metadata_dir, std::string info_hash, std::string metainfo) {
  // The hash comes from outside (provider rows); anything but hex digits could leave the folder.
  if (!is_info_hash_name(info_hash)) return;
  store_metainfo(metadata_dir, info_hash, metainfo);
}

std::string format_peer(const tcp::endpoint& peer) {
  const auto addr = peer.address();
  // The brackets separate the colons of an IPv6 address from the one before the port;
  // parse_peer_lines requires them.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(peer.port());
  return addr.to_string() + ":" + std::to_string(peer.port());
}

std::vector<tcp::endpoint> parse_peer_lines(std::string_view text) {
  std::vector<tcp::endpoint> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The last colon is the one before the port: "[::1]:6881" splits into "[::1]" and "6881".
    const size_t colon = line.rfind(':');
    // An empty port has to be refused here: it would pass the digit test below and make std::stoul
    // throw.
    if (colon == std::string_view::npos || colon + 1 >= line.size()) continue;
    std::string_view host = line.substr(0, colon);
    const std::string_view port_text = line.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port_text.size() > 5)
      continue;
    // Five digits at most, so the conversion cannot overflow; 65536 to 99999 are left for the next
    // check.
    const unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) continue;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || addr.is_v6() != bracketed) continue;
    out.emplace_back(addr, static_cast<unsigned short>(port));
  }
  return out;
}

std::vector<tcp::endpoint> merge_known_peers(const std::vector<tcp::endpoint>& current,
                                             const std::vector<tcp::endpoint>& old) {
  // Current peers take the places first and are not checked for duplicates among themselves. With
  // 150 current and 100 old peers, 30 of them shared, the first 50 of the 70 new addresses fill
  // the list to 200.
  std::vector<tcp::endpoint> out(current.begin(), current.begin() + std::min(current.size(), kMaxKnownPeers));
  for (const auto& peer : old) {
    if (out.size() >= kMaxKnownPeers) break;
    if (std::find(out.begin(), out.end(), peer) == out.end()) out.push_back(peer);
  }
  return out;
}

void store_metadata_and_peers_job(fs::path metadata_dir, std::string info_hash, std::optional<std::string> metainfo,
                                  std::vector<tcp::endpoint> current_peers) {
  if (!is_info_hash_name(info_hash)) return;
  if (metainfo) store_metainfo(metadata_dir, info_hash, *metainfo);
  // Without current peers the stored list stays untouched instead of being rewritten.
  if (current_peers.empty()) return;
  const fs::path file = metadata_dir / (info_hash + ".peers");
  FileRead existing = read_whole_file(file);
  // A missing or unreadable old list counts as empty, so the file then holds the current peers
  // alone.
  auto merged = merge_known_peers(current_peers, existing.bytes ? parse_peer_lines(*existing.bytes)
                                                                : std::vector<tcp::endpoint>{});
  std::error_code ec;
  fs::create_directories(metadata_dir, ec);
  if (ec) return;
  std::string text;
  for (const auto& peer : merged) {
    text += format_peer(peer);
    text += '\n';
  }
  (void)write_file_atomic(file, text, take_save_ticket(), kCacheWrite);
}

}  // namespace velmora_anime
