/*
 * Turns environment variables, the text of the user-dirs file and the system's temporary folder
 * into per-user paths. Both XDG lookups are split in two: a function that works only on its
 * arguments, and a thin caller that reads the environment or the file and passes the values in.
 * The folder set and the executable's path are computed on first call and kept in function-local
 * statics. Only ensure_private_dir changes the disk; private_temp_dir merely names a folder it can
 * be given.
 */
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace velmora_anime::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kApp = "velmora-anime";

std::optional<fs::path> absolute_or_none(const char* v) {
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}

}  // namespace

std::optional<ProjectDirs> resolve_project_dirs(const char* home, const char* xdg_config,
                                                const char* xdg_data, const char* xdg_cache) {
  auto h = absolute_or_none(home);
  auto base = [&](const char* xdg, const char* rel) -> std::optional<fs::path> {
    // Each variable is judged on its own. With home "/home/u", xdg_config "/cfg" and the other two
    // unset, config becomes /cfg/velmora-anime and data /home/u/.local/share/velmora-anime.
    if (auto p = absolute_or_none(xdg)) return *p;
    if (h) return *h / rel;
    return std::nullopt;
  };
  auto config = base(xdg_config, ".config");
  auto data = base(xdg_data, ".local/share");
  auto cache = base(xdg_cache, ".cache");
  // The set is all or nothing: without a usable home, all three XDG variables must be absolute.
  if (!config || !data || !cache) return std::nullopt;
  return ProjectDirs{*config / kApp, *data / kApp, *cache / kApp};
}

const std::optional<ProjectDirs>& project_dirs() {
  static const std::optional<ProjectDirs> dirs =
      resolve_project_dirs(std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"),
                           std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CACHE_HOME"));
  return dirs;
}

std::optional<fs::path> pictures_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=\"";
  std::optional<fs::path> found;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line = line.substr(start);
    if (line.substr(0, kKey.size()) != kKey) continue;
    line = line.substr(kKey.size());
    const size_t close = line.find('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(0, close);
    if (value == "$HOME" || value == "$HOME/") {
      // Clearing the result, not skipping the line, lets a later home entry cancel an earlier
      // folder.
      found.reset();  // the home folder itself: switched off
    } else if (value.substr(0, 6) == "$HOME/") {
      // An empty home would turn "$HOME/Pictures" into the relative path "Pictures", so the line
      // is passed over and an earlier result stays.
      if (home.empty()) continue;
      found = home / value.substr(6);
    } else if (!value.empty() && value.front() == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<fs::path> user_pictures_dir() {
  auto home = absolute_or_none(std::getenv("HOME"));
  std::optional<fs::path> config = absolute_or_none(std::getenv("XDG_CONFIG_HOME"));
  if (!config && home) config = *home / ".config";
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return pictures_dir_from_user_dirs(text.str(), home.value_or(fs::path()));
}

fs::path private_temp_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / (std::string(kApp) + "-" + std::to_string(::getuid()));
}

bool ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  // The error from creating the folder is not looked at because this check decides. lstat does not
  // follow a final symbolic link, so a link to a directory fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Any group or other bit triggers the tightening: 0755 & 077 is 055, so the mode is set to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

const std::optional<fs::path>& program_path() {
  // Never destroyed: a detached thread (a chain build of the player) may still ask while the
  // process exits.
  static const auto& p = *new std::optional<fs::path>([]() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
  }());
  return p;
}

}  // namespace velmora_anime::platform
