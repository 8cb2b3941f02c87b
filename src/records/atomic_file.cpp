/*
 * Replaces whole files through a temporary sibling and a rename, with a direct write as an
 * optional fallback. A write turns its path into a key, fetches the state shared by writers of
 * that target, holds its mutex and compares save tickets before touching the disk; the ticket is
 * recorded once the content has landed. Targets marked unreadable are moved aside on the way. The
 * remaining helpers read whole files, clear leftovers of dead processes by the pid in their names,
 * and measure and print sizes.
 */
#include "records/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/folders.hpp"
#include "rt/log.hpp"

namespace velmora_anime {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "velmora_anime::ui";

std::atomic<uint64_t> g_temp_counter{0};
std::atomic<uint64_t> g_ticket_counter{0};

// One per target written so far: serialises its writes and remembers the newest content written.
struct TargetState {
  std::mutex mutex;
  // Starts at seq 0, below the first ticket handed out (1), so the first ticketed save of a target
  // is written.
  SaveTicket landed;  // guarded by mutex
};

// Guards g_targets (lock order: g_targets_mutex, then a TargetState's mutex, never the reverse).
std::mutex g_targets_mutex;
std::unordered_map<std::string, std::shared_ptr<TargetState>> g_targets;
// Beyond this many targets, idle ones are forgotten; an older save of a forgotten target that is
// still queued could then land, which needs hundreds of other files written meanwhile.
constexpr size_t kMaxTrackedTargets = 256;

std::mutex g_unreadable_mutex;
std::set<std::string> g_unreadable;  // guarded by g_unreadable_mutex

// Purely lexical: "/data/x/../config.json" and "/data/config.json" share one key, but a symlink
// and its destination get two. Without a usable absolute form the path is normalised as given.
std::string target_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

std::shared_ptr<TargetState> state_for(const std::string& key) {
  std::lock_guard lock(g_targets_mutex);
  auto it = g_targets.find(key);
  if (it != g_targets.end()) return it->second;
  if (g_targets.size() >= kMaxTrackedTargets) {
    for (auto i = g_targets.begin(); i != g_targets.end();) {
      // A count of 1 means that only the map holds the state. Writers copy the pointer under
      // g_targets_mutex, held here, so the count cannot rise during the sweep and a mutex in use
      // is not destroyed. When every state is busy nothing is erased and the map grows past the
      // limit.
      if (i->second.use_count() == 1) i = g_targets.erase(i);
      else ++i;
    }
  }
  auto st = std::make_shared<TargetState>();
  g_targets.emplace(key, st);
  return st;
}

// Must run right after the failing call, before another one can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Create or truncate, write everything, close. Returns the first error.
std::error_code write_all(const fs::path& path, std::string_view bytes, bool private_file) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0666);
  if (fd < 0) return last_error();
  std::error_code ec;
  // An existing file keeps its mode on open; a secret must not stay readable by others.
  if (private_file && ::fchmod(fd, 0600) != 0) ec = last_error();
  size_t done = 0;
  while (!ec && done < bytes.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from `done`; an interrupted
    // call is repeated unchanged.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Closing can report a write error that was held back until now; an earlier error takes
  // precedence.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

rt::Status create_parent(const fs::path& path, bool private_dir) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (private_dir) {
    if (platform::ensure_private_dir(parent)) return {};
    // The folder check answers only yes or no here, so this code is fixed rather than taken from
    // the system.
    return rt::Error("Failed to create parent directory", std::make_error_code(std::errc::permission_denied));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return rt::Error("Failed to create parent directory", ec);
  return {};
}

int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

// Renames a target that failed to load out of the way before it is replaced. False when it is
// still there afterwards, so that the caller does not overwrite it.
bool keep_unreadable_aside(const fs::path& path, const std::string& key) {
  {
    std::lock_guard lock(g_unreadable_mutex);
    if (!g_unreadable.count(key)) return true;
  }
  std::error_code ec;
  bool moved_or_gone = true;
  // The link itself is examined, not what it points to, so a dangling symlink counts as present
  // and is moved too. If nothing is there, the mark is simply dropped.
  if (fs::exists(fs::symlink_status(path, ec))) {
    std::string base = path.string() + ".bad-" + std::to_string(unix_now());
    fs::path aside = base;
    // Two files set aside in the same second need different names: the base name is tried first,
    // then "-1", "-2" and so on, since a rename would replace an existing file.
    for (int i = 1; fs::exists(fs::symlink_status(aside, ec)); ++i) aside = base + "-" + std::to_string(i);
    fs::rename(path, aside, ec);
    if (ec) {
      rt::log::warn(kLogTarget, "Could not keep the unreadable {} aside ({}); not replacing it",
                    path.string(), ec.message());
      moved_or_gone = false;
    } else {
      rt::log::warn(kLogTarget, "Unreadable {} kept as {}; writing a new one", path.string(),
                    aside.string());
    }
  }
  if (moved_or_gone) {
    // The mark is cleared only on success; after a failed rename it stays, so the next write tries
    // again.
    std::lock_guard lock(g_unreadable_mutex);
    g_unreadable.erase(key);
  }
  return moved_or_gone;
}

}  // namespace

SaveTicket take_save_ticket() { return SaveTicket{g_ticket_counter.fetch_add(1) + 1}; }

