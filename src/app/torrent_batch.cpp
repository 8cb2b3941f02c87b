/*
 * Answers from the running session when it can and from the cached torrent file otherwise,
 * applying the same batch test to the file list of either. Every failure along the way, from a
 * malformed hash to a cached file that does not parse, gives false, so false can also mean that
 * nothing is known about the torrent.
 */
#include "app/torrent_batch.hpp"

#include <string>

#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session.hpp"
#include "rt/text.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/torrent_file_list.hpp"
#include "torrent/provider/playable_file.hpp"

namespace velmora_anime {

bool torrent_batch_has_episode(const torrent::engine::SessionCell& session_cell, std::string_view hash, uint32_t episode,
                               const std::optional<std::filesystem::path>& meta_folder) {
  const std::string key = rt::text::ascii_lower(rt::text::trim(hash));
  if (key.size() != 40) return false;
  // Non-hex text fails here, so it never names a file below.
  const auto info_hash = libpeerweave::InfoHash::from_hex(key);
  if (!info_hash) return false;
  // A missing session, an unknown torrent and a torrent still without metadata all fall through to
  // the cache; only metadata at hand settles the answer here.
  if (auto session = session_cell.get()) {
    if (auto t = libpeerweave::session_get_torrent(*session, libpeerweave::TorrentIdOrHash(*info_hash))) {
      if (auto meta = t->metadata()) {
        return torrent::provider::batch_has_episode(episode, torrent::engine::torrent_file_entries(meta->info));
      }
    }
  }
  auto bytes = torrent::engine::cached_torrent_load(key, meta_folder);
  if (!bytes) return false;
  auto parsed = libpeerweave::parse_torrent_file(libpeerweave::as_bytes(*bytes));
  if (!parsed) return false;
  return torrent::provider::batch_has_episode(episode, torrent::engine::torrent_file_entries(parsed->info));
}

}  // namespace velmora_anime
