/*
 * Derives the application's file and folder locations from the platform's project folders. When
 * those are unknown, the single files and the data and cache roots come back as nullopt, while the
 * backup, offline, stream and runtime folders fall back to another place, so their callers always
 * get a path.
 */
#include "records/paths.hpp"

#include "platform/folders.hpp"

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {
const std::optional<platform::ProjectDirs>& dirs() { return platform::project_dirs(); }
OptPath in_data(const char* name) {
  if (!dirs()) return std::nullopt;
  return dirs()->data_local / name;
}
}  // namespace

OptPath data_dir() { return dirs() ? OptPath(dirs()->data_local) : std::nullopt; }
OptPath cache_dir() { return dirs() ? OptPath(dirs()->cache) : std::nullopt; }
OptPath config_path() { return dirs() ? OptPath(dirs()->config / "config.json") : std::nullopt; }
OptPath watch_history_path() { return in_data("watch_history.json"); }
OptPath watchlist_path() { return in_data("watchlist.json"); }
OptPath offline_library_path() { return in_data("offline_library.json"); }

fs::path backups_dir() {
  return dirs() ? dirs()->data_local / "backups" : platform::private_temp_dir() / "backups";
}
fs::path offline_dir() {
  return dirs() ? dirs()->data_local / "offline" : platform::private_temp_dir() / "offline";
}
fs::path streams_dir() {
  return dirs() ? dirs()->cache / "streams" : platform::private_temp_dir() / "streams";
}

fs::path runtime_dir() {
  if (auto d = data_dir()) return *d / "runtime";
  // A bare program name has no parent path; using it would give a relative "runtime" that depends
  // on the current directory.
  if (const auto& exe = platform::program_path(); exe && exe->has_parent_path()) {
    return exe->parent_path() / "runtime";
  }
  // Never a folder name shared with other users: the runtime holds libraries that get loaded.
  return platform::private_temp_dir() / "runtime";
}

}  // namespace velmora_anime
