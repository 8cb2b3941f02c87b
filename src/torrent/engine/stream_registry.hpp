#pragma once
// The stream service's shared state: the registry of streams keyed by a stream key, the record of
// one stream, what a stream's status can be, and the handles every task of the service holds.
//
// Locks: the registry's lock is never held while a slot's mutex is taken or an engine call runs;
// slots are locked one at a time (an entry's torrent id slot before its torrent slot when both
// are needed). No lock is held across a request.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "libpeerweave/ev_result.hpp"
#include "records/types.hpp"
#include "rt/async_mutex.hpp"
#include "rt/http_client.hpp"
#include "rt/notify.hpp"
#include "rt/rw_lock.hpp"
#include "rt/watch.hpp"
#include "torrent/engine/torrent_files.hpp"
#include "torrent/stream_limits.hpp"

// The engine's own headers bring Asio's sockets; the service's users only hand these along.
namespace libpeerweave {
class Session;
class ManagedTorrent;
struct SessionOptions;
}  // namespace libpeerweave

namespace velmora_anime::torrent::engine {

// A value behind a task mutex; `value` is guarded by `mutex`.
template <class T>
struct MutexSlot {
  rt::AsyncMutex mutex;
  T value{};
};
// A value behind a task readers-writer lock; `value` is guarded by `lock`.
template <class T>
struct RwSlot {
  rt::AsyncRwLock lock;
  T value{};
};

enum class StreamKind : uint8_t { torrent, direct };

// What start_stream answers; every entry keeps a copy.
struct LocalStream {
  std::string key;
  std::string title;
  std::string link;  // the source's magnet field; a direct source's URL
  std::string url;   // "http://127.0.0.1:PORT/stream"
  StreamKind kind = StreamKind::torrent;
};

struct StreamPending {};
struct StreamDirectReady {
  TorrentSource source;  // `magnet` holds the URL to fetch
};
struct StreamTorrentReady {
  std::string content_type;
  std::shared_ptr<TorrentFiles> torrent;
  uint64_t file = 0;
};
struct StreamFailed {
  std::string message;
};
using StreamStatus = std::variant<StreamPending, StreamDirectReady, StreamTorrentReady, StreamFailed>;

// A torrent put to use for a stream: what the torrent addition hands to the preparation.
struct StreamTorrent {
  std::shared_ptr<libpeerweave::ManagedTorrent> torrent;
  std::shared_ptr<TorrentFiles> files;  // the same torrent, as the server reads it
  std::size_t torrent_id = 0;
  std::size_t file_id = 0;
  std::string content_type;
};

using TorrentIdSlot = MutexSlot<std::optional<std::size_t>>;
using TorrentSlot = MutexSlot<std::shared_ptr<libpeerweave::ManagedTorrent>>;
using FileIdSlot = MutexSlot<std::optional<std::size_t>>;
using ErrorSlot = RwSlot<std::optional<std::string>>;

// One registered stream. Its listener, accept loop and connections live until the stop signal is
// set; the slots are filled by the stream start and the preparation.
struct StreamEntry {
  LocalStream stream;
  std::optional<std::string> info_hash;  // the source's field as stored, else the canonical hash
  rt::watch::Sender<bool> stop;
  std::shared_ptr<TorrentIdSlot> torrent_id = std::make_shared<TorrentIdSlot>();
  std::shared_ptr<TorrentSlot> torrent = std::make_shared<TorrentSlot>();
  std::shared_ptr<FileIdSlot> file_id = std::make_shared<FileIdSlot>();
  std::shared_ptr<ErrorSlot> error = std::make_shared<ErrorSlot>();
  std::shared_ptr<std::atomic<bool>> prefetch = std::make_shared<std::atomic<bool>>(false);
  rt::watch::Receiver<bool> ready;
  std::shared_ptr<std::atomic<bool>> debrid = std::make_shared<std::atomic<bool>>(false);
};

struct LingeringTorrent {
  std::shared_ptr<libpeerweave::ManagedTorrent> torrent;
  std::size_t id = 0;
  uint64_t generation = 0;
};

// The engine session, set once by the first start that succeeds. `init` admits one starter at a
// time; everyone else only reads.
class SessionCell {
 public:
  [[nodiscard]] std::shared_ptr<libpeerweave::Session> get() const;
  void set(std::shared_ptr<libpeerweave::Session> session);
  rt::AsyncMutex init;

