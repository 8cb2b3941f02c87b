#pragma once
// Reading a torrent's pieces back from its files and comparing them with the SHA-1 piece hashes:
// the walk over the whole torrent that the initialization runs (`initial_check_pieces`) and the
// check of one piece (`compare_hash`). Both block; run them on the blocking pool.
//
// Events go to the log target "libpeerweave::file_ops".

#include <atomic>
#include <cstdint>
#include <vector>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/fs_storage.hpp"
#include "libpeerweave/torrent_metadata.hpp"

namespace libpeerweave {

inline constexpr std::size_t kCheckReadBuf = 65536;

// What both routines read: the metadata (hashes, lengths, files) and the storage. Borrowed.
struct FileOps {
  const TorrentMetadata& meta;
  TorrentStorage& storage;
};

// Walks every piece once and returns the bitfield of pieces that verify (one bit per piece,
// rounded up to whole bytes). Only pieces set in `filter` are read when a filter is given. A piece
// whose first 64 KiB are zeros counts as never written and is not hashed. A file that fails to read
// is skipped from then on; its pieces stay clear. Adds each piece's length to `progress`; ends with
// "initial check paused" when `pause` is set before a piece.
EvResult<BitVec> initial_check_pieces(const FileOps& ops, std::atomic<std::uint64_t>& progress,
                                      const std::atomic<bool>& pause, const BitVec* filter);

// True when piece `piece` verifies, false when it does not, an error when it cannot be read.
EvResult<bool> compare_hash(const FileOps& ops, PieceIndex piece);

// Reads `len` bytes of file `file_index` from `offset` in chunks of at most `buf.size()` into
// `hash`; a padding file gives zeros without a read.
EvStatus read_and_hash(std::size_t file_index, const FileDetails& file, std::uint64_t offset, TorrentStorage& storage,
                       Sha1& hash, std::vector<std::uint8_t>& buf, std::uint64_t len);

}  // namespace libpeerweave
