/*
 * Checks the v2 file tree of a hybrid torrent against its v1 file list, and the piece layers
 * against the tree. Both public checks decode the tree anew through tree_files, whose recursive
 * walk flattens it into TreeFile records in dictionary order. check_hybrid pairs these with the v1
 * entries by position; check_piece_layers recomputes the root of each file larger than a piece
 * with merkle_root. The first problem found ends a check, and nullopt means none was found.
 */
#include "metainfo_v2.hpp"

#include <fmt/format.h>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/digest.hpp"

namespace libpeerweave::v2 {

namespace {

using K = MetainfoError::Kind;

// Once walk has stored a file, pieces_root is set exactly when length is above zero;
// check_piece_layers dereferences it on that ground.
struct TreeFile {
  std::vector<std::string> path;
  std::uint64_t length = 0;
  std::optional<std::string> pieces_root;
};

// The whole recursion shares one path buffer: a name is pushed before its child is examined and
// popped afterwards, so a leaf copies its full path. An error returns without popping, which is
// harmless because tree_files drops the buffer.
std::optional<MetainfoError> walk(const bencode::Value& dir, std::vector<std::string>& path,
                                  std::vector<TreeFile>& out) {
  if (!dir.is_dict()) return MetainfoError::malformed("v2 file_tree entry is not a dictionary");
  for (const auto& [name, child] : dir.dict()) {
    if (name.empty()) return MetainfoError::malformed("v2 file_tree has an empty path component");
    if (name == ".") return MetainfoError(K::V2FileTreeDotComponent);
    if (name == "..") return MetainfoError(K::BadTorrentPathTraversal);
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return MetainfoError(K::BadTorrentSeparatorInName);
    path.push_back(name);
    if (const auto* leaf = child.find("")) {
      const auto* length = leaf->find("length");
      if (!length || !length->is_int() || length->integer() < 0)
        return MetainfoError::malformed("v2 file_tree file without a valid length");
      TreeFile f{path, static_cast<std::uint64_t>(length->integer()), std::nullopt};
      if (const auto* root = leaf->find("pieces root")) {
        if (!root->is_bytes() || root->bytes().size() != 32)
          return MetainfoError::malformed("v2 pieces root is not 32 bytes");
        f.pieces_root = root->bytes();
      }
      if (f.length == 0 && f.pieces_root) return MetainfoError(K::V2ZeroLengthFileHasPiecesRoot);
      if (f.length > 0 && !f.pieces_root) return MetainfoError(K::V2SmallFileMissingPiecesRoot);
      out.push_back(std::move(f));
    } else if (auto e = walk(child, path, out)) {
      return e;
    }
    path.pop_back();
  }
  return std::nullopt;
}

std::optional<MetainfoError> tree_files(ByteSpan file_tree, std::vector<TreeFile>& out) {
  auto tree = bencode::decode(file_tree);
  if (!tree) return MetainfoError::malformed(tree.error().message);
  if (!tree->is_dict()) return MetainfoError::malformed("v2 file_tree is not a dictionary");
  if (tree->find("")) return MetainfoError(K::V2FileTreeRootIsFile);
  std::vector<std::string> path;
  return walk(*tree, path, out);
}

std::string join(const std::vector<std::string>& path) {
  std::string s;
  for (const auto& p : path) s += (s.empty() ? "" : "/") + p;
  return s;
}

// Folds a layer of 32-byte piece hashes into one root by hashing neighbours in pairs: three hashes
// are padded to four, then shrink to two and to one. The layer size must be a multiple of 32,
// because the result of from_bytes is dereferenced untested.
Id32 merkle_root(std::string_view layer, std::uint32_t piece_length) {
  // Hash of a piece-sized subtree of all-zero leaves: pads the layer to a power of two.
  Id32 pad{};
  // Each round hashes pad with itself, one tree level up: for a piece of four chunks n runs 4, 2,
  // so there are two rounds.
  for (std::uint32_t n = piece_length / kChunkSize; n > 1; n /= 2) {
    std::array<std::uint8_t, 64> both;
    std::copy(pad.bytes.begin(), pad.bytes.end(), both.begin());
    std::copy(pad.bytes.begin(), pad.bytes.end(), both.begin() + 32);
    pad = sha256(both);
  }
  std::vector<Id32> level;
  for (std::size_t i = 0; i < layer.size(); i += 32) level.push_back(*Id32::from_bytes(as_bytes(layer.substr(i, 32))));
  std::size_t width = 1;
  while (width < level.size()) width *= 2;
  level.resize(width, pad);
  while (level.size() > 1) {
    std::vector<Id32> up;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      std::array<std::uint8_t, 64> both;
      std::copy(level[i].bytes.begin(), level[i].bytes.end(), both.begin());
      std::copy(level[i + 1].bytes.begin(), level[i + 1].bytes.end(), both.begin() + 32);
      up.push_back(sha256(both));
    }
    level = std::move(up);
  }
  return level.front();
}

}  // namespace

