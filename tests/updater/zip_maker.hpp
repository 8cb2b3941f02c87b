/*
 * Builds zip archives in memory: make_zip writes a list of entries in the order given, and
 * runtime_entries supplies a list shaped like a full runtime. A test can change or extend that
 * list before archiving it. Names and link targets go to libarchive as they stand.
 */
#pragma once
// Zip archives written with libarchive for the runtime tests, bad entries included.

#include <archive.h>
#include <archive_entry.h>

#include "vplayer/core/ffmpeg_libraries.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmora_anime::test_updater {

struct ZipEntry {
  std::string name;
  std::string data;
  std::string symlink;  // non-empty: a link entry to this target
  bool dir = false;
};

// The archive's bytes.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  // The whole archive must fit in this 1 MiB buffer. libarchive counts the bytes it has written in
  // used, so both must stay in place until the archive is closed.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.symlink.c_str());
      archive_entry_set_perm(en, 0777);
    } else {
      archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(en, e.dir ? 0755 : 0644);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, en);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the zip's central directory, so used is final only after this and the trim to
  // size has to follow it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// A runtime with every decoder library and one preset shader.
inline std::vector<ZipEntry> runtime_entries() {
  std::vector<ZipEntry> out{{"ffmpeg/", "", "", true}};
  for (std::string_view l : vplayer::kFfmpegLibraries)
    out.push_back({"ffmpeg/" + std::string(l), "lib " + std::string(l), "", false});
  out.push_back({"shaders/Anime4K_Clamp_Highlights.glsl", "// shader", "", false});
  return out;
}

}  // namespace velmora_anime::test_updater
