#include "session_persistence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "libpeerweave/fs_storage.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "rt/log.hpp"
#include "rt/text.hpp"

namespace libpeerweave {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionPersistenceLog = "libpeerweave::session_persistence::json";

ErrorValue session_persistence_os_error(int err) { return ErrorValue::io(IoError{std::error_code(err, std::system_category()), {}}); }

// The engine's own folder for the database when the options name none.
EvResult<fs::path> default_folder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    return fs::path(config) / "peerweave" / "session";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail_msg("cannot determine project directory for com.peerweave.");
  return fs::path(home) / ".config" / "peerweave" / "session";
}

// Writes `bytes` to "<path>.tmp", syncs it and renames it over `path`: readers see the old file or
// the whole new one, also after a crash or a power cut.
EvStatus write_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(session_persistence_os_error(errno).context(fmt::format("error opening {}", libpeerweave::quoted(tmp.string()))));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return unexpected(session_persistence_os_error(err).context(fmt::format("error writing {}", libpeerweave::quoted(tmp.string()))));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return unexpected(session_persistence_os_error(err).context(fmt::format("error writing {}", libpeerweave::quoted(tmp.string()))));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(session_persistence_os_error(errno).context("error renaming persistence file"));
  return {};
}

// The whole file; none when it does not exist.
EvResult<std::optional<std::string>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return unexpected(session_persistence_os_error(err).context(fmt::format("error opening session file {}", libpeerweave::quoted(path.string()))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unexpected(session_persistence_os_error(EIO));
  return std::optional<std::string>(std::move(text));
}

// A damaged database is moved aside, never overwritten: what it held can still be recovered by
// hand, and the session keeps working with the records that read.
SessionDb set_aside_if_damaged(const fs::path& file, std::string_view text) {
  auto salvaged = salvage_session_db(text);
  if (salvaged.problem.empty()) return std::move(salvaged.db);
  const fs::path aside = file.string() + ".broken";
  std::error_code ec;
  fs::rename(file, aside, ec);
  rt::log::warn(kSessionPersistenceLog, "error deserializing session database, set aside as {}, starting with the {} torrents it still holds: {}{}",
                libpeerweave::quoted(aside.string()), salvaged.db.size(), salvaged.problem,
                ec ? fmt::format(" (could not move it: {})", ec.message()) : std::string());
  return std::move(salvaged.db);
}

SessionDbRecord record_of(const ManagedTorrent& t) {
  SessionDbRecord r;
  r.info_hash = t.info_hash();
  r.trackers.insert(t.shared().trackers.begin(), t.shared().trackers.end());
  r.output_folder = t.shared().options.output_folder.string();
  if (auto only = managed_torrent_only_files(t)) r.only_files.emplace(only->begin(), only->end());
  r.is_paused = managed_torrent_is_paused(t);
  return r;
}

class JsonProvider final : public PersistenceProvider {
 public:
  rt::Task<EvResult<std::shared_ptr<SessionPersistenceStore>>> open(SessionPersistenceConfig config, bool fastresume,
                                                                   BlockingSpawner spawner) override {
    auto folder = config.folder ? EvResult<fs::path>(*config.folder) : default_folder();
    if (!folder) co_return unexpected(std::move(folder).error().context("error initializing JsonSessionPersistenceStore"));
    auto job = [f = *folder, spawner, fastresume] { return JsonSessionPersistenceStore::open(f, spawner, fastresume); };
    auto task = spawner.run(std::move(job));
    auto store = co_await std::move(task);
    if (!store) co_return unexpected(std::move(store).error().context("error initializing JsonSessionPersistenceStore"));
    co_return std::shared_ptr<SessionPersistenceStore>(std::move(store).value());
  }
};

}  // namespace

JsonSessionPersistenceStore::JsonSessionPersistenceStore(fs::path folder, BlockingSpawner spawner, SessionDb db)
    : folder_(std::move(folder)), spawner_(std::move(spawner)), db_(std::move(db)) {
  if (!db_.empty()) next_id_ = db_.rbegin()->first + 1;
}

EvResult<std::shared_ptr<JsonSessionPersistenceStore>> JsonSessionPersistenceStore::open(const fs::path& folder,
                                                                                         BlockingSpawner spawner,
                                                                                         bool fastresume) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return unexpected(ErrorValue::io(IoError{ec, {}})
                          .context(fmt::format("couldn't create directory {} for session storage", libpeerweave::quoted(folder.string()))));
  const fs::path file = folder / "session.json";
  auto text = read_file(file);
  if (!text) return unexpected(std::move(text).error());
  SessionDb db = *text ? set_aside_if_damaged(file, **text) : SessionDb{};
  std::shared_ptr<JsonSessionPersistenceStore> store(new JsonSessionPersistenceStore(folder, spawner, std::move(db)));
  store->fastresume_ = fastresume;
  return store;
}

