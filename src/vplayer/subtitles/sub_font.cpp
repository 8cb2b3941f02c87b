#include "vplayer/subtitles/sub_font.hpp"

#include "platform/folders.hpp"
#include "platform/siphash.hpp"
#include "records/atomic_file.hpp"
#include "records/shared_map.hpp"
#include "vplayer/core/player_rules.hpp"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <fmt/format.h>
#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kSubFontLog = "velmora_anime::vplayer::fonts";
constexpr uint32_t kNoFace = 4294967295u;
constexpr uint32_t kMaxCollectionFaces = 64;

// One FreeType library for the process. Opening and closing faces goes through its lock; a face
// once open is used by one thread at a time, which FreeType allows.
std::mutex g_ft_mu;
FT_Library ft_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

FT_Face open_face(std::span<const uint8_t> bytes, uint32_t index) {
  std::lock_guard lock(g_ft_mu);
  FT_Library lib = ft_library();
  if (lib == nullptr || bytes.empty() || index > 0x7fffffffu) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(index), &face) != 0) {
    return nullptr;
  }
  return face;
}

void close_face(FT_Face face) {
  if (face == nullptr) return;
  std::lock_guard lock(g_ft_mu);
  FT_Done_Face(face);
}

uint32_t face_count(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "ttcf", 4) == 0) {
    uint32_t n = (uint32_t{bytes[8]} << 24) | (uint32_t{bytes[9]} << 16) | (uint32_t{bytes[10]} << 8) | bytes[11];
    return std::min(n, kMaxCollectionFaces);
  }
  return 1;
}

