#pragma once
// The DHT's state between runs: "dht.json" with the IPv4 routing table (and so the node id), the
// peer store and the listen port. A persistent node loads it at start and rewrites it at a fixed
// interval through a temporary file and a rename.
//
// Everything read from the file is checked before use: a file that does not parse, or whose tree
// or limits do not hold, is left alone and the node starts fresh.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "libpeerweave-dht/dht.hpp"
#include "rt/result.hpp"

namespace libpeerweave::dht {

inline constexpr rt::Duration kDefaultSaveInterval = std::chrono::seconds(60);

struct DhtPersistenceSettings {
  std::optional<std::filesystem::path> state_file;  // none: default_dht_state_file()
  std::optional<rt::Duration> save_interval;        // none: 60 s
};

// "$XDG_CACHE_HOME/peerweave/dht/dht.json" (or under ~/.cache).
rt::Result<std::filesystem::path> default_dht_state_file();

// What a state file holds.
struct DhtSerialize {
  SocketAddr addr;
  RoutingTable table;
  std::optional<RoutingTable> table_v6;
  std::shared_ptr<PeerStore> peer_store;
};

// Reads a whole state file; restored nodes carry no marks and restored buckets count as
// refreshed at `now`.
rt::Result<DhtSerialize> dht_state_read(std::string_view text, rt::Instant now);
// Writes the node's state as compact JSON; instants are shown as their age at `now`.
void dht_state_write(std::ostream& out, const Dht& dht, rt::Instant now, rt::SystemTime wall_now);

// Text encodings of the file.
std::string format_socket_addr(const SocketAddr& a);
std::optional<SocketAddr> parse_socket_addr(std::string_view s);
std::string format_rfc3339(rt::SystemTime t);
std::optional<rt::SystemTime> parse_rfc3339(std::string_view s);

// Loads the file (a missing one is no error), starts the node and its save task.
rt::Task<rt::Result<DhtHandle>> dht_create_persistent(DhtPersistenceSettings settings,
                                                      std::optional<std::uint16_t> listen_port, bool ipv4_only,
                                                      std::optional<std::vector<std::string>> routers,
                                                      rt::CancellationToken token,
                                                      std::optional<std::string> bind_device);

// One save: the temporary file, then a rename over the target. Blocking.
rt::Status dht_dump_to_file(const Dht& dht, const std::filesystem::path& target, const std::filesystem::path& tmp);
// The save task's body: a save every `interval` until the node's token fires.
rt::Task<DhtStatus> dht_dump_loop(DhtHandle dht, std::filesystem::path target, rt::Duration interval);

}  // namespace libpeerweave::dht
