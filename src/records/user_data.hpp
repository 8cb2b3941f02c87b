#pragma once
// The user-data lists (watch history, My List, offline library) and the backups. Synchronous and
// short: the caller picks the thread. Loads never fail and never show a message; a file that
// exists but cannot be read is kept aside before the next save replaces it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "records/atomic_file.hpp"
#include "records/types.hpp"
#include "rt/result.hpp"

namespace velmora_anime {

// Empty lists when the per-user folders are unknown or the file is missing or invalid. The
// offline library leaves out entries whose file or folder no longer exists (the file itself is
// not rewritten).
std::vector<WatchProgress> load_watch_history();
std::vector<Anime> load_watchlist();
std::vector<OfflineEpisode> load_offline_library();

// Pretty-printed through the atomic writer; success without writing when the per-user folders
// are unknown. `ticket` orders saves of one list by when their copy was taken.
rt::Status save_watch_history(const std::vector<WatchProgress>& history,
                              SaveTicket ticket = take_save_ticket());
rt::Status save_watchlist(const std::vector<Anime>& watchlist, SaveTicket ticket = take_save_ticket());
rt::Status save_offline_library(const std::vector<OfflineEpisode>& library,
                                SaveTicket ticket = take_save_ticket());

// The same for explicit files.
std::vector<WatchProgress> load_watch_history_from(const std::filesystem::path& path);
std::vector<Anime> load_watchlist_from(const std::filesystem::path& path);
std::vector<OfflineEpisode> load_offline_library_from(const std::filesystem::path& path);
rt::Status save_watch_history_to(const std::filesystem::path& path,
                                 const std::vector<WatchProgress>& history,
                                 SaveTicket ticket = take_save_ticket());
rt::Status save_watchlist_to(const std::filesystem::path& path, const std::vector<Anime>& watchlist,
                             SaveTicket ticket = take_save_ticket());
rt::Status save_offline_library_to(const std::filesystem::path& path,
                                   const std::vector<OfflineEpisode>& library,
                                   SaveTicket ticket = take_save_ticket());

inline constexpr const char* kLatestBackupName = "velmora-backup-latest.json";

// Writes the settings, history and My List to "velmora-backup-<local %Y%m%d_%H%M%S>.json" and to
// "velmora-backup-latest.json" in `backups_dir` (made a private folder; files 0600, since they
// hold the user's tokens). Gives the time-stamped path. Errors: "Failed to create backups
// directory", "Failed to serialize backup", "Failed to write backup file".
rt::Result<std::filesystem::path> export_backup(const AppConfig& config,
                                                const std::vector<WatchProgress>& history,
                                                const std::vector<Anime>& watchlist);
// `clock` is read twice: once for the file's name, then again for `exported_at`.
rt::Result<std::filesystem::path> export_backup_to(const std::filesystem::path& dir,
                                                   const std::function<std::chrono::system_clock::time_point()>& clock,
                                                   const AppConfig& config,
                                                   const std::vector<WatchProgress>& history,
                                                   const std::vector<Anime>& watchlist);

struct ImportedBackup {
  AppBackup backup;
  std::filesystem::path path;
};

// Reads "velmora-backup-latest.json", else the "*.json" file of the backups folder whose path
// sorts last. A file owned by another user is refused. Errors: "No backups directory found —
// export a backup first", "No backup JSON files found in backups folder", "Failed to read backup
// file", "Backup file belongs to another user", "Invalid backup JSON".
rt::Result<ImportedBackup> import_backup();
// The readable ".json" files of the backups folder; unreadable entries are skipped.
std::vector<std::filesystem::path> backup_json_files(const std::filesystem::path& folder);
rt::Result<ImportedBackup> import_backup_from(const std::filesystem::path& dir);

// Local time texts of the backups: "20250303_090507" and RFC 3339 with the UTC offset and 0, 3, 6
// or 9 fraction digits as the time needs ("2025-03-03T09:05:07.250+01:00").
std::string backup_file_stamp(std::chrono::system_clock::time_point t);
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace velmora_anime