// The text of a name record in a Unicode encoding (UTF-16 big-endian), else none.
std::optional<std::string> decode_name(const FT_SfntName& n) {
  bool unicode = n.platform_id == TT_PLATFORM_APPLE_UNICODE ||
                 (n.platform_id == TT_PLATFORM_MICROSOFT &&
                  (n.encoding_id == TT_MS_ID_SYMBOL_CS || n.encoding_id == TT_MS_ID_UNICODE_CS ||
                   n.encoding_id == TT_MS_ID_UCS_4));
  if (!unicode || n.string_len % 2 != 0) return std::nullopt;
  std::string out;
  for (FT_UInt i = 0; i + 1 < n.string_len; i += 2) {
    char32_t u = (char32_t{n.string[i]} << 8) | n.string[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n.string_len) {
      char32_t lo = (char32_t{n.string[i + 2]} << 8) | n.string[i + 3];
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    rt::text::append_utf8(out, u);
  }
  return out;
}

// The name a family is looked up under: trimmed, without the leading at signs of vertical
// writing, lower case.
std::string lookup_key(std::string_view family) {
  std::string_view t = rt::text::trim(family);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  return rt::text::unicode_lower(t);
}

// Position of the candidate the style rule picks; the list is not empty.
template <class T>
size_t best_style(const std::vector<T>& candidates, bool bold, bool italic) {
  std::vector<FaceStyle> styles;
  styles.reserve(candidates.size());
  for (const T& c : candidates) styles.push_back({c.bold, c.italic});
  return best_face_style_match(styles, bold, italic).value_or(std::pair{0, size_t{0}}).second;
}

struct FileRecord {
  std::string path;
  uint64_t size = 0;
  int64_t time = 0;
  std::vector<FaceNames> faces;
};

// Index fields never hold a raw tab, line feed or "|" (the names' separator): a backslash escapes
// them and itself. A file written before the escapes reads the same, unless a path or name in it
// holds a backslash before "t", "n", "|" or another backslash (a path read wrongly names no
// scanned file, which is then parsed again).
std::string escape_index_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '|': out += "\\|"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_index_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == '|') {
        out += next;
        ++i;
        continue;
      }
      if (next == 't' || next == 'n') {
        out += next == 't' ? '\t' : '\n';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The names field split at every "|" that no backslash escapes, each piece unescaped.
std::vector<std::string> split_index_names(std::string_view field) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && field[i] == '\\') {
      ++i;
      continue;
    }
    if (i == field.size() || field[i] == '|') {
      // A face without names is written with an empty field, which must read back as no names
      // rather than one empty name that a lookup of "" would find.
      if (i > start) out.push_back(unescape_index_field(field.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

template <class N>
std::optional<N> parse_decimal(std::string_view s) {
  N v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A file in one read into a buffer of its size (the index file, a font that subtitles use). Read
// into a growing string and then copied, a 27 MB CJK collection held twice its size and more while
// it loaded.
std::optional<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0 || !in.seekg(0)) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

std::unordered_map<std::string, FileRecord> read_index_file(const std::filesystem::path& path) {
  std::unordered_map<std::string, FileRecord> out;
  const std::optional<std::vector<uint8_t>> bytes = read_file_bytes(path);
  if (!bytes) return out;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!rt::text::is_valid_utf8(text)) return out;
  for (std::string_view line : rt::text::split(text, '\n')) {
    std::vector<std::string_view> f = rt::text::split(line, '\t');
    if (f.size() < 7) continue;
    auto size = parse_decimal<uint64_t>(f[1]);
    auto time = parse_decimal<int64_t>(f[2]);
    std::string key = unescape_index_field(f[0]);
    auto it = out.find(key);
    if (it == out.end()) {
      if (!size || !time) continue;
      it = out.emplace(key, FileRecord{key, *size, *time, {}}).first;
    }
    auto index = parse_decimal<uint32_t>(f[3]);
    if (!index || *index == kNoFace) continue;
    FaceNames face;
    face.face_index = *index;
    face.bold = f[4] == "1";
    face.italic = f[5] == "1";
    face.names = split_index_names(f[6]);
    it->second.faces.push_back(std::move(face));
  }
  return out;
}

std::string index_file_text(const std::vector<FileRecord>& records) {
  std::string out;
  for (const FileRecord& r : records) {
    std::string head = fmt::format("{}\t{}\t{}\t", escape_index_field(r.path), r.size, r.time);
    if (r.faces.empty()) {
      out += fmt::format("{}{}\t0\t0\t\n", head, kNoFace);
      continue;
    }
    for (const FaceNames& face : r.faces) {
      std::string names;
      for (size_t i = 0; i < face.names.size(); ++i) names += (i > 0 ? "|" : "") + escape_index_field(face.names[i]);
      out += fmt::format("{}{}\t{}\t{}\t{}\n", head, face.face_index, face.bold ? 1 : 0, face.italic ? 1 : 0, names);
    }
  }
  return out;
}

bool is_font_file(const std::filesystem::path& p) {
  std::string ext = rt::text::ascii_lower(p.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

int64_t unix_seconds(std::filesystem::file_time_type t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch());
  return std::max<int64_t>(s.count(), 0);
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

// The folders fontconfig searches (with their subfolders), in its order: they stand in for
// the Windows fonts folders.
std::vector<std::filesystem::path> system_font_folders() {
  std::vector<std::filesystem::path> out;
  if (FcInit() == FcFalse) return out;
  FcConfig* cfg = FcConfigReference(nullptr);
  if (cfg == nullptr) return out;
  if (FcStrList* dirs = FcConfigGetFontDirs(cfg)) {
    while (FcChar8* d = FcStrListNext(dirs)) {
      std::filesystem::path p(reinterpret_cast<const char*>(d));
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
    FcStrListDone(dirs);
  }
  FcConfigDestroy(cfg);
  return out;
}

// Beside the other per-user data, in "VelmoraAnime"; without a data folder, in this user's
// private temporary folder; without that, nowhere (a planted index in a shared folder would
// choose the files the font loader opens).
std::optional<std::filesystem::path> index_file_path() {
  std::filesystem::path dir;
  if (const auto& dirs = platform::project_dirs()) {
    dir = dirs->data_local.parent_path() / "VelmoraAnime";
  } else if (platform::ensure_private_dir(platform::private_temp_dir())) {
    dir = platform::private_temp_dir() / "VelmoraAnime";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir / "fontindex-v1.tsv";
}

// The font files read so far, by path.
SharedMap<std::string, FontBytes>& font_file_cache() {
  static SharedMap<std::string, FontBytes> cache;
  return cache;
}

unsigned long read_font_file(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count);

// A FreeType library of the caller's own: faces read from disk through it need no shared lock,
// so nothing else waits while the disk is read.
struct OwnFreeType {
  FT_Library lib = nullptr;
  OwnFreeType() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~OwnFreeType() {
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
  OwnFreeType(const OwnFreeType&) = delete;
  OwnFreeType& operator=(const OwnFreeType&) = delete;
};

// How far a face file is from the regular (or bold) face of its family: weight class from 400
// (700), then width class from normal (5). Faces of unknown weight count as regular; a file that
// does not open comes last. The file is read piece by piece, never mapped (one that shrinks
// meanwhile gives a short read, not SIGBUS), and only a regular file is read: a path that became
// a pipe would block the open.
std::pair<int, int> weight_distance(FT_Library lib, const SystemFontEntry& e, bool bold) {
  constexpr std::pair<int, int> kLast{INT_MAX, INT_MAX};
  if (lib == nullptr || e.face_index > 0x7fffffffu) return kLast;
  const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kLast;
  std::optional<std::pair<int, int>> classes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= static_cast<uint64_t>(std::numeric_limits<long>::max())) {
    FT_StreamRec stream{};
    stream.descriptor.value = fd;
    stream.size = static_cast<unsigned long>(st.st_size);
    stream.read = read_font_file;
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &stream;
    FT_Face face = nullptr;
    if (FT_Open_Face(lib, &args, static_cast<FT_Long>(e.face_index), &face) == 0) {
      classes = {400, 5};
      if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)); os2 != nullptr && os2->version != 0xFFFF) {
        classes = {os2->usWeightClass, os2->usWidthClass};
      }
      FT_Done_Face(face);
    }
  }
  ::close(fd);
  if (!classes) return kLast;
  return {std::abs(classes->first - (bold ? 700 : 400)), std::abs(classes->second - 5)};
}

// The system face for a style: the style rule's choice, and among faces that match it equally
// well the one nearest the family's regular or bold weight and normal width. A family's files
// come in directory order, and an ExtraLight or Condensed face listed first would otherwise
// stand for the whole family.
const SystemFontEntry& best_system_face(const std::vector<SystemFontEntry>& list, bool bold, bool italic) {
  const size_t first = best_style(list, bold, italic);
  auto cost = [&](const SystemFontEntry& e) { return (e.italic != italic ? 1 : 0) + (e.bold != bold ? 2 : 0); };
  const int best_cost = cost(list[first]);
  size_t pick = first;
  std::optional<std::pair<int, int>> pick_distance;
  const auto ties = std::count_if(list.begin() + static_cast<std::ptrdiff_t>(first), list.end(),
                                  [&](const SystemFontEntry& e) { return cost(e) == best_cost; });
  if (ties < 2) return list[first];
  OwnFreeType ft;
  for (size_t i = first; i < list.size(); ++i) {
    if (cost(list[i]) != best_cost) continue;
    const std::pair<int, int> d = weight_distance(ft.lib, list[i], bold);
    if (!pick_distance || d < *pick_distance) {
      pick = i;
      pick_distance = d;
    }
  }
  return list[pick];
}

}  // namespace

FontFace font_face_key(FontBytes data, uint32_t face_index, uint8_t bold, uint8_t italic) {
  std::array<uint8_t, 12> id{};
  auto addr = reinterpret_cast<uintptr_t>(data.get());
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(static_cast<uint64_t>(addr) >> (8 * i));
  for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<uint8_t>(face_index >> (8 * i));
  FontFace f;
  f.key = siphash13(id);
  f.data = std::move(data);
  f.face_index = static_cast<int32_t>(face_index);
  f.bold = bold != 0;
  f.italic = italic != 0;
  return f;
}

ParsedFace::ParsedFace(FT_Face face, FontBytes data) : face_(face), data_(std::move(data)) {}
ParsedFace::~ParsedFace() { close_face(face_); }
ParsedFace::ParsedFace(ParsedFace&& other) noexcept : face_(other.face_), data_(std::move(other.data_)) {
  other.face_ = nullptr;
}

std::optional<ParsedFace> parse_font_face(const FontFace& face) {
  if (!face.data || face.face_index < 0) return std::nullopt;
  FT_Face f = open_face(*face.data, static_cast<uint32_t>(face.face_index));
  if (f == nullptr) return std::nullopt;
  return std::optional<ParsedFace>(std::in_place, f, face.data);
}

namespace {

// The face names of each of `count` faces that `open` parses.
template <class Open>
std::vector<FaceNames> family_names_of(uint32_t count, Open&& open) {
  std::vector<FaceNames> out;
  for (uint32_t i = 0; i < count; ++i) {
    FT_Face face = open(i);
    if (face == nullptr) continue;
    FaceNames names;
    names.face_index = i;
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST));
    if (os2 != nullptr && os2->version != 0xFFFF) {
      names.bold = (os2->fsSelection & (1u << 5)) != 0 || os2->usWeightClass >= 600;
      names.italic = (os2->fsSelection & 1u) != 0 || (os2->version >= 4 && (os2->fsSelection & (1u << 9)) != 0);
    }
    if (post != nullptr && post->italicAngle != 0) names.italic = true;
    FT_UInt n = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt k = 0; k < n; ++k) {
      FT_SfntName rec;
      if (FT_Get_Sfnt_Name(face, k, &rec) != 0) continue;
      if (rec.name_id != TT_NAME_ID_FONT_FAMILY && rec.name_id != TT_NAME_ID_FULL_NAME &&
          rec.name_id != TT_NAME_ID_TYPOGRAPHIC_FAMILY) {
        continue;
      }
      std::optional<std::string> text = decode_name(rec);
      if (!text) continue;
      std::string name = rt::text::unicode_lower(rt::text::trim(*text));
      if (name.empty() || std::find(names.names.begin(), names.names.end(), name) != names.names.end()) continue;
      names.names.push_back(std::move(name));
    }
    close_face(face);
    out.push_back(std::move(names));
  }
  return out;
}

