/*
 * Keeps a session's torrents in one folder: a JSON database, and torrent bytes and piece bitfields
 * in files found by info hash. While the session runs, the map db_ under m_ is what counts; store,
 * update and remove change it first and then flush the whole map to disk. Flushes run one at a
 * time behind flush_lock_ and serialize the map as late as they can, so a later flush does not
 * bring back older state. Blocking file work goes to the spawner as jobs, and m_ is not held
 * across a co_await.
 */
#include "session_persistence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  // Only absolute paths count; a relative or empty value is passed over. XDG_CONFIG_HOME=/c gives
  // /c/peerweave/session, while HOME=/h alone gives /h/.config/peerweave/session.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    return fs::path(config) / "peerweave" / "session";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail_msg("cannot determine project directory for com.peerweave.");
  return fs::path(home) / ".config" / "peerweave" / "session";
}

// What a write through a temporary file did before it failed.
enum class WriteStep { open, write };
// The step lets put choose between its two warnings for the torrent file; flush passes on the
// error alone.
struct WriteFailure {
  WriteStep step;
  ErrorValue error;
};
using WriteResult = Expected<void, WriteFailure>;

// Writes what `make` gives into "<path>.tmp", syncs it and renames it over `path`: readers see the
// old file or the whole new one, also after a crash or a power cut. `make` runs once the file is
// open, so that what it takes (the database) is as new as the write. `events`: log the steps at
// TRACE with the temporary file's name.
template <class Make>
WriteResult write_atomically_with(const fs::path& path, Make make, bool events) {
  // Next to the target, so that the rename stays within one directory and can replace the file in
  // one step. The name is the same each time, so two writes to one path must not overlap; for the
  // database flush_lock_ sees to that.
  const fs::path tmp = path.string() + ".tmp";
  const std::string tmp_name = libpeerweave::quoted(tmp.string());
  auto failed = [](WriteStep step, ErrorValue e) { return unexpected(WriteFailure{step, std::move(e)}); };
  // O_TRUNC drops whatever an interrupted earlier write left in the temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(WriteStep::open, session_persistence_os_error(errno).context(fmt::format("error opening {}", tmp_name)));
  if (events) rt::log::trace(kSessionPersistenceLog, "opened temp file tmp_filename={}", tmp_name);
  EvResult<std::string> made = make();
  if (!made) {
    ::close(fd);
    // The target has not been touched at this point, so the old contents remain valid. The
    // temporary file is left and gets truncated by the next write.
    return failed(WriteStep::write, std::move(made).error());
  }
  if (events) rt::log::trace(kSessionPersistenceLog, "serialized DB as JSON tmp_filename={}", tmp_name);
  const std::string& bytes = *made;
  std::size_t done = 0;
  // Holds the first error, because the ::close below may change errno.
  int err = 0;
  // A write may take only part of the bytes: if 4096 of 10000 are taken, the next call starts at
  // 4096 and asks for 5904. An interrupted call is repeated.
  while (err == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would loop forever, so it counts as an I/O error.
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  // Must come before the rename. Otherwise a power cut could leave the final name on a file whose
  // bytes never reached the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) return failed(WriteStep::write, session_persistence_os_error(err).context(fmt::format("error writing {}", tmp_name)));
  if (events) rt::log::trace(kSessionPersistenceLog, "wrote to temp file tmp_filename={}", tmp_name);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return failed(WriteStep::write, session_persistence_os_error(errno).context("error renaming persistence file"));
  return {};
}

WriteResult write_atomically(const fs::path& path, const std::string& bytes) {
  return write_atomically_with(path, [&]() -> EvResult<std::string> { return bytes; }, false);
}

// What reading a whole file met: it is absent, it could not be opened or read (with the system's
// error), or its bytes.
struct ReadOutcome {
  enum class Kind { absent, open_failed, read_failed, ok } kind = Kind::ok;
  int error = 0;
  std::string bytes;
};

// Callers must look at `kind` before `bytes`: after a failed read the bytes that came before the
// failure are still in there.
ReadOutcome read_whole_file(const fs::path& path) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    // Only ENOENT counts as absent; a file that exists but may not be opened is a failure, so it
    // is not mistaken for a first start.
    out.kind = out.error == ENOENT ? ReadOutcome::Kind::absent : ReadOutcome::Kind::open_failed;
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      out.kind = ReadOutcome::Kind::read_failed;
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The whole file; none when it does not exist.
EvResult<std::optional<std::string>> read_file(const fs::path& path) {
  auto r = read_whole_file(path);
  switch (r.kind) {
    case ReadOutcome::Kind::absent: return std::optional<std::string>();
    case ReadOutcome::Kind::open_failed:
      return unexpected(session_persistence_os_error(r.error).context(fmt::format("error opening session file {}", libpeerweave::quoted(path.string()))));
    case ReadOutcome::Kind::read_failed: return unexpected(session_persistence_os_error(r.error));
    case ReadOutcome::Kind::ok: break;
  }
  return std::optional<std::string>(std::move(r.bytes));
}

// Takes a snapshot of the torrent for the database. Trackers pass through a set, which sorts them
// and drops duplicates, and an absent file selection stays absent rather than becoming an empty
// list.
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
    // Creating the folder and reading the database block, so they run as a job. The lambda owns
    // copies of what it needs.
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
  // The map is ordered, so its last key is the largest: ids 0, 3 and 7 make the next id 8. Gaps
  // are not filled.
  if (!db_.empty()) next_id_ = db_.rbegin()->first + 1;
}