std::string JsonSessionPersistenceStore::describe() const {
  return fmt::format("JSON database: {}", libpeerweave::quoted(folder_.string()));
}

rt::Task<EvResult<TorrentId>> JsonSessionPersistenceStore::next_id() {
  std::lock_guard l(m_);
  co_return next_id_++;
}

rt::Task<EvStatus> JsonSessionPersistenceStore::store(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) {
  return put(id, std::move(torrent), true);
}

rt::Task<EvStatus> JsonSessionPersistenceStore::update(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) {
  return put(id, std::move(torrent), false);
}

rt::Task<EvStatus> JsonSessionPersistenceStore::put(TorrentId id, std::shared_ptr<ManagedTorrent> torrent,
                                                    bool write_torrent_file) {
  if (torrent->shared().storage_factory->type_id() != "FilesystemStorageFactory")
    co_return fail_msg("storages other than FilesystemStorageFactory are not supported");
  SessionDbRecord r = record_of(*torrent);
  auto meta = torrent->metadata();
  if (write_torrent_file && meta && !meta->torrent_bytes.empty()) {
    // Written like the database: a torrent file cut short by a crash would fail its restore.
    auto job = [file = torrent_file(r.info_hash), meta] { return write_atomically(file, meta->torrent_bytes); };
    auto task = spawner_.run(std::move(job));
    if (auto written = co_await std::move(task); !written)
      rt::log::warn(kSessionPersistenceLog, "error writing torrent bytes error={} file={}", written.error().one_line(),
                    libpeerweave::quoted(torrent_file(r.info_hash).string()));
  }
  {
    std::lock_guard l(m_);
    db_[id] = std::move(r);
    next_id_ = std::max(next_id_, id + 1);
  }
  auto flushed = flush();
  co_return co_await std::move(flushed);
}

rt::Task<EvStatus> JsonSessionPersistenceStore::remove(TorrentId id) {
  rt::log::debug(kSessionPersistenceLog, "attempting to delete id={}", id);
  InfoHash ih;
  {
    std::lock_guard l(m_);
    auto it = db_.find(id);
    if (it == db_.end()) co_return fail_msg(fmt::format("error deleting: didn't find torrent id={}", id));
    ih = it->second.info_hash;
    db_.erase(it);
  }
  rt::log::debug(kSessionPersistenceLog, "deleted from in-memory db, flushing id={}", id);
  auto flush_task = flush();
  if (auto flushed = co_await std::move(flush_task); !flushed) co_return flushed;
  auto job = [files = std::vector<fs::path>{torrent_file(ih), folder_ / (ih.to_hex() + ".bitv")}] {
    for (const auto& f : files) {
      std::error_code ec;
      if (!fs::remove(f, ec) || ec)
        rt::log::warn(kSessionPersistenceLog, "error removing error={} filename={}", ec ? ec.message() : "no such file", libpeerweave::quoted(f.string()));
      else
        rt::log::debug(kSessionPersistenceLog, "removed filename={}", libpeerweave::quoted(f.string()));
    }
  };
  auto task = spawner_.run(std::move(job));
  co_await std::move(task);
  co_return EvStatus{};
}

rt::Task<EvResult<StoredTorrent>> JsonSessionPersistenceStore::get(TorrentId id) {
  StoredTorrent t;
  {
    std::lock_guard l(m_);
    auto it = db_.find(id);
    if (it == db_.end()) co_return fail_msg("no torrent found");
    const SessionDbRecord& r = it->second;
    t.id = id;
    t.info_hash = r.info_hash;
    t.trackers.assign(r.trackers.begin(), r.trackers.end());
    t.output_folder = r.output_folder;
    if (r.only_files) t.only_files.emplace(r.only_files->begin(), r.only_files->end());
    t.is_paused = r.is_paused;
  }
  auto job = [file = torrent_file(t.info_hash)]() -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      rt::log::warn(kSessionPersistenceLog, "error opening torrent bytes file error={} filename={}",
                    std::error_code(errno, std::system_category()).message(), libpeerweave::quoted(file.string()));
      return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      rt::log::warn(kSessionPersistenceLog, "error reading torrent bytes file error={} filename={}",
                    std::error_code(EIO, std::system_category()).message(), libpeerweave::quoted(file.string()));
      return std::nullopt;
    }
    return bytes;
  };
  auto task = spawner_.run(std::move(job));
  t.torrent_bytes = co_await std::move(task);
  co_return t;
}