// Reads of a font file at an offset, for FreeType. A short read fails the parse, where a mapping
// of a file that shrank while it was read (a package update writing it in place) ended the
// program with SIGBUS past the new end.
unsigned long read_font_file(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
  const int fd = stream->descriptor.value;
  if (count == 0) return offset <= stream->size ? 0 : 1;  // a seek: 0 when it is possible
  unsigned long done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<unsigned long>(n);
  }
  return done;
}

FT_Face open_file_face(FT_StreamRec& stream, uint32_t index) {
  std::lock_guard lock(g_ft_mu);
  FT_Library lib = ft_library();
  if (lib == nullptr || index > 0x7fffffffu) return nullptr;
  FT_Open_Args args{};
  args.flags = FT_OPEN_STREAM;
  args.stream = &stream;
  FT_Face face = nullptr;
  if (FT_Open_Face(lib, &args, static_cast<FT_Long>(index), &face) != 0) return nullptr;
  return face;
}

}  // namespace

std::vector<FaceNames> font_family_names(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  return family_names_of(face_count(bytes), [&](uint32_t i) { return open_face(bytes, i); });
}

std::vector<FaceNames> font_family_names_in_file(int fd, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<long>::max())) return {};
  std::array<uint8_t, 12> head{};
  FT_StreamRec probe{};
  probe.descriptor.value = fd;
  probe.size = static_cast<unsigned long>(size);
  const unsigned long got = read_font_file(&probe, 0, head.data(), head.size());
  const uint32_t count = face_count(std::span<const uint8_t>(head.data(), got));
  // Faces are opened one at a time and each closed before the next: one stream serves them all,
  // fresh for each (FreeType keeps its position in it).
  FT_StreamRec stream{};
  return family_names_of(count, [&](uint32_t i) -> FT_Face {
    stream = FT_StreamRec{};
    stream.descriptor.value = fd;
    stream.size = static_cast<unsigned long>(size);
    stream.read = read_font_file;
    return open_file_face(stream, i);
  });
}

