/*
 * Keeps the user's lists as JSON files and writes and reads backups. The list functions are thin
 * wrappers over load_list and save_list; those without a path argument take it from the accessors
 * in paths.hpp. A save ticket travels unchanged down to the atomic writer. Backups bypass these
 * templates: an export turns one AppBackup into text and writes it to two files, while an import
 * picks one file, checks its owner and encoding, and only then parses it.
 */
#include "records/user_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/folders.hpp"
#include "records/paths.hpp"
#include "records/version.hpp"
#include "rt/text.hpp"

namespace velmora_anime {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

template <class T>
std::vector<T> load_list(const fs::path& path) {
  FileRead file = read_whole_file(path);
  if (!file.exists) return {};
  if (file.bytes) {
    // Parsing comes before the test for emptiness, so a zero-length file gives an empty list
    // without being marked. Text that does not parse, or a file that exists but gave no bytes,
    // goes on to the mark below.
    if (auto list = json::parse_as<std::vector<T>>(*file.bytes)) return std::move(list).value();
    if (file.bytes->empty()) return {};
  }
  mark_unreadable_file(path);
  return {};
}

template <class T>
rt::Status save_list(const fs::path& path, const std::vector<T>& list, SaveTicket ticket) {
  return write_file_atomic(path, json::to_pretty(list), ticket);
}

template <class T>
std::vector<T> load_at(const OptPath& path) {
  if (!path) return {};
  return load_list<T>(*path);
}

template <class T>
rt::Status save_at(const OptPath& path, const std::vector<T>& list, SaveTicket ticket) {
  if (!path) return {};
  return save_list(*path, list, ticket);
}

// The error_code form of exists answers false when the path cannot be examined, so such entries
// are dropped like deleted ones. Saving the returned list makes the removal permanent.
std::vector<OfflineEpisode> without_vanished_files(std::vector<OfflineEpisode> library) {
  std::erase_if(library, [](const OfflineEpisode& e) {
    std::error_code ec;
    return !fs::exists(e.file_path, ec);
  });
  return library;
}

// std::tm stops at whole seconds, so the fraction is carried beside it.
struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

std::optional<LocalTime> local_time(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Integer division rounds toward zero, which leaves a negative remainder for times before 1970.
  // For -1.5 s, secs is -1 and frac is -500'000'000; this turns them into -2 and 500'000'000, so
  // nanos stays within 0 to 999'999'999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalTime lt;
  time_t tt = static_cast<time_t>(secs);
  if (!localtime_r(&tt, &lt.tm)) return std::nullopt;
  lt.nanos = static_cast<long>(frac);
  return lt;
}

// Call it right after the failing call: a later close may overwrite errno, which is why the error
// paths below store the code before closing.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Reads a backup through one descriptor, refusing a file another user owns: in a shared fallback
// folder anyone could plant a "latest" backup with their own player path and tokens.
rt::Result<std::string> read_own_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Error("Failed to read backup file", errno_code());
  struct stat st {};
  // The owner is taken from the open descriptor, not the path, so the check and the reads concern
  // the same file even if the name is replaced in between.
  if (::fstat(fd, &st) != 0) {
    auto ec = errno_code();
    ::close(fd);
    return rt::Error("Failed to read backup file", ec);
  }
  if (st.st_uid != ::getuid()) {
    ::close(fd);
    return rt::Error("Backup file belongs to another user",
                     std::make_error_code(std::errc::permission_denied));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same read is repeated.
      if (errno == EINTR) continue;
      auto ec = errno_code();
      ::close(fd);
      return rt::Error("Failed to read backup file", ec);
    }
    // Zero means end of file. A short read is no end; the loop appends what came and asks again.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<WatchProgress> load_watch_history_from(const fs::path& path) {
  return load_list<WatchProgress>(path);
}
std::vector<Anime> load_watchlist_from(const fs::path& path) { return load_list<Anime>(path); }
std::vector<OfflineEpisode> load_offline_library_from(const fs::path& path) {
  return without_vanished_files(load_list<OfflineEpisode>(path));
}

std::vector<WatchProgress> load_watch_history() { return load_at<WatchProgress>(watch_history_path()); }
std::vector<Anime> load_watchlist() { return load_at<Anime>(watchlist_path()); }
std::vector<OfflineEpisode> load_offline_library() {
  return without_vanished_files(load_at<OfflineEpisode>(offline_library_path()));
}

rt::Status save_watch_history_to(const fs::path& path, const std::vector<WatchProgress>& history,
                                 SaveTicket ticket) {
  return save_list(path, history, ticket);
}
rt::Status save_watchlist_to(const fs::path& path, const std::vector<Anime>& watchlist,
                             SaveTicket ticket) {
  return save_list(path, watchlist, ticket);
}
rt::Status save_offline_library_to(const fs::path& path, const std::vector<OfflineEpisode>& library,
                                   SaveTicket ticket) {
  return save_list(path, library, ticket);
}