namespace {

bool all_digits(std::string_view s) {
  // At most 19 digits keeps the value within 64 bits, so the later std::stoull cannot overflow and
  // throw.
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id of a temporary name made by temp_path_for, if `name` is one.
std::optional<pid_t> temp_name_pid(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const size_t counter = name.rfind('.');
  if (counter == std::string_view::npos || !all_digits(name.substr(counter + 1))) return std::nullopt;
  name = name.substr(0, counter);
  const size_t pid = name.rfind('.');
  if (pid == std::string_view::npos || pid == 0 || !all_digits(name.substr(pid + 1))) return std::nullopt;
  const unsigned long long value = std::stoull(std::string(name.substr(pid + 1)));
  // Zero is refused because kill() would take it as the caller's process group; larger values
  // would not fit pid_t.
  if (value == 0 || value > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

void remove_stale_temp_files(const fs::path& dir) {
  std::error_code ec;
  // The error-code forms of the iterator are used so that an unlistable folder ends the loop
  // instead of throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = temp_name_pid(it->path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    // Alive, or another user's: not ours to delete.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code rm_ec;
    fs::remove(it->path(), rm_ec);
  }
}

fs::path temp_path_for(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) name = "file";
  // The counter keeps two writes in this process apart, and the pid keeps them apart from other
  // running processes.
  uint64_t n = g_temp_counter.fetch_add(1);
  return path.parent_path() / (name + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
}

rt::Status write_file_atomic(const fs::path& path, const std::string& bytes, SaveTicket ticket,
                             WriteOptions options) {
  return write_file_atomic_with(path, std::string_view(bytes), ticket, options);
}

rt::Status write_file_atomic_with(const fs::path& path, std::string_view bytes, SaveTicket ticket,
                                  WriteOptions options) {
  const std::string key = target_key(path);
  auto state = state_for(key);
  std::lock_guard lock(state->mutex);
  // Only a strictly older ticket is skipped. If ticket 5 has landed, a late ticket 4 returns
  // success unwritten, while 5 may be written again.
  if (ticket < state->landed) return {};  // a newer snapshot is already on disk

  if (auto st = create_parent(path, options.private_file); !st) return st;
  if (!keep_unreadable_aside(path, key))
    return rt::Error("Failed to write file", std::make_error_code(std::errc::file_exists));

  const fs::path tmp = temp_path_for(path);
  std::error_code failed = write_all(tmp, bytes, options.private_file);
  // The temporary file sits in the target's own folder, so the rename normally stays within one
  // file system and replaces the target in one step. The new file brings its own mode with it.
  if (!failed) fs::rename(tmp, path, failed);
  if (failed) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (!options.direct_fallback) return rt::Error("Failed to write file", failed);
    // This truncates the target first, so a failure here can leave it incomplete.
    if (auto ec = write_all(path, bytes, options.private_file))
      return rt::Error("Failed to write file", ec);
  }
  // Reached only after a successful write: a failed save does not block an older one still
  // waiting.
  state->landed = ticket;
  return {};
}

// Takes neither a ticket nor the target's mutex and creates no parent folder; ordering against
// other writes is up to the caller.
rt::Status write_file_direct(const fs::path& path, std::string_view bytes, WriteOptions options) {
  if (auto ec = write_all(path, bytes, options.private_file)) return rt::Error("Failed to write file", ec);
  return {};
}

FileRead read_whole_file(const fs::path& path) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Other failures, such as a denied permission, still report an existing file without bytes,
    // which lets callers tell "missing" from "unreadable".
    r.exists = errno != ENOENT && errno != ENOTDIR;
    return r;
  }
  r.exists = true;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      // What was read so far is dropped, so a partial file is not mistaken for the whole.
      return r;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  r.bytes = std::move(out);
  return r;
}

void mark_unreadable_file(const fs::path& path) {
  std::lock_guard lock(g_unreadable_mutex);
  // Uses the same key as the writer, which is how the next write of this path finds the mark.
  g_unreadable.insert(target_key(path));
}

// The unit is chosen on the exact integer and rounding follows: 1536 prints "2 KB", 1572864 prints
// "1.5 MB". GB is the largest unit.
std::string format_size(uint64_t bytes) {
  constexpr double kKb = 1024.0, kMb = kKb * 1024.0, kGb = kMb * 1024.0;
  char buf[64];
  double n = static_cast<double>(bytes);
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < (1ull << 20)) std::snprintf(buf, sizeof buf, "%.0f KB", n / kKb);
  else if (bytes < (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f MB", n / kMb);
  else std::snprintf(buf, sizeof buf, "%.2f GB", n / kGb);
  return buf;
}

uint64_t dir_size_bytes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t total = 0;
  auto add = [&](uint64_t n) {
    // Compares with the room left, because the sum itself would wrap round.
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                             : total + n;
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code e;
    // Does not follow links, so a link to a folder is not descended into and cannot cause an
    // endless loop.
    auto st = entry.symlink_status(e);
    if (e) continue;
    if (fs::is_directory(st)) {
      add(dir_size_bytes(entry.path()));
    } else if (fs::is_symlink(st)) {
      struct stat lst {};
      // Counts the size of the link itself, not of its destination.
      if (::lstat(entry.path().c_str(), &lst) == 0) add(static_cast<uint64_t>(lst.st_size));
    } else {
      auto size = entry.file_size(e);
      if (!e) add(size);
    }
  }
  return total;
}

}  // namespace velmora_anime