 private:
  mutable std::mutex m_;
  std::shared_ptr<libpeerweave::Session> session_;  // guarded by m_
};

struct StreamServer;

// Everything the preparation of a new torrent stream is handed (the entry's slots and signals).
struct PrepareInputs {
  TorrentSource source;
  std::string key;
  std::optional<StreamTorrent> resolved;  // a present torrent start_stream already put to use
  std::optional<uint32_t> episode;
  rt::watch::Receiver<bool> stop;
  std::shared_ptr<TorrentIdSlot> torrent_id;
  std::shared_ptr<TorrentSlot> torrent;
  std::shared_ptr<FileIdSlot> file_id;
  std::shared_ptr<ErrorSlot> error;
  std::shared_ptr<std::atomic<bool>> prefetch;
  std::shared_ptr<std::atomic<bool>> debrid;
  rt::watch::Sender<StreamStatus> status;
  rt::watch::Sender<bool> ready;
  rt::watch::Receiver<bool> seek;
};

// A new entry's slots as start_stream offers them to the reuse of a present torrent.
struct NewEntrySlots {
  std::shared_ptr<TorrentIdSlot> torrent_id;
  std::shared_ptr<TorrentSlot> torrent;
  std::shared_ptr<FileIdSlot> file_id;
};

// Starts an engine session (the engine's own start; tests keep it off the outside network).
using SessionStarter = std::function<rt::Task<libpeerweave::EvResult<std::shared_ptr<libpeerweave::Session>>>(
    std::filesystem::path, libpeerweave::SessionOptions)>;

// The engine's part in starting a stream (engine_stream_side() is the program's). Left empty, the
// reuse and resume steps find nothing to do.
struct StreamEngineSide {
  // The engine start and where the public tracker list comes from.
  SessionStarter start_session;
  std::string tracker_list_url;
  // The Debrid attempt that races a torrent addition (the configured service's resolution).
  std::function<bool()> debrid_configured;
  std::function<rt::Task<rt::Result<std::string>>(TorrentSource, std::optional<uint32_t>)> resolve_debrid;
  // The preparation task of a new torrent stream (run detached).
  std::function<rt::Task<void>(StreamServer, PrepareInputs)> prepare;
  // A live torrent of the same batch, or a lingering one, put to use for a new entry (its slots
  // filled); none: the preparation adds the torrent.
  std::function<rt::Task<std::optional<StreamTorrent>>(StreamServer, TorrentSource, std::optional<uint32_t>,
                                                       NewEntrySlots)>
      reuse_present_torrent;
  // Resumes the paused torrent of a registered stream that is asked for again.
  std::function<rt::Task<void>(StreamServer, std::shared_ptr<TorrentSlot>)> resume_reused;
};

using Registry = std::map<std::string, StreamEntry>;

// The stream service's shared handles, created once by the application and copied into every task.
struct StreamServer {
  std::shared_ptr<RwSlot<Registry>> registry;
  std::shared_ptr<SessionCell> session;
  std::shared_ptr<RwSlot<std::optional<std::filesystem::path>>> cache_folder;  // the user's download folder
  std::shared_ptr<MutexSlot<std::set<std::size_t>>> paused_torrents;
  std::shared_ptr<std::atomic<bool>> all_paused;
  std::shared_ptr<MutexSlot<std::map<std::string, LingeringTorrent>>> lingering;  // by info hash
  std::shared_ptr<std::atomic<uint64_t>> linger_generation;
  std::shared_ptr<std::atomic<bool>> read_ahead_to_end;  // the user's "buffer whole episode"

  std::shared_ptr<const StreamLimits> limits;
  rt::http::Client http;  // fetches direct and Debrid links
  std::shared_ptr<const StreamEngineSide> engine;
};

// The engine at work: the session start, the preparation of torrent streams and the reuse of
// present torrents.
std::shared_ptr<const StreamEngineSide> engine_stream_side();

// Fresh handles: nothing registered, no session. `http` is the client direct links are fetched
// with (the program's shared one); without `engine`, engine_stream_side().
StreamServer make_stream_server(rt::http::Client http, StreamLimits limits = {},
                                std::shared_ptr<const StreamEngineSide> engine = nullptr);

}  // namespace velmora_anime::torrent::engine
