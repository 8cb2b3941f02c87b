#pragma once
// The engine's own hold on a session's torrent table: the inserts and removals of adds and deletes,
// the lock that keeps one add's duplicate check and insert together, and the id counter of a
// session without a database. An application only reads the table (session.hpp).

#include <atomic>
#include <memory>

#include "libpeerweave/session.hpp"

namespace libpeerweave {

class SessionAccess {
 public:
  static void insert_torrent(Session& s, TorrentId id, std::shared_ptr<ManagedTorrent> t) { s.insert_torrent(id, std::move(t)); }
  static std::shared_ptr<ManagedTorrent> remove_torrent(Session& s, TorrentId id) { return s.remove_torrent(id); }
  static rt::AsyncMutex& add_lock(Session& s) { return s.add_lock_; }
  static std::atomic<TorrentId>& next_id(Session& s) { return s.next_id_; }
};

}  // namespace libpeerweave
