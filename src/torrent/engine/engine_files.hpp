#pragma once
// A torrent of the engine session as the stream server reads it: file lengths from its metadata
// and reads through the engine's file streams, which fetch the pieces a reader waits for first.

#include <memory>

#include "torrent/engine/torrent_files.hpp"

namespace libpeerweave {
class ManagedTorrent;
}

namespace velmora_anime::torrent::engine {

std::shared_ptr<TorrentFiles> engine_torrent_files(std::shared_ptr<libpeerweave::ManagedTorrent> torrent);

}  // namespace velmora_anime::torrent::engine
