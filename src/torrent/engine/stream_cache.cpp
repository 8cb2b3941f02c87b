/*
 * Measures, trims and verifies what lies on disk, with blocking calls throughout. The prune sizes
 * every removable entry of a folder through a recursive walk, then deletes from the oldest until
 * the rest fits. The metadata half works by info hash: storing puts a missing file in place and
 * then trims the folder, and loading parses the file again and compares its hash before the bytes
 * are handed out. File system errors are not thrown or reported; they show up as smaller results
 * or empty values.
 */
#include "torrent/engine/stream_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "records/atomic_file.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "records/blocking_jobs.hpp"
#include "records/paths.hpp"
#include "rt/text.hpp"
#include "torrent/engine/stream_start.hpp"

namespace velmora_anime::torrent::engine {

namespace fs = std::filesystem;

namespace {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116'444'736'000'000'000ull;

// Times before 1970 collapse to the epoch, which keeps the unsigned arithmetic from wrapping. One
// second and 250 ns give the epoch plus 10,000,002 ticks, since the remainder below 100 ns is
// dropped.
uint64_t ticks(const struct timespec& t) {
  if (t.tv_sec < 0) return kUnixEpochTicks;
  return kUnixEpochTicks + static_cast<uint64_t>(t.tv_sec) * 10'000'000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

// The metadata folder is itself a dot entry inside the default stream folder, so this test is what
// keeps a prune from deleting it.
bool prunable(const fs::path& entry) {
  const std::string name = entry.filename().string();
  return !name.starts_with('.') && name != "trackers_all.txt";
}

}  // namespace

fs::path default_stream_cache_dir() { return streams_dir(); }

fs::path meta_dir() { return default_stream_cache_dir() / ".meta"; }

// A path that cannot be examined counts as empty and as old as the epoch. A directory contributes
// its own time but not its own blocks, and an error during the walk keeps what was summed so far.
CacheSize cache_size_on_disk(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return CacheSize{0, kUnixEpochTicks};
  if (!S_ISDIR(st.st_mode)) {
    // st_blocks counts 512-byte units of allocation, whatever the file system's block size.
    return CacheSize{static_cast<uint64_t>(st.st_blocks) * 512, ticks(st.st_mtim)};
  }
  CacheSize total{0, ticks(st.st_mtim)};
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const CacheSize inner = cache_size_on_disk(it->path());
    total.bytes += inner.bytes;
    total.modified = std::max(total.modified, inner.modified);
  }
  return total;
}

uint64_t prune_stream_cache(const fs::path& folder, uint64_t cap) {
  struct Entry {
    fs::path path;
    CacheSize size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (prunable(it->path())) entries.push_back({it->path(), cache_size_on_disk(it->path())});
  // A listing that broke off is incomplete, so nothing is deleted on the strength of it.
  if (ec) return 0;
  uint64_t sum = 0;
  for (const auto& e : entries) sum += e.size.bytes;
  if (sum <= cap) return 0;

  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.size.modified < b.size.modified; });
  uint64_t freed = 0;
  // With a cap of 10 and sizes 4, 5 and 6 from oldest to newest, the sum of 15 falls to 11 and
  // then 6, so two entries go and 9 is returned.
  for (const auto& e : entries) {
    if (sum <= cap) break;
    std::error_code rm;
    // A link goes by itself; what it points to is not ours.
    if (fs::is_directory(fs::symlink_status(e.path, rm)))
      fs::remove_all(e.path, rm);
    else
      fs::remove(e.path, rm);
    // An entry that could not be removed stays in the sum, so the next oldest is tried in its
    // place.
    if (rm) continue;
    sum -= e.size.bytes;
    freed += e.size.bytes;
  }
  if (freed > 0) {
    std::error_code rm;
    fs::remove_all(folder / ".bitv", rm);
  }
  return freed;
}

void trim_meta_folder(const fs::path& folder) {
  struct File {
    fs::path path;
    uint64_t modified;
  };
  std::vector<File> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Links and directories neither count towards the limit nor get removed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({it->path(), ticks(st.st_mtim)});
  }
  if (files.size() <= kMetaFolderCap) return;
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.modified < b.modified; });
  // With 403 files the three oldest go. The early return above guarantees that this unsigned
  // subtraction cannot wrap.
  for (size_t i = 0; i < files.size() - kMetaFolderCap; ++i) {
    std::error_code rm;
    fs::remove(files[i].path, rm);
  }
}

std::optional<std::string> cached_torrent_load(std::string_view info_hash, const std::optional<fs::path>& folder) {
  // The hash names a file: only the canonical form may, nothing that could leave the folder.
  if (!is_info_hash_name(info_hash)) return std::nullopt;
  const fs::path file = folder.value_or(meta_dir()) / (std::string(info_hash) + ".torrent");
  FileRead read = read_whole_file(file);
  if (!read.bytes) return std::nullopt;
  auto parsed = libpeerweave::parse_torrent_file(libpeerweave::as_bytes(*read.bytes));
  if (parsed && rt::text::ascii_iequals(parsed->info_hash.to_hex(), info_hash)) return std::move(read.bytes);
  std::error_code rm;
  // Removing the bad file matters because cached_torrent_store leaves an existing file alone and
  // would otherwise never replace it.
  fs::remove(file, rm);
  return std::nullopt;
}

uint64_t stream_cache_prune_job(fs::path folder) { return prune_stream_cache(folder, kStreamCacheCap); }

CachedTorrent cached_torrent_lookup_job(std::string info_hash) {
  return CachedTorrent{load_cached_peers(info_hash), cached_torrent_load(info_hash)};
}

}  // namespace velmora_anime::torrent::engine

namespace velmora_anime::torrent::engine {

void cached_torrent_store(std::string_view info_hash, std::string bytes) {
  if (info_hash.size() != 40 || bytes.empty()) return;
  const fs::path dir = meta_dir();
  const fs::path file = dir / (std::string(info_hash) + ".torrent");
  std::error_code ec;
  // An error while looking counts as present, so nothing is written when the state is unknown.
  if (fs::exists(file, ec) || ec) return;
  store_metainfo_job(dir, std::string(info_hash), std::move(bytes));
  if (fs::exists(file, ec)) trim_meta_folder(dir);
}

}  // namespace velmora_anime::torrent::engine
