#pragma once
// Slow file work handed to the run time's blocking pool: each body takes its inputs by value, runs
// once on a pool thread and drops every file error (the next save simply tries again). Only the
// cover decode (ui/cover_decode.hpp) reports a failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "records/atomic_file.hpp"
#include "records/config.hpp"
#include "records/types.hpp"

namespace velmora_anime {

// Bytes below `folder` plus those below `second` when given, saturating at the largest u64.
uint64_t offline_usage_bytes(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& second);
// Measures, then sends the total and asks for a repaint.
void offline_usage_job(std::filesystem::path folder, std::optional<std::filesystem::path> second,
                       std::function<void(uint64_t)> send, std::function<void()> repaint);

// At most this many known peers are kept per torrent.
inline constexpr size_t kMaxKnownPeers = 200;

// True for a 40-digit hexadecimal info hash: only such a text names a file in the metadata folder.
bool is_info_hash_name(std::string_view hash);

// Writes "{hash}.torrent" into `metadata_dir` (made first) unless one exists already.
void store_metainfo_job(std::filesystem::path metadata_dir, std::string info_hash, std::string metainfo);

// "1.2.3.4:6881", "[::1]:6881".
std::string format_peer(const boost::asio::ip::tcp::endpoint& peer);
// One address per line in that form, lines split at "\n" only; lines that are not one (a "\r" left at
// the end included) are skipped.
std::vector<boost::asio::ip::tcp::endpoint> parse_peer_lines(std::string_view text);

// The current peers first (at most 200), then the addresses of the old list not among them, up to
// 200 in all.
std::vector<boost::asio::ip::tcp::endpoint> merge_known_peers(
    const std::vector<boost::asio::ip::tcp::endpoint>& current, const std::vector<boost::asio::ip::tcp::endpoint>& old);

// Stores the metainfo as store_metainfo_job does, then (with current peers) rewrites "{hash}.peers"
// with the merged list, one address per line.
void store_metadata_and_peers_job(std::filesystem::path metadata_dir, std::string info_hash,
                                  std::optional<std::string> metainfo,
                                  std::vector<boost::asio::ip::tcp::endpoint> current_peers);

}  // namespace velmora_anime
