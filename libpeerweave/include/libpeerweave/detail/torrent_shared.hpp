#pragma once
// The part of a managed torrent fixed when it is added: identity, options copied from the add, and
// what the session lends every torrent (peer id, client name, connector, blocking spawner, bitfield
// store).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave/bitfield_store.hpp"
#include "libpeerweave/detail/blocking_spawner.hpp"
#include "libpeerweave/fs_storage.hpp"
#include "libpeerweave/peer_connection_options.hpp"
#include "libpeerweave/session_options.hpp"
#include "libpeerweave/stream_connect.hpp"
#include "rt/clock.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

class Session;

// Session-local torrent number; written in decimal.
using TorrentId = std::uint64_t;

inline constexpr std::size_t kDefaultLivePeerLimit = 128;

struct ManagedTorrentOptions {
  std::optional<std::size_t> live_peer_limit;  // none: 128
  std::filesystem::path output_folder;
  std::vector<SocketAddr> initial_peers;
  PeerConnectionOptions peer_options;          // the session's, with the add's overrides
  std::optional<rt::Duration> forced_interval; // tracker announce interval
  RateLimitsConfig rate_limits;
  // Stream-aware scheduling: the live torrent serves its open file streams' windows first.
  bool narrow_stream_windows = false;
  bool confine_to_stream_windows = false;
  bool allow_overwrite = false;
};

struct TorrentShared {
  TorrentId id = 0;
  InfoHash info_hash;
  std::vector<std::string> trackers;
  std::optional<std::string> display_name;  // a magnet link's name, shown until the metadata names it
  ManagedTorrentOptions options;
  std::shared_ptr<StorageFactory> storage_factory;
  std::weak_ptr<Session> session;
  PeerId peer_id;
  std::string client_name;
  std::shared_ptr<const StreamConnector> connector;
  BlockingSpawner spawner{1, false};
  std::shared_ptr<BitfieldStore> bitfield_store;  // where the torrent keeps its verified pieces
  rt::log::Span span;  // "torrent{id=…}", the parent of the torrent's tasks

  [[nodiscard]] StorageParams storage_params() const { return {options.output_folder, options.allow_overwrite}; }
};

}  // namespace libpeerweave
