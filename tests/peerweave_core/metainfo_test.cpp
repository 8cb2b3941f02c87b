/*
 * Checks how torrent metadata is validated and which values are derived from it. Helper functions
 * build bencoded dictionaries, which parse() encodes and feeds to the real info parser, so the
 * cases go through the same byte form as a file. Whole torrent files are written as literal
 * strings where the exact bytes matter, as for the info hash. Further tests fix the error texts,
 * the piece range of each file, and the piece and chunk arithmetic of Lengths.
 */
#include <gtest/gtest.h>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-core/metainfo.hpp"

namespace libpeerweave {
namespace {

using bencode::Dict;
using bencode::List;
using bencode::Value;
using K = MetainfoError::Kind;

// Builds one entry of a file list. The attr key is left out when empty, so ordinary files look as
// they would in a torrent without attributes.
Value file(std::int64_t length, List path, std::string attr = "") {
  Dict f;
  f["length"] = length;
  f["path"] = std::move(path);
  if (!attr.empty()) f["attr"] = attr;
  return f;
}

// An info dictionary with the right number of (dummy) piece hashes.
Dict info_multi(List files, std::int64_t piece_length = 16384) {
  std::int64_t total = 0;
  // The sum has to be taken before the list is moved into the dictionary further down.
  for (const auto& f : files) total += f.find("length")->integer();
  Dict d;
  d["name"] = "show";
  d["piece length"] = piece_length;
  // The piece count is rounded up before it is multiplied by the 20 bytes of a SHA-1. For 20005
  // bytes, (20005 + 16383) / 16384 = 2, so the string has 40 bytes.
  d["pieces"] = std::string(static_cast<std::size_t>((total + piece_length - 1) / piece_length * 20), 'h');
  d["files"] = std::move(files);
  return d;
}

Expected<InfoDict, MetainfoError> parse(const Dict& d) {
  auto bytes = bencode::encode(Value(d));
  return parse_info_dict(as_bytes(bytes));
}

TEST(Metainfo, ValidationTable) {
  // One row of the table: an empty error means the dictionary must be accepted, otherwise the
  // parser must report exactly that kind.
  struct Case {
    const char* what;
    Dict info;
    std::optional<K> error;
  };
  // Both this and the next helper take the dictionary by value, so each case changes its own copy
  // and the shared bases stay valid for the rows after it.
  auto with = [](Dict d, const std::string& key, Value v) {
    d[key] = std::move(v);
    return d;
  };
  auto without = [](Dict d, const std::string& key) {
    d.erase(key);
    return d;
  };
  Dict ok = info_multi({file(20000, {"a.mkv"}), file(5, {"sub", "b.txt"})});
  Dict single;
  single["name"] = "movie.mkv";
  single["piece length"] = 16384;
  // One byte more than a piece, so two hashes are needed, hence the 40 bytes below.
  single["length"] = 16385;
  single["pieces"] = std::string(40, 'h');
  // Most rows break one rule of a valid base, so the expected kind is unambiguous. The NUL row
  // gives its length as 4, as a plain literal would stop at the NUL and turn into just two dots.
  // The pad rows fill 1 byte up to 16384 with 16383 bytes of padding under a repeated path. The
  // short hash list gives one hash where 20005 bytes need two.
  const Case cases[] = {
      {"multi-file", ok, std::nullopt},
      {"single-file", single, std::nullopt},
      {"both forms", with(single, "files", List{file(1, {"x"})}), K::BadTorrentBothSingleAndMultiFile},
      {"neither form", without(single, "length"), K::BadTorrentBothSingleAndMultiFile},
      {"empty file list", with(ok, "files", List{}), K::BadTorrentMultiFileEmpty},
      {"zero length", info_multi({file(0, {"a"})}), K::BadTorrentZeroLength},
      {"dot dot", info_multi({file(1, {"..", "etc"})}), K::BadTorrentPathTraversal},
      {"slash", info_multi({file(1, {"a/b"})}), K::BadTorrentSeparatorInName},
      {"backslash", info_multi({file(1, {"a\\b"})}), K::BadTorrentSeparatorInName},
      {"NUL hides the rest of the name", info_multi({file(1, {std::string("..\0x", 4)})}), K::BadTorrentSeparatorInName},
      {"no path", info_multi({file(1, {})}), K::BadTorrentFileNoName},
      {"empty path", info_multi({file(1, {""})}), K::BadTorrentFileNoName},
      {"duplicates", info_multi({file(1, {"a"}), file(2, {"a"})}), K::BadTorrentDuplicateFilenames},
      // The table's order decides, not the order of the files.
      {"a later dot dot before an earlier nameless file", info_multi({file(1, {}), file(1, {"..", "x"})}),
       K::BadTorrentPathTraversal},
      {"a later nameless file before an earlier duplicate", info_multi({file(1, {"a"}), file(1, {"a"}), file(1, {""})}),
       K::BadTorrentFileNoName},
      {"pad files may repeat", info_multi({file(1, {"a"}), file(16383, {".pad", "x"}, "p"), file(1, {"b"}),
                                           file(16383, {".pad", "x"}, "p"), file(1, {"c"})}),
       std::nullopt},
      {"short hash list", with(ok, "pieces", std::string(20, 'h')), K::BadTorrentPieceCount},
      {"zero piece length", with(single, "piece length", 0), K::BadTorrentZeroPieceLength},
      {"v2 meta version 3", with(ok, "meta version", 3), K::V2UnsupportedMetaVersion},
      {"v2 without file tree", with(ok, "meta version", 2), K::V2MissingFileTree},
  };
  for (const auto& c : cases) {
    auto r = parse(c.info);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // A fatal check, because the next line reads the error, which a successful result does not
      // have.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind(), *c.error) << c.what << ": " << r.error().message();
    }
  }
}

TEST(Metainfo, MessagesAndRecordForms) {
  EXPECT_EQ(MetainfoError(K::BadTorrentPathTraversal).message(), "path traversal detected, \"..\" in filename");
  EXPECT_EQ(MetainfoError(K::V2FileTreeDotComponent).message(), "v2 file_tree has \".\" path component");
  EXPECT_EQ(MetainfoError::with_value(K::InvalidPieceIndex, 7).message(), "invalid piece index 7");
  EXPECT_EQ(MetainfoError::with_value(K::InvalidPieceIndex, 7).record_form(), "InvalidPieceIndex(7)");
  // The pair is given as expected, then actual, and both text forms keep that order.
  auto e = MetainfoError::with_pair(K::V2PieceLayersWrongSize, 64, 65);
  EXPECT_EQ(e.message(), "v2 piece_layers entry has wrong size: expected 64, got 65");
  EXPECT_EQ(e.record_form(), "V2PieceLayersWrongSize { expected: 64, actual: 65 }");
}

TEST(Metainfo, FileListAndPieceRanges) {
  // The sizes add up to 20000 + 0 + 12768 = 32768, exactly two pieces, with the boundary between
  // them inside the first file.
  auto r = parse(info_multi({file(20000, {"a.mkv"}), file(0, {"empty"}), file(12768, {"sub", "b.txt"})}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& files = r->files;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].offset, 0u);
  EXPECT_EQ(files[0].first_piece, PieceIndex(0));
  // The end is exclusive: the last byte of this file, 19999, is in piece 1, so the end is 2.
  EXPECT_EQ(files[0].end_piece, PieceIndex(2));
  EXPECT_EQ(files[1].first_piece, files[1].end_piece);  // a zero-length file touches no piece
  EXPECT_EQ(files[2].offset, 20000u);
  // Offset 20000 / 16384 = 1, so this file shares piece 1 with the first one.
  EXPECT_EQ(files[2].first_piece, PieceIndex(1));
  EXPECT_EQ(files[2].end_piece, PieceIndex(2));
  EXPECT_EQ((std::vector<std::string>{"sub", "b.txt"}), files[2].path);
  EXPECT_EQ(r->lengths.total_pieces(), 2u);
  // When the total is a multiple of the piece length, the last piece is a full 16384 bytes, not
  // zero.
  EXPECT_EQ(r->lengths.last_piece_length(), 32768u - 16384u);
}

TEST(Metainfo, SingleFileWithoutNameIsTorrentContent) {
  Dict d;
  d["piece length"] = 16384;
  d["length"] = 10;
  d["pieces"] = std::string(20, 'h');
  auto r = parse(d);
  ASSERT_TRUE(r.ok());
  // With no name key, the parser supplies a fixed path, so the file still has somewhere to be
  // written.
  EXPECT_EQ(r->files.at(0).path, std::vector<std::string>{"torrent-content"});
}

TEST(Metainfo, InfoHashIsOverTheBytesAsWritten) {
  // Keys out of order must not be re-sorted before hashing.
  std::string info = "d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaae";
  // The same entries as above, but with name before length. Decoding and encoding again would sort
  // them and give a different hash.
  std::string info_unsorted = "d4:name1:x6:lengthi5e12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaae";
  for (const auto& i : {info, info_unsorted}) {
    std::string torrent = "d8:announce9:http://t/4:info" + i + "e";
    auto t = parse_torrent_file(as_bytes(torrent));
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The hash must equal the SHA-1 of the exact slice between the info key and the closing e of
    // the torrent, and info_bytes must hold that same slice.
    EXPECT_EQ(t->info_hash, sha1(as_bytes(i)));
    EXPECT_EQ(t->info_bytes, i);
    EXPECT_EQ(t->trackers(), std::vector<std::string>{"http://t/"});
  }
  // A torrent file rebuilt from the info bytes keeps the hash.
  auto rebuilt = make_torrent_file(as_bytes(info), {"udp://a:1", "http://b/"});
  auto t = parse_torrent_file(as_bytes(rebuilt));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->info_hash, sha1(as_bytes(info)));
  EXPECT_EQ(t->trackers(), (std::vector<std::string>{"udp://a:1", "http://b/"}));
}