rt::Task<StoredTorrentStream> JsonSessionPersistenceStore::list() {
  std::vector<TorrentId> ids;
  {
    std::lock_guard l(m_);
    for (const auto& [id, r] : db_) ids.push_back(id);
  }
  co_return StoredTorrentStream(shared_from_this(), std::move(ids));
}

rt::Task<EvStatus> JsonSessionPersistenceStore::flush() {
  auto lock = flush_lock_.lock();
  auto guard = co_await std::move(lock);
  std::string text;
  {
    std::lock_guard l(m_);
    auto written = write_session_db(db_);
    if (!written) co_return unexpected(ErrorValue::from_rt(written.error()).context("error serializing"));
    text = std::move(*written);
  }
  auto job = [file = db_file(), text = std::move(text)] { return write_atomically(file, text); };
  auto task = spawner_.run(std::move(job));
  auto r = co_await std::move(task);
  if (r) rt::log::trace(kSessionPersistenceLog, "wrote persistence filename={}", libpeerweave::quoted(db_file().string()));
  co_return r;
}

std::shared_ptr<PersistenceProvider> json_persistence_provider() { return std::make_shared<JsonProvider>(); }

rt::Task<std::optional<StoredTorrentStream::Item>> StoredTorrentStream::next() {
  if (at_ >= ids_.size()) co_return std::nullopt;
  const TorrentId id = ids_[at_++];
  auto record = store_->get(id);
  co_return Item{id, co_await std::move(record)};
}

EvResult<InfoHash> JsonSessionPersistenceStore::resolve_key(const TorrentKey& key) const {
  if (const auto* ih = std::get_if<InfoHash>(&key)) return *ih;
  std::lock_guard l(m_);
  auto it = db_.find(std::get<std::uint64_t>(key));
  if (it == db_.end()) return fail_msg("not found");
  return it->second.info_hash;
}

rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> JsonSessionPersistenceStore::load(TorrentKey key) {
  auto ih = resolve_key(key);
  if (!ih) co_return unexpected(std::move(ih).error());
  auto open_task = DiskBackedBitV::open(bitv_file(*ih), spawner_);
  auto opened = co_await std::move(open_task);
  if (opened) co_return std::unique_ptr<HaveBitfield>(std::move(opened).value());
  const auto* io = opened.error().root_as<IoError>();
  if (io != nullptr && io->code == std::errc::no_such_file_or_directory) co_return std::unique_ptr<HaveBitfield>();
  co_return unexpected(std::move(opened).error());
}

rt::Task<EvStatus> JsonSessionPersistenceStore::clear(TorrentKey key) {
  auto ih = resolve_key(key);
  if (!ih) co_return unexpected(std::move(ih).error());
  auto job = [path = bitv_file(*ih)]() -> EvStatus {
    if (::unlink(path.c_str()) == 0) return {};
    return unexpected(session_persistence_os_error(errno).context(fmt::format("error removing {}", libpeerweave::quoted(path.string()))));
  };
  auto task = spawner_.run(std::move(job));
  co_return co_await std::move(task);
}

rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> JsonSessionPersistenceStore::store_initial_check(TorrentKey key,
                                                                                                   BitVec bits) {
  auto ih = resolve_key(key);
  if (!ih) co_return unexpected(std::move(ih).error());
  const fs::path path = bitv_file(*ih);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(bits.bytes().begin(), bits.bytes().end());
  auto job = [path, bytes]() -> EvStatus {
    const fs::path tmp = path.string() + ".tmp";
    const std::string name = libpeerweave::quoted(path.string());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(session_persistence_os_error(errno).context(fmt::format("error opening {}", name)));
    std::size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(tmp.c_str());
        return unexpected(session_persistence_os_error(err).context("error writing bitslice to " + name));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return unexpected(session_persistence_os_error(err).context(
          fmt::format("error renaming {} to {}", libpeerweave::quoted(tmp.string()), name)));
    }
    return {};
  };
  auto write_task = spawner_.run(std::move(job));
  if (auto written = co_await std::move(write_task); !written) co_return unexpected(std::move(written).error());
  rt::log::trace(kSessionPersistenceLog, "stored initial check bitfield filename={}", libpeerweave::quoted(path.string()));
  auto open_task = DiskBackedBitV::open(path, spawner_);
  auto opened = co_await std::move(open_task);
  if (!opened)
    co_return unexpected(std::move(opened).error().context(
        fmt::format("error constructing MmapBitV from file {}", libpeerweave::quoted(path.string()))));
  co_return std::unique_ptr<HaveBitfield>(std::move(opened).value());
}

}  // namespace libpeerweave
