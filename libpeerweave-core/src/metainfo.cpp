/*
 * Turns the bytes of a torrent, or of its info dictionary alone, into checked structures, and can
 * build a torrent file from raw info bytes. Parsing has two stages: read_info collects fields into
 * RawInfo without judging how they fit together, then validate applies the cross-field rules and
 * builds InfoDict with file offsets and piece ranges. parse_torrent_file wraps this with the outer
 * fields and the v2 piece layer check. Low-level read errors are carried as rt::Error and become
 * MetainfoError at the public entry points.
 */
#include "libpeerweave-core/metainfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/digest.hpp"
#include "metainfo_v2.hpp"

namespace libpeerweave {

namespace {

using K = MetainfoError::Kind;
using bencode::Cursor;

template <class T>
using MResult = Expected<T, MetainfoError>;

MetainfoError from_rt(const rt::Error& e) { return MetainfoError::malformed(e.message); }

// One raw entry of "files", before the per-file list is built.
struct RawFile {
  std::vector<std::string> path;
  std::uint64_t length = 0;
  std::uint8_t attrs = 0;
};

// Each known letter sets one flag, so "hx" marks a hidden executable; unknown letters are ignored.
std::uint8_t parse_attrs(ByteSpan attr) {
  std::uint8_t a = 0;
  for (auto c : attr) {
    if (c == 'p') a |= kFileAttrPadding;
    if (c == 'h') a |= kFileAttrHidden;
    if (c == 'x') a |= kFileAttrExecutable;
    if (c == 'l') a |= kFileAttrSymlink;
  }
  return a;
}

// Reads one field, refusing a second occurrence of the same key.
struct Seen {
  std::set<std::string, std::less<>> keys;
  rt::Status first(std::string_view key) {
    if (!keys.emplace(key).second) return bencode::duplicate_field(key);
    return {};
  }
};

// Reads a list of byte strings and appends them to out. Besides file paths it also serves
// announce-list tiers and url-list.
rt::Status read_path(Cursor& c, std::vector<std::string>& out) {
  if (auto st = c.enter_list(); !st) return st;
  while (true) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) return {};
    auto part = c.read_bytes();
    if (!part) return std::move(part).error();
    out.emplace_back(as_chars(*part));
  }
}

// Fields may come in any order, so presence is checked after the whole dictionary is read. An
// unknown key is skipped and may repeat, while a repeated known key is an error.
rt::Result<RawFile> read_file(Cursor& c) {
  RawFile f;
  Seen seen;
  bool have_length = false, have_path = false;
  auto st = bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    if (key == "length" || key == "path" || key == "attr") {
      if (auto s = seen.first(key); !s) return s;
    }
    if (key == "length") {
      auto v = c.read_uint(63);
      if (!v) return std::move(v).error();
      f.length = *v;
      have_length = true;
      return {};
    }
    if (key == "path") {
      have_path = true;
      return read_path(c, f.path);
    }
    if (key == "attr") {
      auto v = c.read_bytes();
      if (!v) return std::move(v).error();
      f.attrs = parse_attrs(*v);
      return {};
    }
    auto skipped = c.skip_value();
    if (!skipped) return std::move(skipped).error();
    return {};
  });
  if (!st) return st.error();
  if (!have_length) return bencode::missing_field("length");
  if (!have_path) return bencode::missing_field("path");
  return f;
}

// The info dictionary as read, before validation. Optionals keep a missing field apart from one
// that is empty or zero, which validate reports differently.
struct RawInfo {
  std::optional<std::string> name;
  std::optional<std::uint64_t> piece_length;
  std::optional<std::string> pieces;
  std::optional<std::uint64_t> length;
  std::uint8_t single_attrs = 0;
  std::optional<std::vector<RawFile>> files;
  bool is_private = false;
  std::optional<std::int64_t> meta_version;
  // A view into the bytes given to read_info, not a copy, so those bytes must outlive this struct.
  std::optional<ByteSpan> file_tree;
};