TEST(Metainfo, MalformedTorrentFiles) {
  // The inputs are empty, a list, an info value that is an integer, a missing info key, a repeated
  // key, and a complete torrent followed by two extra bytes.
  for (std::string s : {"", "le", "d4:infoi1ee", "d8:announce1:xe", "d4:infod6:lengthi5e6:lengthi5eee",
                        "d4:infod6:lengthi5e12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaeexx"}) {
    auto t = parse_torrent_file(as_bytes(s));
    EXPECT_FALSE(t.ok()) << s;
  }
  // The repeated key has its own message, even though other required keys are missing too.
  auto dup = parse_torrent_file(as_bytes(std::string("d4:infod6:lengthi5e6:lengthi5eee")));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "duplicate field `length`");
}

TEST(Lengths, PieceAndChunkArithmetic) {
  // 100000 bytes in pieces of 32768 make three full pieces and a last one of 100000 - 98304 = 1696
  // bytes.
  auto l = Lengths::make(100000, 32768);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->total_pieces(), 4u);
  EXPECT_EQ(l->last_piece_length(), 100000u - 3 * 32768u);
  EXPECT_EQ(l->default_chunks_per_piece(), 2u);
  EXPECT_EQ(l->chunks_per_piece(PieceIndex(3)), 1u);
  // Three full pieces of two 16384-byte chunks plus one short chunk: 3 * 2 + 1 = 7.
  EXPECT_EQ(l->total_chunks(), 7u);
  EXPECT_FALSE(l->validate_piece_index(4));
  auto c = l->chunk_info(PieceIndex(1), 1);
  ASSERT_TRUE(c);
  // The absolute index counts chunks from the start of the torrent: piece 1 * 2 chunks + chunk 1 =
  // 3.
  EXPECT_EQ(c->record_form(), "ChunkInfo { piece_index: 1, chunk_index: 1, absolute_index: 3, size: 16384, offset: 16384 }");
  auto last = l->chunk_info(PieceIndex(3), 0);
  EXPECT_EQ(last->size, 1696u);
  EXPECT_EQ(last->absolute_index, 6u);
  // Only exact chunks are accepted from peers.
  EXPECT_TRUE(l->chunk_info_from_received(3, 0, 1696));
  // Refused in turn: a full-size claim for the 1696-byte chunk, an offset of 100 that is not on a
  // chunk boundary, and piece 4, one past the last.
  EXPECT_FALSE(l->chunk_info_from_received(3, 0, 16384));
  EXPECT_FALSE(l->chunk_info_from_received(1, 100, 16384));
  EXPECT_FALSE(l->chunk_info_from_received(4, 0, 16384));
  // Neither the total nor the piece length may be zero, so the later divisions always have a
  // usable divisor.
  EXPECT_FALSE(Lengths::make(0, 16384));
  EXPECT_FALSE(Lengths::make(1, 0));
  EXPECT_FALSE(Lengths::make(std::uint64_t{1} << 50, 1));  // more than 2^32 pieces
}

}  // namespace
}  // namespace libpeerweave
