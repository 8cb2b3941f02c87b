/*
 * Builds the shared, read-only metadata of a torrent from its parsed info dictionary, settling the
 * name encoding first because the name check and the file paths both depend on it.
 */
#include "libpeerweave/torrent_metadata.hpp"

#include "torrent_files.hpp"

namespace libpeerweave {

std::optional<std::string> TorrentMetadata::name() const { return torrent_name(info, encoding); }

EvResult<std::shared_ptr<const TorrentMetadata>> make_torrent_metadata(InfoHash info_hash, InfoDict info,
                                                                     std::string info_bytes,
                                                                     std::string torrent_bytes) {
  auto m = std::make_shared<TorrentMetadata>();
  m->encoding = detect_torrent_encoding(info);
  // Runs before any path is built, since torrent_file_relative_path cuts a path short at an
  // undecodable component instead of failing.
  if (auto st = check_decoded_file_names(info, m->encoding); !st) return unexpected(std::move(st).error());
  m->files.reserve(info.files.size());
  for (const auto& f : info.files) {
    FileDetails d;
    d.relative_path = torrent_file_relative_path(f, m->encoding);
    d.offset = f.offset;
    d.length = f.length;
    d.first_piece = f.first_piece;
    d.end_piece = f.end_piece;
    d.padding = f.is_padding();
    m->files.push_back(std::move(d));
  }
  m->info_hash = info_hash;
  // Moved only now, as the encoding, the check and the loop all read it.
  m->info = std::move(info);
  m->info_bytes = std::move(info_bytes);
  m->torrent_bytes = std::move(torrent_bytes);
  return std::shared_ptr<const TorrentMetadata>(std::move(m));
}

// Sized in whole bytes: a 2-byte bitfield gives 16 bits, even for fewer pieces.
BitVec empty_piece_bitfield(const Lengths& lengths) { return BitVec(lengths.piece_bitfield_bytes() * 8); }

}  // namespace libpeerweave