// Checks the form of single fields only; whether they belong together is left to validate.
rt::Result<RawInfo> read_info(ByteSpan bytes) {
  Cursor c(bytes);
  RawInfo info;
  Seen seen;
  auto st = bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    static constexpr std::string_view known[] = {"name", "piece length", "pieces", "length", "attr",
                                                  "files", "private", "meta version", "file tree"};
    if (std::find(std::begin(known), std::end(known), key) != std::end(known)) {
      if (auto s = seen.first(key); !s) return s;
    }
    if (key == "name" || key == "pieces") {
      auto v = c.read_bytes();
      if (!v) return std::move(v).error();
      (key == "name" ? info.name : info.pieces) = std::string(as_chars(*v));
    } else if (key == "piece length") {
      auto v = c.read_uint(32);
      if (!v) return std::move(v).error();
      info.piece_length = *v;
    } else if (key == "length") {
      auto v = c.read_uint(63);
      if (!v) return std::move(v).error();
      info.length = *v;
    } else if (key == "attr") {
      auto v = c.read_bytes();
      if (!v) return std::move(v).error();
      info.single_attrs = parse_attrs(*v);
    } else if (key == "private") {
      auto v = c.read_int();
      if (!v) return std::move(v).error();
      // Exactly 1 means private; any other integer counts as not private.
      info.is_private = *v == 1;
    } else if (key == "meta version") {
      auto v = c.read_int();
      if (!v) return std::move(v).error();
      info.meta_version = *v;
    } else if (key == "file tree") {
      auto v = c.skip_value();
      if (!v) return std::move(v).error();
      // Kept as raw bencode for the v2 checks, which read the tree themselves.
      info.file_tree = *v;
    } else if (key == "files") {
      if (auto s = c.enter_list(); !s) return s;
      // Set before the first entry is read, so an empty list is still present and validate can
      // tell it from a missing one.
      info.files.emplace();
      while (true) {
        auto end = c.at_end();
        if (!end) return std::move(end).error();
        if (*end) break;
        auto f = read_file(c);
        if (!f) return std::move(f).error();
        info.files->push_back(std::move(*f));
      }
    } else {
      auto v = c.skip_value();
      if (!v) return std::move(v).error();
    }
    return {};
  });
  if (!st) return st.error();
  // Bytes after the dictionary are refused, so the input must be exactly one dictionary.
  if (c.remaining() != 0) return rt::fail("bencode: trailing bytes after the info dictionary");
  return info;
}