std::optional<MetainfoError> check_hybrid(const InfoDict& info, ByteSpan file_tree) {
  std::uint32_t pl = info.piece_length;
  // A power of two shares no bit with its predecessor, whereas 24576 & 24575 leaves 16384 and is
  // refused. The bit test alone would accept 0; the size test stops it.
  if (pl < kChunkSize || (pl & (pl - 1)) != 0) return MetainfoError::with_value(K::V2InvalidPieceLength, pl);
  std::vector<TreeFile> tree;
  if (auto e = tree_files(file_tree, tree)) return e;
  std::vector<const FileEntry*> v1;
  for (const auto& f : info.files)
    if (!f.is_padding()) v1.push_back(&f);
  if (v1.size() != tree.size())
    return MetainfoError::with_text(K::V2HybridFileListMismatch,
                                    fmt::format("{} v1 files, {} v2 files", v1.size(), tree.size()));
  for (std::size_t i = 0; i < v1.size(); ++i) {
    if (v1[i]->path != tree[i].path || v1[i]->length != tree[i].length)
      return MetainfoError::with_text(
          K::V2HybridFileListMismatch,
          fmt::format("file {}: v1 \"{}\" ({} bytes), v2 \"{}\" ({} bytes)", i, join(v1[i]->path), v1[i]->length,
                      join(tree[i].path), tree[i].length));
  }
  return std::nullopt;
}

// Expects a piece_length that passes the test in check_hybrid, since the count below divides by it
// and merkle_root derives its padding from it.
std::optional<MetainfoError> check_piece_layers(const InfoDict& info, ByteSpan file_tree,
                                                std::optional<ByteSpan> piece_layers) {
  std::vector<TreeFile> tree;
  if (auto e = tree_files(file_tree, tree)) return e;
  std::optional<bencode::Value> layers;
  if (piece_layers) {
    auto v = bencode::decode(*piece_layers);
    if (!v) return MetainfoError::malformed(v.error().message);
    layers = std::move(*v);
  }
  for (const auto& f : tree) {
    if (f.length == 0) continue;
    const bencode::Value* entry = layers ? layers->find(*f.pieces_root) : nullptr;
    // A file that fits in one piece needs no layer, so missing piece layers are accepted until a
    // larger file turns up.
    if (f.length <= info.piece_length) {
      if (entry) return MetainfoError(K::V2SmallFileShouldNotHavePieceLayers);
      continue;
    }
    if (!layers) return MetainfoError(K::V2MissingPieceLayers);
    if (!entry || !entry->is_bytes()) return MetainfoError::with_text(K::V2MissingPieceLayersEntry, join(f.path));
    // Rounds up: 100000 bytes in pieces of 32768 give (100000 + 32767) / 32768 = 4 hashes, or 128
    // bytes.
    std::uint64_t count = (f.length + info.piece_length - 1) / info.piece_length;
    std::uint64_t size = entry->bytes().size();
    if (size % 32 != 0) return MetainfoError::with_pair(K::V2PieceLayersWrongSize, count * 32, size);
    if (size / 32 != count) return MetainfoError::with_pair(K::V2PieceLayerCountMismatch, count, size / 32);
    if (merkle_root(entry->bytes(), info.piece_length).view() != *f.pieces_root)
      return MetainfoError(K::V2PieceLayersRootMismatch);
  }
  return std::nullopt;
}

}  // namespace libpeerweave::v2
