/*
 * Builds MetainfoError values and renders them as text. The factory functions store a kind with
 * the payload it needs: a text, one number, or an expected and actual pair. message then gives a
 * sentence for people, while record_form gives the name of the kind with its payload in a fixed
 * layout. Both switch on the kind to choose which payload field to print, so a kind has to be
 * created through the factory that fills the field they read.
 */
#include <fmt/format.h>

#include "libpeerweave-core/metainfo.hpp"

namespace libpeerweave {

namespace {
using K = MetainfoError::Kind;

// The names match the enumerators letter for letter and become part of record_form's output, so
// renaming one here changes that output.
const char* kind_name(K k) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind that was not added. The same holds for the switch in message.
  switch (k) {
    case K::Malformed: return "Malformed";
    case K::BadTorrentMultiFileEmpty: return "BadTorrentMultiFileEmpty";
    case K::BadTorrentFileNoName: return "BadTorrentFileNoName";
    case K::BadTorrentBothSingleAndMultiFile: return "BadTorrentBothSingleAndMultiFile";
    case K::BadTorrentPathTraversal: return "BadTorrentPathTraversal";
    case K::BadTorrentSeparatorInName: return "BadTorrentSeparatorInName";
    case K::BadTorrentZeroLength: return "BadTorrentZeroLength";
    case K::InvalidPieceIndex: return "InvalidPieceIndex";
    case K::BadTorrentNoFiles: return "BadTorrentNoFiles";
    case K::BadTorrentDuplicateFilenames: return "BadTorrentDuplicateFilenames";
    case K::BadTorrentEmptyFilename: return "BadTorrentEmptyFilename";
    case K::BadTorrentZeroPieceLength: return "BadTorrentZeroPieceLength";
    case K::BadTorrentPieceCount: return "BadTorrentPieceCount";
    case K::V2MissingFileTree: return "V2MissingFileTree";
    case K::V2FileTreeRootIsFile: return "V2FileTreeRootIsFile";
    case K::V2FileTreeDotComponent: return "V2FileTreeDotComponent";
    case K::V2MissingMetaVersion: return "V2MissingMetaVersion";
    case K::V2UnsupportedMetaVersion: return "V2UnsupportedMetaVersion";
    case K::V2MissingPieceLayers: return "V2MissingPieceLayers";
    case K::V2MissingPieceLayersEntry: return "V2MissingPieceLayersEntry";
    case K::V2PieceLayersWrongSize: return "V2PieceLayersWrongSize";
    case K::V2PieceLayerCountMismatch: return "V2PieceLayerCountMismatch";
    case K::V2PieceLayersRootMismatch: return "V2PieceLayersRootMismatch";
    case K::V2SmallFileShouldNotHavePieceLayers: return "V2SmallFileShouldNotHavePieceLayers";
    case K::V2SmallFileMissingPiecesRoot: return "V2SmallFileMissingPiecesRoot";
    case K::V2ZeroLengthFileHasPiecesRoot: return "V2ZeroLengthFileHasPiecesRoot";
    case K::V2InvalidPieceLength: return "V2InvalidPieceLength";
    case K::V2InvalidTorrent: return "V2InvalidTorrent";
    case K::V2HybridFileListMismatch: return "V2HybridFileListMismatch";
  }
  // Reached only if k holds a value that is none of the enumerators.
  return "?";
}

// Wraps s in double quotes and puts a backslash before quotes and backslashes, so the closing
// quote can be told from one inside the text: a"b becomes "a\"b". Other characters, line breaks
// included, pass through unchanged.
std::string metainfo_error_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

// The text is the complete message here, not a detail placed into a sentence: message returns it
// as it is. Errors from the bencode reader arrive this way.
MetainfoError MetainfoError::malformed(std::string message) {
  MetainfoError e(K::Malformed);
  e.text_ = std::move(message);
  return e;
}
// For kinds that report one number. It is signed because a meta version is read as a signed
// integer, so a negative one is shown as it was found.
MetainfoError MetainfoError::with_value(Kind kind, std::int64_t value) {
  MetainfoError e(kind);
  e.value_ = value;
  return e;
}
// Expected comes first, then actual. Both have the same type, so swapped arguments compile without
// complaint and give a misleading message.
MetainfoError MetainfoError::with_pair(Kind kind, std::uint64_t expected, std::uint64_t actual) {
  MetainfoError e(kind);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}
// For kinds whose sentence contains a detail, such as the file in V2MissingPieceLayersEntry;
// message adds the words around it.
MetainfoError MetainfoError::with_text(Kind kind, std::string text) {
  MetainfoError e(kind);
  e.text_ = std::move(text);
  return e;
}

// Kinds without a payload return a fixed sentence; the others insert the fields set by their
// factory.
std::string MetainfoError::message() const {
  switch (kind_) {
    case K::Malformed: return text_;
    case K::BadTorrentMultiFileEmpty: return "expected multi-file torrent to have at least one file";
    case K::BadTorrentFileNoName: return "torrent has a file with no name";
    case K::BadTorrentBothSingleAndMultiFile: return "torrent can't be both in single and multi-file mode";
    case K::BadTorrentPathTraversal: return "path traversal detected, \"..\" in filename";
    case K::BadTorrentSeparatorInName: return "suspicious separator in filename";
    case K::BadTorrentZeroLength: return "torrent with 0 length is useless";
    case K::InvalidPieceIndex: return fmt::format("invalid piece index {}", value_);
    case K::BadTorrentNoFiles: return "no files in torrent";
    case K::BadTorrentDuplicateFilenames: return "duplicate filenames in torrent";
    case K::BadTorrentEmptyFilename: return "empty filename in torrent";
    case K::BadTorrentZeroPieceLength: return "torrent has a piece length of 0";
    case K::BadTorrentPieceCount:
      // The actual count is printed first here, unlike in the other two pair messages, which begin
      // with the expected one.
      return fmt::format("torrent has {} piece hashes, expected {}", actual_, expected_);
    case K::V2MissingFileTree: return "v2 torrent missing file_tree";
    case K::V2FileTreeRootIsFile: return "v2 torrent file_tree root must be a directory, not a file";
    case K::V2FileTreeDotComponent: return "v2 file_tree has \".\" path component";
    case K::V2MissingMetaVersion: return "v2 torrent missing meta_version";
    case K::V2UnsupportedMetaVersion: return fmt::format("unsupported meta_version: {}", value_);
    case K::V2MissingPieceLayers: return "v2 torrent missing piece_layers";
    case K::V2MissingPieceLayersEntry: return fmt::format("v2 piece_layers missing entry for file: {}", text_);
    case K::V2PieceLayersWrongSize:
      return fmt::format("v2 piece_layers entry has wrong size: expected {}, got {}", expected_, actual_);
    case K::V2PieceLayerCountMismatch:
      return fmt::format("v2 piece_layers count mismatch: expected {}, got {}", expected_, actual_);
    case K::V2PieceLayersRootMismatch: return "v2 piece_layers merkle root mismatch for file";
    case K::V2SmallFileShouldNotHavePieceLayers: return "v2 small file should not have piece_layers entry";
    case K::V2SmallFileMissingPiecesRoot: return "v2 small file missing pieces_root";
    case K::V2ZeroLengthFileHasPiecesRoot: return "v2 zero-length file should not have pieces_root";
    case K::V2InvalidPieceLength:
      return fmt::format("invalid v2 piece length {}: must be power of two and >= 16384", value_);
    case K::V2InvalidTorrent: return "invalid v2 torrent: has meta_version but no pieces and no file_tree";
    case K::V2HybridFileListMismatch: return fmt::format("v2 hybrid file list mismatch: {}", text_);
  }
  return "?";
}

// Groups the kinds by payload, giving forms such as V2UnsupportedMetaVersion(3) or
// BadTorrentPieceCount { expected: 3, actual: 2 }. The groups have to agree with the fields that
// message prints.
std::string MetainfoError::record_form() const {
  switch (kind_) {
    case K::Malformed:
    case K::V2MissingPieceLayersEntry:
    case K::V2HybridFileListMismatch:
      // Quoted because the text is free-form and may itself contain parentheses or quotes.
      return fmt::format("{}({})", kind_name(kind_), metainfo_error_quoted(text_));
    case K::InvalidPieceIndex:
    case K::V2UnsupportedMetaVersion:
    case K::V2InvalidPieceLength:
      return fmt::format("{}({})", kind_name(kind_), value_);
    case K::BadTorrentPieceCount:
    case K::V2PieceLayersWrongSize:
    case K::V2PieceLayerCountMismatch:
      // Doubled braces are how fmt writes a literal brace.
      return fmt::format("{} {{ expected: {}, actual: {} }}", kind_name(kind_), expected_, actual_);
    // Kinds without a payload print just their name. A new kind with a payload must be added to a
    // group above; otherwise it lands here and its payload is left out, with no compiler warning
    // because of the default.
    default:
      return kind_name(kind_);
  }
}

}  // namespace libpeerweave
