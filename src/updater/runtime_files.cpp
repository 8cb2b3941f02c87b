#include "updater/runtime_files.hpp"

#include "platform/folders.hpp"
#include "records/paths.hpp"
#include "ui/app_rules.hpp"
#include "vplayer/shaders/shader_packs.hpp"

#include <rt/text.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace velmora_anime {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_folder(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !rt::text::is_valid_utf8(v)) return std::nullopt;
  return fs::path(v);
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

ArchivePtr open_reader(const fs::path& file) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) return {nullptr, archive_read_free};
  return a;
}

std::string archive_error(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Why an entry may not be written below the target folder; none when it may.
std::optional<std::string> entry_refusal(struct archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  const std::string_view name = raw ? raw : "";
  if (name.empty()) return "an entry without a name";
  const auto type = archive_entry_filetype(e);
  if (archive_entry_hardlink(e) != nullptr || type == AE_IFLNK) return fmt::format("link entry {}", name);
  if (type != AE_IFREG && type != AE_IFDIR) return fmt::format("special file entry {}", name);
  // Windows tools may write either separator or a drive letter; all of them are refused alike.
  if (name.front() == '/' || name.front() == '\\' || (name.size() > 1 && name[1] == ':'))
    return fmt::format("absolute path entry {}", name);
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return fmt::format("entry leaving the folder {}", name);
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

fs::path shader_runtime_dir(const fs::path& runtime) { return runtime / "shaders"; }

RuntimeSearch RuntimeSearch::current() {
  RuntimeSearch s;
  static_cast<vplayer::FfmpegPlaces&>(s) = vplayer::FfmpegPlaces::current();
  if (auto xdg = env_folder("XDG_CONFIG_HOME"); xdg && xdg->is_absolute())
    s.mpv_config = *xdg / "mpv";
  else if (auto home = env_folder("HOME"); home && home->is_absolute())
    s.mpv_config = *home / ".config" / "mpv";
  s.shaders_carried = std::ranges::any_of(kShaderPresetFiles, vplayer::embedded_shader_carried);
  return s;
}

std::vector<fs::path> ffmpeg_candidates(const RuntimeSearch& s) {
  // The runtime first, then the folders the player's loader also searches, the system's last.
  std::vector<fs::path> out{vplayer::ffmpeg_runtime_dir(s.runtime)};
  if (s.ffmpeg_env) out.push_back(*s.ffmpeg_env);
  if (s.program_dir) {
    out.push_back(*s.program_dir);
    out.push_back(*s.program_dir / "ffmpeg");
  }
  if (s.system_ffmpeg) out.push_back(*s.system_ffmpeg);
  return out;
}

std::vector<fs::path> shader_candidates(const RuntimeSearch& s) {
  std::vector<fs::path> out{shader_runtime_dir(s.runtime)};
  if (s.program_dir) {
    out.push_back(*s.program_dir / "shaders");
    out.push_back(*s.program_dir / "portable_config" / "shaders");
  }
  if (s.mpv_config) out.push_back(*s.mpv_config / "shaders");
  return out;
}

bool ffmpeg_runtime_present(const RuntimeSearch& s) { return find_ffmpeg_runtime_dir(ffmpeg_candidates(s)).has_value(); }

bool shader_runtime_present(const RuntimeSearch& s) {
  // The built-in player's presets come from the program itself; folders only add to them.
  return s.shaders_carried || find_shader_runtime_dir(shader_candidates(s)).has_value();
}

rt::Status extract_runtime_archive(const fs::path& archive, const fs::path& dest) {
  // First pass: refuse the archive before a single byte of it lands on disk.
  {
    auto in = open_reader(archive);
    if (!in) return rt::fail("cannot open the archive");
    struct archive_entry* e = nullptr;
    int r = ARCHIVE_OK;
    while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
      if (auto why = entry_refusal(e)) return rt::fail("refused " + *why);
    }
    if (r != ARCHIVE_EOF) return rt::fail(archive_error(in.get()));
  }
  std::error_code ec;
  fs::create_directories(dest, ec);
  // The folder's own path without links, so that the link check below only meets links that
  // something planted inside it.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return rt::fail(fmt::format("runtime folder {}: {}", dest.string(), ec.message()));
  auto in = open_reader(archive);
  if (!in) return rt::fail("cannot open the archive");
  ArchivePtr out(archive_write_disk_new(), archive_write_free);
  // Never through a link already on disk, never "..", and no owner, mode bits or times taken
  // from the archive.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  struct archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(in.get(), &e)) == ARCHIVE_OK) {
    if (auto why = entry_refusal(e)) return rt::fail("refused " + *why);  // the archive changed under us
    const fs::path target = root / archive_entry_pathname(e);
    archive_entry_set_pathname(e, target.c_str());
    if (archive_write_header(out.get(), e) != ARCHIVE_OK) return rt::fail(archive_error(out.get()));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) return rt::fail(archive_error(out.get()));
    }
    if (r != ARCHIVE_EOF) return rt::fail(archive_error(in.get()));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return rt::fail(archive_error(out.get()));
  }
  if (r != ARCHIVE_EOF) return rt::fail(archive_error(in.get()));
  return {};
}

}  // namespace velmora_anime