// Creates the folder if needed, reads the database and builds the store from it. An absent file
// gives an empty database, and nothing is written until the first flush.
EvResult<std::shared_ptr<JsonSessionPersistenceStore>> JsonSessionPersistenceStore::open(const fs::path& folder,
                                                                                         BlockingSpawner spawner,
                                                                                         bool fastresume) {
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(folder, ec);
  if (ec)
    return unexpected(ErrorValue::io(IoError{ec, {}})
                          .context(fmt::format("couldn't create directory {} for session storage", libpeerweave::quoted(folder.string()))));
  const fs::path file = folder / "session.json";
  auto text = read_file(file);
  if (!text) return unexpected(std::move(text).error());
  SessionDb db;
  if (*text) {
    // A file that does not read fails the open and stays as it is, for the user to mend or remove.
    auto read = read_session_db(**text);
    if (!read) return unexpected(ErrorValue::from_rt(read.error()).context("error deserializing session database"));
    db = std::move(*read);
  }
  // Held by a shared_ptr from the start, because flush and list call shared_from_this.
  std::shared_ptr<JsonSessionPersistenceStore> store(new JsonSessionPersistenceStore(folder, spawner, std::move(db)));
  store->fastresume_ = fastresume;
  return store;
}

std::string JsonSessionPersistenceStore::describe() const {
  return fmt::format("JSON database: {}", libpeerweave::quoted(folder_.string()));
}

// Each call uses up an id, even if no torrent is stored under it afterwards.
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

// The common path of store and update: takes the record, writes the torrent bytes if asked, puts
// the record into the map and flushes. The result is that of the flush; a failed write of the
// torrent bytes is only a warning, and the record is stored all the same.
rt::Task<EvStatus> JsonSessionPersistenceStore::put(TorrentId id, std::shared_ptr<ManagedTorrent> torrent,
                                                    bool write_torrent_file) {
  if (torrent->shared().storage_factory->type_id() != "FilesystemStorageFactory")
    co_return fail_msg("storages other than FilesystemStorageFactory are not supported");
  SessionDbRecord r = record_of(*torrent);
  auto meta = torrent->metadata();
  // Skipped for a torrent that has no metadata yet or no bytes to keep.
  if (write_torrent_file && meta && !meta->torrent_bytes.empty()) {
    // Written like the database: a torrent file cut short by a crash would fail its restore.
    auto job = [file = torrent_file(r.info_hash), meta] { return write_atomically(file, meta->torrent_bytes); };
    auto task = spawner_.run(std::move(job));
    if (auto written = co_await std::move(task); !written)
      rt::log::warn(kSessionPersistenceLog, "{} error={} file={}",
                    written.error().step == WriteStep::open ? "error opening torrent bytes file" : "error writing torrent bytes",
                    written.error().error.one_line(), libpeerweave::quoted(torrent_file(r.info_hash).string()));
  }
  {
    std::lock_guard l(m_);
    db_[id] = std::move(r);
    // Keeps the counter above each stored id, so next_id does not give out one in use: with the
    // counter at 5, storing id 9 moves it to 10 and storing id 3 leaves it.
    next_id_ = std::max(next_id_, id + 1);
  }
  // The lock on m_ has ended by now, and it has to: the flush job takes m_ itself and would wait
  // forever.
  auto flushed = flush();
  co_return co_await std::move(flushed);
}