// The component checks of one file, in the order the validation table gives.
std::optional<MetainfoError> check_components(const std::vector<std::string>& path) {
  for (const auto& part : path) {
    // Only a component equal to ".." is refused here; a name such as "a..b" passes.
    if (part == "..") return MetainfoError(K::BadTorrentPathTraversal);
    // A NUL ends a path for POSIX calls, so it hides whatever follows it just like a separator.
    if (part.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return MetainfoError(K::BadTorrentSeparatorInName);
  }
  return std::nullopt;
}

// Also true for a path with no components at all.
bool path_is_empty(const std::vector<std::string>& path) {
  return std::all_of(path.begin(), path.end(), [](const std::string& s) { return s.empty(); });
}

// The order of the checks decides which error a torrent with several faults reports, so moving one
// changes results. Later steps also depend on earlier ones: the optionals are dereferenced and the
// piece length is divided by only after they were checked.
MResult<InfoDict> validate(RawInfo raw) {
  if (raw.meta_version && *raw.meta_version != 2)
    return unexpected(MetainfoError::with_value(K::V2UnsupportedMetaVersion, *raw.meta_version));
  // With a file tree but no pieces, the torrent falls through to the missing "pieces" error below.
  if (raw.meta_version && !raw.pieces && !raw.file_tree) return unexpected(MetainfoError(K::V2InvalidTorrent));
  // The engine downloads by v1 piece hashes; a v2-only torrent has none.
  if (!raw.pieces) return unexpected(from_rt(bencode::missing_field("pieces").error));
  if (!raw.piece_length) return unexpected(from_rt(bencode::missing_field("piece length").error));
  // Equal means both are present or both are missing; exactly one of the two has to be there.
  if (raw.length.has_value() == raw.files.has_value())
    return unexpected(MetainfoError(K::BadTorrentBothSingleAndMultiFile));
  if (raw.files && raw.files->empty()) return unexpected(MetainfoError(K::BadTorrentMultiFileEmpty));

  std::vector<RawFile> files;
  if (raw.files) {
    files = std::move(*raw.files);
  } else {
    RawFile single;
    // A single-file torrent becomes a list of one file, so the rest of the function handles one
    // form. A fixed name stands in when the torrent gives none.
    single.path.push_back(raw.name ? *raw.name : std::string("torrent-content"));
    single.length = *raw.length;
    single.attrs = raw.single_attrs;
    files.push_back(std::move(single));
  }

  std::uint64_t total = 0;
  for (const auto& f : files) {
    // Compares with the room left instead of adding first, so the sum can't wrap. total never
    // passes the limit, so the subtraction can't wrap either.
    if (f.length > (std::uint64_t{1} << 63) - total)
      return unexpected(MetainfoError::malformed("torrent length does not fit 63 bits"));
    total += f.length;
  }
  if (total == 0) return unexpected(MetainfoError(K::BadTorrentZeroLength));

  // Each check runs over every file before the next one starts, so the first row of the table
  // that fails decides, wherever in the list its file is.
  for (const auto& f : files)
    if (auto e = check_components(f.path)) return unexpected(std::move(*e));
  // Padding files may have blank components, since their names don't matter, but even they need at
  // least one component.
  for (const auto& f : files)
    if (f.path.empty() || (!(f.attrs & kFileAttrPadding) && path_is_empty(f.path)))
      return unexpected(MetainfoError(K::BadTorrentFileNoName));
  std::set<std::vector<std::string>> names;
  for (const auto& f : files) {
    if (f.attrs & kFileAttrPadding) continue;
    std::vector<std::string> key;
    // Blank components are dropped before comparing, so {"a", "", "b"} and {"a", "b"} count as the
    // same file. Padding files are left out and may share a name.
    for (const auto& p : f.path)
      if (!p.empty()) key.push_back(p);
    if (!names.insert(std::move(key)).second) return unexpected(MetainfoError(K::BadTorrentDuplicateFilenames));
  }

  // Has to precede Lengths::make and the divisions by the piece length further down.
  if (*raw.piece_length == 0) return unexpected(MetainfoError(K::BadTorrentZeroPieceLength));
  auto lengths = Lengths::make(total, static_cast<std::uint32_t>(*raw.piece_length));
  if (!lengths) return unexpected(MetainfoError::malformed("torrent has too many pieces"));
  // Each piece needs its hash: a short list would leave pieces that can never be verified.
  if (raw.pieces->size() != std::uint64_t{lengths->total_pieces()} * 20)
    return unexpected(MetainfoError::with_pair(K::BadTorrentPieceCount, lengths->total_pieces(),
                                               raw.pieces->size() / 20));

  InfoDict info;
  info.name = std::move(raw.name);
  info.piece_length = lengths->default_piece_length();
  info.pieces = std::move(*raw.pieces);
  // The vector was moved out of raw.files earlier, but the optional itself still holds a value, so
  // this test remains correct.
  info.multi_file = raw.files.has_value();
  info.is_private = raw.is_private;
  info.meta_version = raw.meta_version;
  info.lengths = *lengths;
  // Files lie back to back in list order, padding included, so each offset is the sum of the
  // lengths before it.
  std::uint64_t offset = 0;
  for (auto& f : files) {
    FileEntry e;
    e.path = std::move(f.path);
    e.length = f.length;
    e.offset = offset;
    e.attrs = f.attrs;
    e.first_piece = PieceIndex(static_cast<std::uint32_t>(offset / info.piece_length));
    std::uint64_t end = offset + f.length;
    // end_piece is exclusive and rounds up. With 16384-byte pieces, a file at offset 20000 of
    // length 30000 ends at 50000, giving first 1 and end 4, so pieces 1 to 3. Neighboring files
    // can share a piece. An empty file gets an empty range; rounding up would otherwise give it a
    // piece when its offset is inside one.
    e.end_piece = f.length == 0 ? e.first_piece
                                : PieceIndex(static_cast<std::uint32_t>((end + info.piece_length - 1) / info.piece_length));
    offset = end;
    info.files.push_back(std::move(e));
  }

  // Reached with both pieces and a meta version of 2, so this is a hybrid torrent. Its file tree
  // is compared with the finished v1 list.
  if (raw.meta_version) {
    if (!raw.file_tree) return unexpected(MetainfoError(K::V2MissingFileTree));
    if (auto e = v2::check_hybrid(info, *raw.file_tree)) return unexpected(std::move(*e));
  }
  return info;
}

// Keeps the tiers as nested lists, including empty ones; TorrentFile::trackers flattens them
// later.
rt::Result<std::vector<std::vector<std::string>>> read_announce_list(Cursor& c) {
  std::vector<std::vector<std::string>> tiers;
  if (auto st = c.enter_list(); !st) return st.error();
  while (true) {
    auto end = c.at_end();
    if (!end) return std::move(end).error();
    if (*end) return tiers;
    std::vector<std::string> tier;
    if (auto st = read_path(c, tier); !st) return st.error();
    tiers.push_back(std::move(tier));
  }
}

}  // namespace

// Piece 2, for example, is bytes 40 to 59 of the hash string. An index past the end gives nullopt.
std::optional<Id20> InfoDict::piece_hash(PieceIndex p) const {
  std::size_t off = std::size_t{p.get()} * 20;
  if (off + 20 > pieces.size()) return std::nullopt;
  return Id20::from_bytes(as_bytes(std::string_view(pieces).substr(off, 20)));
}

// Flattens the tiers in order and puts the single announce URL last, unless it was already listed.
// Empty URLs and repeats are dropped.
std::vector<std::string> TorrentFile::trackers() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& url) {
    if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end()) out.push_back(url);
  };
  for (const auto& tier : announce_list)
    for (const auto& url : tier) add(url);
  if (announce) add(*announce);
  return out;
}

