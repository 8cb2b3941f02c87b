#pragma once
// Subtitle fonts: the family names a font file declares, the faces of the container's attached
// fonts, the process-wide index of the installed fonts (cached in "fontindex-v1.tsv") and the
// resolution of a (family, bold, italic) wish to one face. FreeType is the font parser.

#include "vplayer/subtitles/sub_store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct FT_FaceRec_* FT_Face;

namespace velmora_anime::vplayer {

using FontBytes = std::shared_ptr<const std::vector<uint8_t>>;

// What one face of a font file declares. Names are trimmed, lower-cased, unique, in name-table order.
struct FaceNames {
  std::vector<std::string> names;
  uint32_t face_index = 0;
  bool bold = false;
  bool italic = false;
};

// A face of a font held in memory; cheap to copy. `key` identifies (buffer, face index) for the
// renderer's caches: it hashes the buffer's address, not its bytes.
struct FontFace {
  uint64_t key = 0;
  FontBytes data;
  int32_t face_index = 0;
  bool bold = false;
  bool italic = false;
};

FontFace font_face_key(FontBytes data, uint32_t face_index, uint8_t bold, uint8_t italic);
inline FontFace font_face_new(FontBytes data, uint32_t face_index, bool bold, bool italic) {
  return font_face_key(std::move(data), face_index, bold ? 1 : 0, italic ? 1 : 0);
}

// A face opened by the font parser. It keeps the font bytes alive; use it on one thread.
class ParsedFace {
 public:
  ParsedFace(FT_Face face, FontBytes data);
  ~ParsedFace();
  ParsedFace(ParsedFace&& other) noexcept;
  ParsedFace& operator=(ParsedFace&&) = delete;
  ParsedFace(const ParsedFace&) = delete;
  FT_Face get() const { return face_; }

 private:
  FT_Face face_ = nullptr;
  FontBytes data_;
};

// Face `face_index` of the font bytes, or none for invalid data or a missing face.
std::optional<ParsedFace> parse_font_face(const FontFace& face);

// The faces of a font file (collections give at most 64); empty when nothing parses.
std::vector<FaceNames> font_family_names(std::span<const uint8_t> bytes);
// The same for the open font file `fd` of `size` bytes (as stat gave it), read piece by piece as
// the parser asks: a file that shrinks meanwhile gives fewer faces, never a fault.
std::vector<FaceNames> font_family_names_in_file(int fd, uint64_t size);

struct SystemFontEntry {
  std::filesystem::path path;
  uint32_t face_index = 0;
  bool bold = false;
  bool italic = false;
};

struct SystemFontIndex {
  std::unordered_map<std::string, std::vector<SystemFontEntry>> families;  // in scan order
};

struct FontIndexBuild {
  SystemFontIndex index;
  size_t files_parsed = 0;
};

// Scans `folders` (not their subfolders) for ttf/otf/ttc/otc files, reusing the faces that
// `index_file` lists for files of unchanged size and time, and rewrites that file when anything
// was parsed. Without an index file every font is parsed and nothing is written.
FontIndexBuild build_font_index_in(const std::vector<std::filesystem::path>& folders,
                                   const std::optional<std::filesystem::path>& index_file);

// The process-wide index over the system's font folders, built on the first call (concurrent
// first callers wait for the one build).
const SystemFontIndex& build_font_index();

// The bytes of a system font file, read once and kept until `clear_font_file_cache`; none when
// the file cannot be read.
FontBytes cached_font_file(const std::filesystem::path& path);
void clear_font_file_cache();

// The families to fall back on, lower case, in order: the 13 of the format's home system ("arial"
// to "segoe ui historic", used where installed), then fontconfig's default sans-serif family, its
// choices for Japanese, Chinese, Korean, Hindi, Arabic, Hebrew and Thai text, then the faces that
// its sorted sans-serif list adds for further coverage. Asked once per process.
const std::vector<std::string>& system_fallback_families();

// What a face is looked up by: the family name trimmed, without a leading "@", lower-cased.
struct FontKey {
  std::string family;
  bool bold = false;
  bool italic = false;
};
bool font_key_eq(const FontKey& a, const FontKey& b);
struct FontKeyHash {
  size_t operator()(const FontKey& k) const;
};
struct FontKeyEq {
  bool operator()(const FontKey& a, const FontKey& b) const { return font_key_eq(a, b); }
};

struct FontTable {
  std::unordered_map<std::string, std::vector<FontFace>> attachment_faces;
  std::unordered_map<FontKey, std::optional<FontFace>, FontKeyHash, FontKeyEq> resolved;
  std::optional<std::vector<FontFace>> fallback_faces;
  // Where resolution goes after the attachments; the process-wide index unless a test sets it.
  std::function<const SystemFontIndex&()> system_index = build_font_index;
  // The fallback families; the system's unless a test sets them.
  std::function<const std::vector<std::string>&()> fallback_names = system_fallback_families;
};

FontTable font_table_from_attachments(const std::vector<FontAttachment>& attachments);
// Every answer, misses included, is remembered by the table.
std::optional<FontFace> resolve_font_face(FontTable& table, std::string_view family, bool bold, bool italic);
// The faces of the fallback families that resolve (without bold or italic), in order, each face
// once; built on the first call.
const std::vector<FontFace>& font_fallback_families(FontTable& table);

}  // namespace velmora_anime::vplayer
