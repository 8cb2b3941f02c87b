#pragma once
// A torrent's resolved metadata, shared read-only by everything that works on the torrent: the
// validated info dictionary, its exact bytes, the whole torrent file, the name encoding and the
// per-file list with decoded relative paths.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "libpeerweave/ev_result.hpp"

namespace libpeerweave {

// One file as storage, checks and statistics see it.
struct FileDetails {
  std::string relative_path;  // decoded, components joined with "/"; empty for some padding files
  std::uint64_t offset = 0;   // in the torrent's byte space
  std::uint64_t length = 0;
  PieceIndex first_piece;     // pieces the file touches: [first_piece, end_piece)
  PieceIndex end_piece;
  bool padding = false;
};

struct TorrentMetadata {
  InfoHash info_hash;
  InfoDict info;
  std::string info_bytes;     // the info dictionary exactly as received
  std::string torrent_bytes;  // the whole .torrent file
  std::string encoding;       // of the names, see detect_torrent_encoding
  std::vector<FileDetails> files;

  [[nodiscard]] const Lengths& lengths() const { return info.lengths; }
  [[nodiscard]] std::uint64_t total_length() const { return info.total_length(); }
  [[nodiscard]] std::optional<std::string> name() const;
};

// Checks the decoded names and builds the per-file list. The validation failures are the messages
// of check_decoded_file_names.
EvResult<std::shared_ptr<const TorrentMetadata>> make_torrent_metadata(InfoHash info_hash, InfoDict info,
                                                                     std::string info_bytes,
                                                                     std::string torrent_bytes);

// An empty piece bitfield of the torrent: one bit per piece, rounded up to whole bytes (the pad
// bits count as bits of the field, as in the stored files).
BitVec empty_piece_bitfield(const Lengths& lengths);

}  // namespace libpeerweave