// Validates an info dictionary on its own. The v2 piece layers lie outside it, so they are checked
// only by parse_torrent_file.
Expected<InfoDict, MetainfoError> parse_info_dict(ByteSpan info_bytes) {
  auto raw = read_info(info_bytes);
  if (!raw) return unexpected(from_rt(raw.error()));
  return validate(std::move(*raw));
}

// Records where the info dictionary and piece layers lie and parses them after the loop, so the
// key order in the file doesn't matter.
Expected<TorrentFile, MetainfoError> parse_torrent_file(ByteSpan bytes) {
  Cursor c(bytes);
  TorrentFile t;
  std::optional<ByteSpan> info_span;
  std::optional<ByteSpan> piece_layers;
  Seen seen;
  auto st = bencode::read_dict(c, [&](std::string_view key, Cursor& c) -> rt::Status {
    static constexpr std::string_view known[] = {"info", "announce", "announce-list", "comment",
                                                  "created by", "creation date", "url-list", "piece layers"};
    if (std::find(std::begin(known), std::end(known), key) != std::end(known)) {
      if (auto s = seen.first(key); !s) return s;
    }
    if (key == "info" || key == "piece layers") {
      auto k = c.peek();
      if (!k) return std::move(k).error();
      // skip_value steps over a value of any kind, so the kind is checked first.
      if (*k != bencode::Kind::Dict) return rt::fail(fmt::format("field `{}` is not a dictionary", key));
      auto v = c.skip_value();
      if (!v) return std::move(v).error();
      (key == "info" ? info_span : piece_layers) = *v;
    } else if (key == "announce" || key == "comment" || key == "created by") {
      auto v = c.read_bytes();
      if (!v) return std::move(v).error();
      auto& slot = key == "announce" ? t.announce : key == "comment" ? t.comment : t.created_by;
      slot = std::string(as_chars(*v));
    } else if (key == "creation date") {
      auto v = c.read_int();
      if (!v) return std::move(v).error();
      t.creation_date = *v;
    } else if (key == "announce-list") {
      auto v = read_announce_list(c);
      if (!v) return std::move(v).error();
      t.announce_list = std::move(*v);
    } else if (key == "url-list") {
      // One URL or a list of them.
      auto k = c.peek();
      if (!k) return std::move(k).error();
      if (*k == bencode::Kind::Bytes) {
        auto v = c.read_bytes();
        if (!v) return std::move(v).error();
        if (!v->empty()) t.url_list.emplace_back(as_chars(*v));
      } else {
        return read_path(c, t.url_list);
      }
    } else {
      auto v = c.skip_value();
      if (!v) return std::move(v).error();
    }
    return {};
  });
  if (!st) return unexpected(from_rt(st.error()));
  if (c.remaining() != 0) return unexpected(MetainfoError::malformed("bencode: trailing bytes after the torrent"));
  if (!info_span) return unexpected(from_rt(bencode::missing_field("info").error));
  auto info = parse_info_dict(*info_span);
  if (!info) return unexpected(std::move(info).error());
  t.info = std::move(*info);
  if (t.info.meta_version) {
    // validate consumed the first RawInfo, so the dictionary is read again to get the file tree.
    // Both dereferences below hold: the same bytes were already read without error, and validate
    // refuses a meta version without a file tree.
    auto raw = read_info(*info_span);
    if (auto e = v2::check_piece_layers(t.info, *raw->file_tree, piece_layers)) return unexpected(std::move(*e));
  }
  t.info_bytes = std::string(as_chars(*info_span));
  // Hashed over the original bytes, not a re-encoding, because any change in them would give a
  // different info hash. The copy above keeps those bytes after the caller's buffer is gone.
  t.info_hash = sha1(*info_span);
  return t;
}

// Bencode wants dictionary keys in sorted order, and "announce", "announce-list", "info" are
// written that way. With no trackers, just the info entry is written.
std::string make_torrent_file(ByteSpan info_bytes, const std::vector<std::string>& trackers) {
  std::string out;
  bencode::Writer w(out);
  w.begin_dict();
  if (!trackers.empty()) {
    w.bytes(std::string_view("announce")).bytes(std::string_view(trackers.front()));
    w.bytes(std::string_view("announce-list")).begin_list();
    // Each tracker gets a tier of its own, so the given order becomes the order of the tiers.
    for (const auto& t : trackers) w.begin_list().bytes(std::string_view(t)).end();
    w.end();
  }
  // Inserted unchanged, so the info hash stays that of the given bytes. They are not checked here
  // and must already be one complete bencoded value.
  w.bytes(std::string_view("info")).raw(info_bytes);
  w.end();
  return out;
}

}  // namespace libpeerweave
