#pragma once
// The session database kept as JSON in a folder: "session.json" (every stored torrent), and per
// torrent "<40 hex info hash>.torrent" (its metainfo) and, with fast resume, "<hash>.bitv".
//
// The whole database is rewritten after every change through a temporary sibling that is synced
// before it is renamed over the old file, so a crash leaves the old or the new database. A file
// that does not read whole fails the open and is left as it is. Log target
// "libpeerweave::session_persistence::json".

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "libpeerweave/bitfield_store.hpp"
#include "libpeerweave/session_services.hpp"
#include "rt/async_mutex.hpp"
#include "session_db.hpp"

namespace libpeerweave {

// With fast resume the store keeps the torrents' bitfields as well. Unlike the folder store, its
// bitfield operations return their errors: a bitfield that cannot be kept fails the torrent's
// initialization instead of living on in memory unnoticed.
class JsonSessionPersistenceStore final : public SessionPersistenceStore,
                                          public BitfieldStore,
                                          public std::enable_shared_from_this<JsonSessionPersistenceStore> {
 public:
  // Creates the folder and reads "session.json" (absent: an empty database). Errors: "couldn't
  // create directory {} for session storage", "error opening session file {}", the read error.
  static EvResult<std::shared_ptr<JsonSessionPersistenceStore>> open(const std::filesystem::path& folder,
                                                                     BlockingSpawner spawner, bool fastresume);

  [[nodiscard]] std::string describe() const override;
  // One past the largest id stored or handed out, so two adds never get the same id.
  rt::Task<EvResult<TorrentId>> next_id() override;
  rt::Task<EvStatus> store(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) override;
  rt::Task<EvStatus> update(TorrentId id, std::shared_ptr<ManagedTorrent> torrent) override;
  rt::Task<EvStatus> remove(TorrentId id) override;
  // The record with its ".torrent" bytes; a bytes file that does not read is logged (WARN) and the
  // record comes without them.
  rt::Task<EvResult<StoredTorrent>> get(TorrentId id) override;
  rt::Task<StoredTorrentStream> list() override;
  std::shared_ptr<BitfieldStore> bitfield_store() override {
    return fastresume_ ? std::shared_ptr<BitfieldStore>(shared_from_this()) : nullptr;
  }

  // The stored bitfield; none when its file does not exist. Errors: "not found" (an id the
  // database does not know), the file's read or open error.
  rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> load(TorrentKey key) override;
  // Errors: "not found", "error removing {}" (a missing file included).
  rt::Task<EvStatus> clear(TorrentKey key) override;
  // Writes "<hash>.bitv.tmp", renames it over "<hash>.bitv" and returns the bitfield mirrored to
  // that file. Errors: "not found", "error opening {}", "error writing bitslice to {}", "error
  // renaming {} to {}", "error constructing MmapBitV from file {}".
  rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> store_initial_check(TorrentKey key, BitVec bits) override;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path db_file() const { return folder_ / "session.json"; }
  [[nodiscard]] std::filesystem::path torrent_file(const InfoHash& ih) const { return folder_ / (ih.to_hex() + ".torrent"); }
  [[nodiscard]] std::filesystem::path bitv_file(const InfoHash& ih) const { return folder_ / (ih.to_hex() + ".bitv"); }

 private:
  JsonSessionPersistenceStore(std::filesystem::path folder, BlockingSpawner spawner, SessionDb db);
  rt::Task<EvStatus> put(TorrentId id, std::shared_ptr<ManagedTorrent> torrent, bool write_torrent_file);
  // Writes the database as it is once the previous write has ended.
  rt::Task<EvStatus> flush();
  // The info hash a bitfield key names: the hash itself, or the stored record's of an id.
  EvResult<InfoHash> resolve_key(const TorrentKey& key) const;

  std::filesystem::path folder_;
  BlockingSpawner spawner_;
  bool fastresume_ = false;  // the session uses the store's bitfield keeping
  rt::AsyncMutex flush_lock_;  // one write of "session.json" at a time, in order
  mutable std::mutex m_;       // guards db_ and next_id_
  SessionDb db_;
  TorrentId next_id_ = 0;
};

// The stock session database.
std::shared_ptr<PersistenceProvider> json_persistence_provider();

}  // namespace libpeerweave