// Removes the record from the map, flushes, and only then removes the torrent's files. A crash in
// between leaves stray files, not a record whose files are gone. If the flush fails, its error is
// returned and the files stay, but the record is already out of the map.
rt::Task<EvStatus> JsonSessionPersistenceStore::remove(TorrentId id) {
  rt::log::debug(kSessionPersistenceLog, "attempting to delete id={}", id);
  InfoHash ih;
  {
    std::lock_guard l(m_);
    auto it = db_.find(id);
    if (it == db_.end()) co_return fail_msg(fmt::format("error deleting: didn't find torrent id={}", id));
    // Copied before the erase, which ends the record's life; the file names below are built from
    // it.
    ih = it->second.info_hash;
    db_.erase(it);
  }
  rt::log::debug(kSessionPersistenceLog, "deleted from in-memory db, flushing id={}", id);
  auto flush_task = flush();
  if (auto flushed = co_await std::move(flush_task); !flushed) co_return flushed;
  auto job = [files = std::vector<fs::path>{torrent_file(ih), folder_ / (ih.to_hex() + ".bitv")}] {
    for (const auto& f : files) {
      std::error_code ec;
      // fs::remove returns false without an error code when the file is not there, so both results
      // are checked. Either way it is only logged, and the next file is still tried.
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

// Copies the record under the lock and reads the torrent bytes after releasing it, so a slow disk
// does not hold up other users of the map. An unknown id fails; unreadable or absent torrent bytes
// do not, they just leave torrent_bytes empty after a warning.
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
    auto r = read_whole_file(file);
    if (r.kind == ReadOutcome::Kind::ok) return std::move(r.bytes);
    rt::log::warn(kSessionPersistenceLog, "{} error={} filename={}",
                  r.kind == ReadOutcome::Kind::read_failed ? "error reading torrent bytes file" : "error opening torrent bytes file",
                  session_persistence_os_error(r.error).one_line(), libpeerweave::quoted(file.string()));
    return std::nullopt;
  };
  auto task = spawner_.run(std::move(job));
  t.torrent_bytes = co_await std::move(task);
  co_return t;
}

// Fixes only the list of ids, in ascending order; the records themselves are fetched one by one as
// the stream is read.
rt::Task<StoredTorrentStream> JsonSessionPersistenceStore::list() {
  std::vector<TorrentId> ids;
  {
    std::lock_guard l(m_);
    for (const auto& [id, r] : db_) ids.push_back(id);
  }
  co_return StoredTorrentStream(shared_from_this(), std::move(ids));
}

// Writes the whole map to the database file. The guard lives until the coroutine ends, so the next
// flush waits until this one has renamed its file, and two flushes never share the temporary file.
rt::Task<EvStatus> JsonSessionPersistenceStore::flush() {
  auto lock = flush_lock_.lock();
  auto guard = co_await std::move(lock);
  // The database is serialized once the temporary file is open, inside the job, so that a flush
  // writes the newest state.
  auto serialize = [self = shared_from_this()]() -> EvResult<std::string> {
    // Taken inside the job, when the callers have let go of m_. The captured `self` keeps the map
    // alive for as long as the job exists.
    std::lock_guard l(self->m_);
    auto written = write_session_db(self->db_);
    if (!written) return unexpected(ErrorValue::from_rt(written.error()).context("error serializing"));
    return std::move(*written);
  };
  auto job = [file = db_file(), serialize] { return write_atomically_with(file, serialize, true); };
  auto task = spawner_.run(std::move(job));
  auto r = co_await std::move(task);
  if (!r) co_return unexpected(std::move(r).error().error);
  rt::log::trace(kSessionPersistenceLog, "wrote persistence filename={}", libpeerweave::quoted(db_file().string()));
  co_return EvStatus{};
}

std::shared_ptr<PersistenceProvider> json_persistence_provider() { return std::make_shared<JsonProvider>(); }

// The position moves on before the record is fetched, so a failed item does not block the ones
// after it. A torrent removed since list() comes out as an item with the "no torrent found" error;
// none marks the end.
rt::Task<std::optional<StoredTorrentStream::Item>> StoredTorrentStream::next() {
  if (at_ >= ids_.size()) co_return std::nullopt;
  const TorrentId id = ids_[at_++];
  auto record = store_->get(id);
  co_return Item{id, co_await std::move(record)};
}

// An info hash is returned as it is, without asking whether the database knows it, so bitfields
// can be used before the torrent's record is stored. A numeric id must be in the map.
EvResult<InfoHash> JsonSessionPersistenceStore::resolve_key(const TorrentKey& key) const {
  if (const auto* ih = std::get_if<InfoHash>(&key)) return *ih;
  std::lock_guard l(m_);
  auto it = db_.find(std::get<std::uint64_t>(key));
  if (it == db_.end()) return fail_msg("not found");
  return it->second.info_hash;
}

// Has three results: the bitfield, a null pointer when its file does not exist, and an error for
// other failures. Callers must test the pointer as well as the result.
rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> JsonSessionPersistenceStore::load(TorrentKey key) {
  auto ih = resolve_key(key);
  if (!ih) co_return unexpected(std::move(ih).error());
  auto open_task = DiskBackedBitV::open(bitv_file(*ih), spawner_);
  auto opened = co_await std::move(open_task);
  if (opened) co_return std::unique_ptr<HaveBitfield>(std::move(opened).value());
  // The open may have wrapped the system's error in context, so the check looks at the root error
  // and not at the message.
  const auto* io = opened.error().root_as<IoError>();
  if (io != nullptr && io->code == std::errc::no_such_file_or_directory) co_return std::unique_ptr<HaveBitfield>();
  co_return unexpected(std::move(opened).error());
}

// Unlike load, this treats an absent bitfield file as a failure, since unlink then fails with
// ENOENT.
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

// Writes the bits of a finished check to the bitfield file, replacing an older one, and opens that
// file as the disk-backed bitfield it returns.
rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> JsonSessionPersistenceStore::store_initial_check(TorrentKey key,
                                                                                                   BitVec bits) {
  auto ih = resolve_key(key);
  if (!ih) co_return unexpected(std::move(ih).error());
  const fs::path path = bitv_file(*ih);
  // Copied into a shared buffer that the job owns jointly, so the bytes last as long as the job
  // does.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(bits.bytes().begin(), bits.bytes().end());
  auto job = [path, bytes]() -> EvStatus {
    // Built under a temporary name and renamed when complete, so the final name does not show a
    // half-written bitfield. Whoever still has the old file open keeps the old bytes.
    const fs::path tmp = path.string() + ".tmp";
    const std::string name = libpeerweave::quoted(path.string());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      return unexpected(
          session_persistence_os_error(errno).context(fmt::format("error opening {}", libpeerweave::quoted(tmp.string()))));
    std::size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before ::close and ::unlink, which may overwrite errno.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(tmp.c_str());
        return unexpected(session_persistence_os_error(err).context("error writing bitslice to " + name));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      // Saved for the same reason: the ::unlink that clears away the temporary file may change
      // errno.
      const int err = errno;
      ::unlink(tmp.c_str());
      return unexpected(session_persistence_os_error(err).context(
          fmt::format("error renaming {} to {}", libpeerweave::quoted(tmp.string()), name)));
    }
    return {};
  };
  auto write_task = spawner_.run(std::move(job));
  // The file can be opened only after the job has renamed it into place, so a failed write ends
  // here.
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