FontIndexBuild build_font_index_in(const std::vector<std::filesystem::path>& folders,
                                   const std::optional<std::filesystem::path>& index_file) {
  auto started = std::chrono::steady_clock::now();
  std::unordered_map<std::string, FileRecord> known;
  if (index_file) known = read_index_file(*index_file);
  std::vector<FileRecord> records;
  FontIndexBuild out;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      if (!is_font_file(entry.path())) continue;
      std::error_code fe;
      if (!entry.is_regular_file(fe)) continue;
      FileRecord r;
      r.path = entry.path().string();
      r.size = entry.file_size(fe);
      if (fe) continue;
      auto mtime = entry.last_write_time(fe);
      r.time = fe ? 0 : unix_seconds(mtime);
      auto k = known.find(r.path);
      if (k != known.end() && k->second.size == r.size && k->second.time == r.time) {
        r.faces = std::move(k->second.faces);
      } else {
        ++out.files_parsed;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          struct stat st {};
          if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) r.faces = font_family_names_in_file(fd, static_cast<uint64_t>(st.st_size));
          ::close(fd);
        }
      }
      records.push_back(std::move(r));
    }
  }
  if (index_file && out.files_parsed > 0) {
    if (auto st = write_file_atomic(*index_file, index_file_text(records)); !st) {
      rt::log::debug(kSubFontLog, "font index not saved: {}", st.error().message);
    }
  }
  for (const FileRecord& r : records) {
    for (const FaceNames& face : r.faces) {
      for (const std::string& name : face.names) {
        out.index.families[name].push_back(SystemFontEntry{r.path, face.face_index, face.bold, face.italic});
      }
    }
  }
  rt::log::info(kSubFontLog, "font index: {} names, {} files parsed, {}", out.index.families.size(), out.files_parsed,
                elapsed_text(std::chrono::steady_clock::now() - started));
  return out;
}

