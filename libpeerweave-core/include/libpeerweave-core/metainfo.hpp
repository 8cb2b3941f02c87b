#pragma once
// Torrent metainfo: the .torrent file and its info dictionary, validated, with the per-file list
// and the piece arithmetic. Names stay raw bytes here; decoding them to text is the session's.
//
// BitTorrent v1 and hybrid v1+v2 torrents are read (the engine speaks v1); the v2 parts of a
// hybrid are checked for consistency but not used otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libpeerweave-core/expected.hpp"
#include "libpeerweave-core/ids.hpp"
#include "libpeerweave-core/lengths.hpp"

namespace libpeerweave {

// Why a torrent's metainfo was refused.
class MetainfoError {
 public:
  enum class Kind {
    Malformed,  // not bencode, or a field of the wrong type (message carries the reader's text)
    BadTorrentMultiFileEmpty,
    BadTorrentFileNoName,
    BadTorrentBothSingleAndMultiFile,
    BadTorrentPathTraversal,
    BadTorrentSeparatorInName,
    BadTorrentZeroLength,
    InvalidPieceIndex,  // value
    BadTorrentNoFiles,
    BadTorrentDuplicateFilenames,
    BadTorrentEmptyFilename,
    BadTorrentZeroPieceLength,
    BadTorrentPieceCount,  // expected, actual (hashes)
    V2MissingFileTree,
    V2FileTreeRootIsFile,
    V2FileTreeDotComponent,
    V2MissingMetaVersion,
    V2UnsupportedMetaVersion,  // value
    V2MissingPieceLayers,
    V2MissingPieceLayersEntry,  // text
    V2PieceLayersWrongSize,     // expected, actual
    V2PieceLayerCountMismatch,  // expected, actual
    V2PieceLayersRootMismatch,
    V2SmallFileShouldNotHavePieceLayers,
    V2SmallFileMissingPiecesRoot,
    V2ZeroLengthFileHasPiecesRoot,
    V2InvalidPieceLength,  // value
    V2InvalidTorrent,
    V2HybridFileListMismatch,  // text
  };

  MetainfoError(Kind kind) : kind_(kind) {}  // NOLINT
  static MetainfoError malformed(std::string message);
  static MetainfoError with_value(Kind kind, std::int64_t value);
  static MetainfoError with_pair(Kind kind, std::uint64_t expected, std::uint64_t actual);
  static MetainfoError with_text(Kind kind, std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The message shown in error chains, e.g. "duplicate filenames in torrent".
  [[nodiscard]] std::string message() const;
  // The diagnostic form, e.g. "V2PieceLayersWrongSize { expected: 64, actual: 65 }".
  [[nodiscard]] std::string record_form() const;

  friend bool operator==(const MetainfoError&, const MetainfoError&) = default;

 private:
  Kind kind_;
  std::int64_t value_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t actual_ = 0;
  std::string text_;
};

enum FileAttr : std::uint8_t {
  kFileAttrPadding = 1,     // "p": reads as zeros, never written or selected
  kFileAttrHidden = 2,      // "h"
  kFileAttrExecutable = 4,  // "x"
  kFileAttrSymlink = 8,     // "l"
};

struct FileEntry {
  std::vector<std::string> path;  // raw components
  std::uint64_t length = 0;
  std::uint64_t offset = 0;  // in the torrent's byte space
  std::uint8_t attrs = 0;    // FileAttr bits
  PieceIndex first_piece;    // pieces the file touches: [first_piece, end_piece)
  PieceIndex end_piece;

  [[nodiscard]] bool is_padding() const { return (attrs & kFileAttrPadding) != 0; }
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct InfoDict {
  std::optional<std::string> name;  // raw bytes
  std::uint32_t piece_length = 0;
  std::string pieces;               // concatenated 20-byte SHA-1 hashes
  bool multi_file = false;
  bool is_private = false;
  std::optional<std::int64_t> meta_version;  // 2 for a hybrid torrent
  std::vector<FileEntry> files;     // single-file torrents have one entry
  Lengths lengths;

  [[nodiscard]] std::optional<Id20> piece_hash(PieceIndex p) const;
  [[nodiscard]] std::uint64_t total_length() const { return lengths.total_length(); }
};

struct TorrentFile {
  InfoHash info_hash;      // SHA-1 of `info_bytes`
  std::string info_bytes;  // the info dictionary exactly as it appears in the file
  InfoDict info;
  std::optional<std::string> announce;
  std::vector<std::vector<std::string>> announce_list;
  std::vector<std::string> url_list;
  std::optional<std::string> comment;
  std::optional<std::string> created_by;
  std::optional<std::int64_t> creation_date;

  // Tracker URLs in announce-list order (announce first when there is no list), duplicates dropped.
  [[nodiscard]] std::vector<std::string> trackers() const;
};

// Reads and validates a .torrent file.
Expected<TorrentFile, MetainfoError> parse_torrent_file(ByteSpan bytes);
// Reads and validates a bare info dictionary (metadata received from peers). The v2 piece layers
// live outside it, so they are not checked here.
Expected<InfoDict, MetainfoError> parse_info_dict(ByteSpan info_bytes);

// A .torrent file made of an info dictionary (copied byte for byte) and tracker URLs: "announce"
// is the first tracker, "announce-list" has one tier per tracker.
std::string make_torrent_file(ByteSpan info_bytes, const std::vector<std::string>& trackers);

}  // namespace libpeerweave
