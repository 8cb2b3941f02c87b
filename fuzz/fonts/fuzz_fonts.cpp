// Font files and the font index file on arbitrary bytes: the name, OS/2 and post tables as the
// subtitle renderer reads them, the index file ("fontindex-v1.tsv") as the system font index
// reads and rewrites it, and the lookup of every name a font declares.
//
// An input is a 2-byte big-endian length, an index text of that length, then the bytes of one font
// file (make_seeds.py). In the index text @F, @S and @T stand for the font file's path, size and
// time, so that an index can describe the file it sits beside. The index is built twice over the
// folder: the second build must reuse what the first wrote and find the same faces under the same
// names, and every name of the font as an attachment must resolve to one of its faces.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vplayer/subtitles/sub_font.hpp"
#include "vplayer/subtitles/sub_store.hpp"

namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;

namespace {

// One folder for the whole run, under the run's temporary folder, removed at exit.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-fuzz-fonts-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / "fonts");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void write(const fs::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool same_index(const vp::SystemFontIndex& a, const vp::SystemFontIndex& b) {
  if (a.families.size() != b.families.size()) return false;
  for (const auto& [name, entries] : a.families) {
    auto it = b.families.find(name);
    if (it == b.families.end() || it->second.size() != entries.size()) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
      const vp::SystemFontEntry &x = entries[i], &y = it->second[i];
      if (x.path != y.path || x.face_index != y.face_index || x.bold != y.bold || x.italic != y.italic) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (size < 2) return 0;
  const size_t index_size = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  const std::string_view index_text(reinterpret_cast<const char*>(data) + 2, index_size);
  const auto* font = data + 2 + index_size;
  const size_t font_size = size - 2 - index_size;

  const fs::path font_path = scratch.root / "fonts" / "face.ttf";
  const fs::path index_path = scratch.root / "fontindex-v1.tsv";
  write(font_path, std::string_view(reinterpret_cast<const char*>(font), font_size));
  struct stat st {};
  if (::stat(font_path.c_str(), &st) != 0) std::abort();
  std::string index = replace_all(std::string(index_text), "@F", font_path.string());
  index = replace_all(std::move(index), "@S", std::to_string(st.st_size));
  index = replace_all(std::move(index), "@T", std::to_string(st.st_mtime));
  write(index_path, index);

  const std::vector<fs::path> folders{scratch.root / "fonts"};
  const vp::FontIndexBuild first = vp::build_font_index_in(folders, index_path);
  const vp::FontIndexBuild second = vp::build_font_index_in(folders, index_path);
  // The first build left an index that lists the file as it is: nothing to parse again, and the
  // same faces under the same names.
  if (second.files_parsed != 0 || !same_index(first.index, second.index)) std::abort();

  auto bytes = std::make_shared<const std::vector<uint8_t>>(font, font + font_size);
  vp::FontTable table = vp::font_table_from_attachments({vp::FontAttachment{"face.ttf", bytes}});
  table.system_index = nullptr;
  for (const vp::FaceNames& face : vp::font_family_names(*bytes)) {
    for (const std::string& name : face.names) {
      // A leading "@" asks for a family's vertical forms, so such a name is looked up without it.
      if (name.starts_with('@')) continue;
      const auto found = vp::resolve_font_face(table, name, face.bold, face.italic);
      if (!found || !vp::parse_font_face(*found)) std::abort();
    }
  }
  return 0;
}
