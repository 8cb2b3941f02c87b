#pragma once
// Adding a torrent to a session: a magnet link, a bare 40-digit info hash, an http(s) link to a
// .torrent file or the bytes of one become a managed torrent that is registered, stored and
// started. For a magnet link the metadata is fetched from peers first. `list_only` resolves and
// describes the torrent without adding it.
//
// Events go to the log target "libpeerweave::session".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libpeerweave-core/compact.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// The bytes of a .torrent file.
struct TorrentBytes {
  std::shared_ptr<const std::string> bytes;
};

// A link text ("magnet:...", 40 hex digits, "http://..." or "https://...") or torrent bytes.
using AddTorrentInput = std::variant<std::string, TorrentBytes>;

inline AddTorrentInput torrent_bytes_input(std::string bytes) {
  return TorrentBytes{std::make_shared<const std::string>(std::move(bytes))};
}

// Largest .torrent file the session downloads: in line with the 32 MiB metadata limit.
inline constexpr std::uint64_t kMaxTorrentFileBytes = std::uint64_t{32} << 20;

struct AddTorrentOptions {
  std::optional<std::size_t> live_peer_limit;
  std::optional<TorrentId> preferred_id;
  std::optional<PeerConnectionOptions> peer_options;  // fields set here override the session's
  std::optional<std::string> only_files_regex;
  std::optional<std::vector<std::size_t>> only_files;
  std::optional<std::string> output_folder;
  std::optional<std::string> sub_folder;  // below the session's default output folder
  std::optional<std::vector<SocketAddr>> initial_peers;
  std::optional<std::vector<std::string>> trackers;  // appended to a torrent file's trackers
  std::optional<rt::Duration> forced_interval;
  RateLimitsConfig rate_limits;
  std::shared_ptr<StorageFactory> storage_factory;
  bool narrow_stream_windows = false;
  bool confine_to_stream_windows = false;
  bool paused = false;
  bool allow_overwrite = false;
  bool list_only = false;
};

struct AlreadyManaged {
  TorrentId id = 0;
  std::shared_ptr<ManagedTorrent> handle;
};
struct ListOnly {
  InfoHash info_hash;
  std::shared_ptr<const TorrentMetadata> metadata;
  std::optional<std::vector<std::size_t>> only_files;
  std::filesystem::path output_folder;
  std::vector<SocketAddr> seen_peers;
  std::string torrent_bytes;
};
struct Added {
  TorrentId id = 0;
  std::shared_ptr<ManagedTorrent> handle;
};
using AddTorrentResponse = std::variant<AlreadyManaged, ListOnly, Added>;

// Adds one torrent. Any task on the session's executor. The session handle stays valid meanwhile;
// abandoning the await drops running metadata fetches and everything not yet registered (a torrent
// already registered stays). An info hash the session already manages answers `AlreadyManaged`.
// Errors: an unreadable link or file, a failed metadata fetch, bad options ("you can't provide both
// output_folder and sub_folder", an invalid file index or regex), the storage's or the database's.
rt::Task<EvResult<AddTorrentResponse>> session_add_torrent(SessionHandle session, AddTorrentInput input,
                                                           std::optional<AddTorrentOptions> options);

}  // namespace libpeerweave