const SystemFontIndex& build_font_index() {
  static const SystemFontIndex index = build_font_index_in(system_font_folders(), index_file_path()).index;
  return index;
}

FontBytes cached_font_file(const std::filesystem::path& path) {
  std::string key = path.string();
  if (auto cached = font_file_cache().get(key)) return *cached;
  std::optional<std::vector<uint8_t>> bytes = read_file_bytes(path);
  if (!bytes) return nullptr;
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
  return font_file_cache().with_lock([&](auto& map) { return map.emplace(std::move(key), std::move(data)).first->second; });
}

void clear_font_file_cache() { font_file_cache().clear(); }

FontTable font_table_from_attachments(const std::vector<FontAttachment>& attachments) {
  FontTable table;
  for (const FontAttachment& a : attachments) {
    if (!a.data) continue;
    for (const FaceNames& face : font_family_names(*a.data)) {
      FontFace f = font_face_new(a.data, face.face_index, face.bold, face.italic);
      for (const std::string& name : face.names) table.attachment_faces[name].push_back(f);
    }
  }
  return table;
}

bool font_key_eq(const FontKey& a, const FontKey& b) {
  return a.family == b.family && a.bold == b.bold && a.italic == b.italic;
}

size_t FontKeyHash::operator()(const FontKey& k) const {
  return std::hash<std::string>{}(k.family) ^ (size_t(k.bold) << 1) ^ (size_t(k.italic) << 2);
}