rt::Status save_watch_history(const std::vector<WatchProgress>& history, SaveTicket ticket) {
  return save_at(watch_history_path(), history, ticket);
}
rt::Status save_watchlist(const std::vector<Anime>& watchlist, SaveTicket ticket) {
  return save_at(watchlist_path(), watchlist, ticket);
}
rt::Status save_offline_library(const std::vector<OfflineEpisode>& library, SaveTicket ticket) {
  return save_at(offline_library_path(), library, ticket);
}

// The fields have a fixed width and run from year to second, so stamps sort as text in the order
// of their local times. import_backup_from relies on this.
std::string backup_file_stamp(Clock::time_point t) {
  auto lt = local_time(t);
  if (!lt) return "00000000_000000";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &lt->tm);
  return buf;
}

std::string rfc3339_local(Clock::time_point t) {
  auto lt = local_time(t);
  if (!lt) return "1970-01-01T00:00:00+00:00";
  char buf[96];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt->tm);
  std::string out = buf;
  if (lt->nanos != 0) {
    // Picks the shortest of the three widths that loses nothing. 50'000'000 ns divides by
    // 1'000'000, so digits is 3 and v is 50, printed as ".050"; 1'500 ns needs all nine,
    // ".000001500". The zero padding keeps the leading zeros that give the fraction its value.
    int digits = lt->nanos % 1'000'000 == 0 ? 3 : lt->nanos % 1'000 == 0 ? 6 : 9;
    long v = lt->nanos / (digits == 3 ? 1'000'000 : digits == 6 ? 1'000 : 1);
    std::snprintf(buf, sizeof buf, ".%0*ld", digits, v);
    out += buf;
  }
  // tm_gmtoff counts seconds east of UTC. The sign is split off first so that division and
  // remainder work on a positive number: -12600 becomes '-' and 12600, hence 3 hours and 1800 / 60
  // = 30 minutes, "-03:30".
  long off = lt->tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
  return out;
}

rt::Result<fs::path> export_backup_to(const fs::path& dir, const std::function<Clock::time_point()>& clock,
                                      const AppConfig& config,
                                      const std::vector<WatchProgress>& history,
                                      const std::vector<Anime>& watchlist) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return rt::Error("Failed to create backups directory", ec);
  // Must succeed before any file is written, because the backup carries the settings with the
  // user's tokens.
  if (!platform::ensure_private_dir(dir))
    return rt::Error("Failed to create backups directory",
                     std::make_error_code(std::errc::permission_denied));

  const fs::path stamped = dir / ("velmora-backup-" + backup_file_stamp(clock()) + ".json");
  const fs::path latest = dir / kLatestBackupName;

  AppBackup backup{kProgramVersion, rfc3339_local(clock()), config, history, watchlist};
  // Formatted once, so the stamped and the latest file are given identical bytes.
  const std::string bytes = json::to_pretty(backup);

  // The stamped file goes first: if it fails, the export ends before the latest backup is touched.
  if (auto st = write_file_direct(stamped, bytes, {.private_file = true}); !st)
    return rt::Error("Failed to write backup file", st.error().code);
  (void)write_file_direct(latest, bytes, {.private_file = true});  // the stamped copy is what counts
  return stamped;
}

rt::Result<fs::path> export_backup(const AppConfig& config, const std::vector<WatchProgress>& history,
                                   const std::vector<Anime>& watchlist) {
  return export_backup_to(backups_dir(), [] { return Clock::now(); }, config, history, watchlist);
}

// Never reports an error. A folder that cannot be opened gives an empty list, and a failure while
// stepping ends the walk with the paths gathered so far. The extension is compared by case, so
// "a.JSON" is left out.
std::vector<fs::path> backup_json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".json") out.push_back(p);
  }
  return out;
}

rt::Result<ImportedBackup> import_backup_from(const fs::path& dir) {
  fs::path chosen = dir / kLatestBackupName;
  std::error_code ec;
  if (!fs::exists(chosen, ec)) {
    // backup_json_files returns an empty list both for a folder it cannot open and for one without
    // matches; opening the folder here first keeps the two errors apart.
    fs::directory_iterator probe(dir, ec);
    if (ec) return rt::Error("No backups directory found — export a backup first", ec);
    const auto candidates = backup_json_files(dir);
    if (candidates.empty()) return rt::Error("No backup JSON files found in backups folder");
    // With names made by the export, the greatest path is the newest:
    // "velmora-backup-20251201_000000.json" beats "velmora-backup-20250303_090507.json". Other
    // ".json" names in the folder compete by the same byte order.
    chosen = *std::max_element(candidates.begin(), candidates.end(),
                               [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  }
  auto text = read_own_file(chosen);
  if (!text) return std::move(text).error();
  if (!rt::text::is_valid_utf8(*text))
    return rt::Error("Failed to read backup file", std::make_error_code(std::errc::illegal_byte_sequence));
  auto backup = json::parse_as<AppBackup>(*text);
  if (!backup) return rt::Error("Invalid backup JSON").caused_by(std::move(backup).error());
  return ImportedBackup{std::move(backup).value(), chosen};
}

rt::Result<ImportedBackup> import_backup() { return import_backup_from(backups_dir()); }

}  // namespace velmora_anime