std::optional<FontFace> resolve_font_face(FontTable& table, std::string_view family, bool bold, bool italic) {
  std::string key = lookup_key(family);
  FontKey memo{key, bold, italic};
  if (auto it = table.resolved.find(memo); it != table.resolved.end()) return it->second;
  std::optional<FontFace> answer;
  if (auto it = table.attachment_faces.find(key); it != table.attachment_faces.end() && !it->second.empty()) {
    answer = it->second[best_style(it->second, bold, italic)];
  } else if (table.system_index) {
    const SystemFontIndex& index = table.system_index();
    if (auto s = index.families.find(key); s != index.families.end() && !s->second.empty()) {
      const SystemFontEntry& e = best_system_face(s->second, bold, italic);
      if (FontBytes data = cached_font_file(e.path)) answer = font_face_new(std::move(data), e.face_index, e.bold, e.italic);
    }
  }
  table.resolved.emplace(std::move(memo), answer);
  return answer;
}

const std::vector<std::string>& system_fallback_families() {
  static const std::vector<std::string> names = [] {
    // The families the format's home system covers its scripts with, where they are installed;
    // then fontconfig's, which cover them here.
    std::vector<std::string> out{"arial",           "segoe ui",           "yu gothic ui",  "yu gothic",      "meiryo",
                                 "ms gothic",       "microsoft yahei",    "microsoft jhenghei", "malgun gothic", "nirmala ui",
                                 "segoe ui symbol", "segoe ui emoji",     "segoe ui historic"};
    if (FcInit() == FcFalse) return out;
    FcConfig* cfg = FcConfigReference(nullptr);
    if (cfg == nullptr) return out;
    auto add = [&](FcPattern* font) {
      FcChar8* family = nullptr;
      if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) return;
      std::string key = lookup_key(reinterpret_cast<const char*>(family));
      if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
    };
    auto pattern_for = [&](const char* lang) {
      // Parsed as fc-match reads it, so that the language becomes a language set.
      const std::string name = lang != nullptr ? std::string("sans-serif:lang=") + lang : "sans-serif";
      FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
      if (p == nullptr) p = FcPatternCreate();
      FcConfigSubstitute(cfg, p, FcMatchPattern);
      FcDefaultSubstitute(p);
      return p;
    };
    // The default face first, then the faces for the scripts a Latin face lacks most often.
    for (const char* lang : {static_cast<const char*>(nullptr), "ja", "zh-cn", "zh-tw", "ko", "hi", "ar", "he", "th"}) {
      FcPattern* p = pattern_for(lang);
      FcResult result = FcResultNoMatch;
      if (FcPattern* font = FcFontMatch(cfg, p, &result)) {
        add(font);
        FcPatternDestroy(font);
      }
      FcPatternDestroy(p);
    }
    // Then what the trimmed sort adds: each face there covers characters the ones before lack.
    constexpr size_t kMaxFamilies = 13 + 16;
    FcPattern* p = pattern_for(nullptr);
    FcResult result = FcResultNoMatch;
    if (FcFontSet* set = FcFontSort(cfg, p, FcTrue, nullptr, &result)) {
      for (int i = 0; i < set->nfont && out.size() < kMaxFamilies; ++i) add(set->fonts[i]);
      FcFontSetDestroy(set);
    }
    FcPatternDestroy(p);
    FcConfigDestroy(cfg);
    return out;
  }();
  return names;
}

const std::vector<FontFace>& font_fallback_families(FontTable& table) {
  if (!table.fallback_faces) {
    std::vector<FontFace> faces;
    if (table.fallback_names) {
      auto resolve = [&](const std::string& family, bool bold, bool italic) {
        return resolve_font_face(table, family, bold, italic);
      };
      // Two names of one face (a family and its full name) keep the face once.
      for (FontFace& face : resolve_fallback_faces<FontFace>(table.fallback_names(), resolve)) {
        auto same = [&](const FontFace& f) { return f.key == face.key; };
        if (std::none_of(faces.begin(), faces.end(), same)) faces.push_back(std::move(face));
      }
    }
    table.fallback_faces = std::move(faces);
  }
  return *table.fallback_faces;
}

}  // namespace velmora_anime::vplayer
