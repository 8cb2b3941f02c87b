/*
 * Stores a torrent's files below one output folder and serves positioned reads and writes on them
 * by file index. init() fills a list with one slot per torrent file, opened at once or left for
 * first use. Each slot carries a shared mutex: I/O holds it shared, while opening, marking and
 * take() hold it exclusively, so a descriptor can't change under a running call. Writes leave a
 * dirty flag that the handle from data_sync() clears when it syncs. Removal shortens names the
 * same way as creation, so both reach the same path.
 */
#include "libpeerweave/fs_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "libpeerweave-core/digest.hpp"
#include "libpeerweave-peer-protocol/engine_error.hpp"
#include "libpeerweave-peer-protocol/peer_stream.hpp"
#include "rt/log.hpp"

namespace libpeerweave {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileLog = "libpeerweave::storage::filesystem::opened_file";
constexpr std::string_view kFsLog = "libpeerweave::storage::filesystem::fs";
constexpr std::string_view kSessionLog = "libpeerweave::session";

ErrorValue fs_storage_os_error(int err) { return ErrorValue::io(IoError{std::error_code(err, std::system_category()), {}}); }
ErrorValue fs_storage_os_error(const std::error_code& ec) { return ErrorValue::io(IoError{ec, {}}); }
ErrorValue file_is_none() { return EngineError(EngineError::Kind::FsFileIsNone).into_value(); }

// Relative paths come from torrents: refuse anything that could step out of the output folder, even
// though the metadata checks already did.
bool safe_relative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // Whole components are compared, so "a/../b" is refused while "a..b/c" passes. A NUL is refused
  // because the system calls take C strings and would stop there, reaching a different path from
  // the one checked.
  for (const auto& part : fs::path(rel)) {
    auto s = part.string();
    if (s == ".." || s == "." || s.find('\0') != std::string::npos) return false;
  }
  return true;
}

EvStatus create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unexpected(fs_storage_os_error(ec));
  return {};
}

// UTF-8 bytes after the first one of a character have the form 10xxxxxx: "é" is C3 A9, and A9 & C0
// gives 80.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The result depends on the two arguments alone, so a name maps to the same file on each run. The
// hash covers the whole component, which keeps long names apart that differ only past the cut.
std::string shorten_path_component(std::string_view component, std::size_t max_bytes) {
  if (component.size() <= max_bytes) return std::string(component);
  const std::string tag = "~" + sha1(as_bytes(component)).to_hex().substr(0, 8);
  // The extension stays when it is short enough to leave room for a stem: players and file
  // managers go by it.
  std::string_view ext;
  const auto dot = component.rfind('.');
  // dot > 0 keeps a name like ".hidden" from counting as nothing but extension. With a limit of
  // 255 the extension may take 63 bytes, dot included.
  if (dot != std::string_view::npos && dot > 0 && component.size() - dot <= max_bytes / 4) ext = component.substr(dot);
  // A 300-byte name ending in ".mkv" with a limit of 255 leaves 255 - 9 - 4 = 242 bytes of stem.
  // The comparison comes first because the unsigned subtraction would wrap for a tiny limit.
  const std::size_t room = max_bytes > tag.size() + ext.size() ? max_bytes - tag.size() - ext.size() : 0;
  // The loop below steps back while the cut falls inside a multi-byte character, so the result may
  // be a few bytes shorter than the limit.
  std::size_t cut = std::min(room, component.size() - ext.size());
  while (cut > 0 && is_utf8_continuation(component[cut])) --cut;
  std::string out(component.substr(0, cut));
  out += tag;
  out += ext;
  if (out.size() > max_bytes) out.resize(max_bytes);  // a limit smaller than the tag itself
  return out;
}

// pathconf needs a path that exists, so a folder yet to be created is judged by its nearest
// existing ancestor, or by the current directory when a relative path runs out of parents.
std::size_t file_name_limit(const fs::path& folder) {
  fs::path at = folder;
  std::error_code ec;
  while (!at.empty() && !fs::exists(at, ec)) {
    // The root is its own parent; without this test the walk would not end there.
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  const long n = ::pathconf(at.empty() ? "." : at.c_str(), _PC_NAME_MAX);
  // pathconf returns -1 both on error and when there is no fixed limit.
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

fs::path storage_file_path(const fs::path& output_folder, std::string_view relative_path) {
  const std::size_t limit = file_name_limit(output_folder);
  fs::path out = output_folder;
  std::size_t start = 0;
  // start may equal the size after a trailing slash; substr then gives an empty view, which is
  // skipped, so "a//b/" yields a and b. No part contains a slash, so /= can't replace the output
  // folder with an absolute path.
  while (start <= relative_path.size()) {
    const auto slash = relative_path.find('/', start);
    const auto part = relative_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out /= shorten_path_component(part, limit);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

EvResult<std::unique_ptr<TorrentStorage>> StorageFactory::create_and_init(const StorageParams& params,
                                                                        const TorrentMetadata& meta) {
  auto s = create(params);
  if (!s) return s;
  // On failure the half-built storage is destroyed on return, so a caller gets an initialised
  // storage or an error.
  if (auto st = (*s)->init(params, meta); !st) return unexpected(std::move(st).error());
  return s;
}

EvResult<std::unique_ptr<TorrentStorage>> FilesystemStorageFactory::create(const StorageParams& params) {
  return std::unique_ptr<TorrentStorage>(std::make_unique<FilesystemStorage>(params.output_folder));
}

// Slots are gathered in a local list that moves into files_ after the last file succeeded, so a
// failure leaves the previous list as it was.
EvStatus FilesystemStorage::init(const StorageParams& params, const TorrentMetadata& meta) {
  std::vector<std::unique_ptr<OpenedFile>> files;
  std::vector<fs::path> created;  // removed again when a later file fails
  auto undo = [&] {
    files.clear();
    for (const auto& p : created) ::unlink(p.c_str());
  };
  for (const auto& f : meta.files) {
    auto of = std::make_unique<OpenedFile>();
    // Padding still takes a slot, without path or descriptor, so that later files keep their
    // metadata index.
    if (f.padding) {
      files.push_back(std::move(of));
      continue;
    }
    if (!safe_relative(f.relative_path)) {
      undo();
      return fail_msg(fmt::format("bug: unsafe file path in torrent {}", libpeerweave::quoted(f.relative_path)));
    }
    fs::path full = storage_file_path(output_folder_, f.relative_path);
    of->path = full.string();
    // This mode touches nothing on disk here. open_on_demand() creates folders and file at the
    // first write and keeps data that is already there.
    if (params.allow_overwrite) {
      of->open_on_demand = true;
      files.push_back(std::move(of));
      continue;
    }
    if (!full.has_parent_path()) {
      undo();
      return fail_msg("bug: no parent");
    }
    if (auto st = create_dirs(full.parent_path()); !st) {
      undo();
      return st;
    }
    // O_EXCL makes an existing file an error, so undo() can't delete something this call didn't
    // create. Two entries that end in the same path fail here too.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // undo() closes and unlinks, which may overwrite errno, so it is saved first.
      int err = errno;
      undo();
      return unexpected(
          fs_storage_os_error(err).context(fmt::format("error creating a new file (because allow_overwrite = false) {}",
                                            libpeerweave::quoted(full.string()))));
    }
    created.push_back(full);
    ::close(fd);
    // The creating descriptor was write-only, but the slot has to serve pread as well.
    fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      undo();
      return unexpected(fs_storage_os_error(err));
    }
    of->fd = fd;
    files.push_back(std::move(of));
  }
  *files_ = std::move(files);
  return {};
}

// The slot stays owned by the list; the pointer must not be kept across another init().
EvResult<OpenedFile*> FilesystemStorage::file_at(std::size_t index) {
  if (index >= files_->size()) return fail_msg("no such file");
  return (*files_)[index].get();
}

namespace {

// Opens a file that waits to be opened. For writing it is created when missing (never truncated)
// and errors are returned; for reading it must exist and errors are dropped.
EvStatus open_on_demand(OpenedFile& f, bool for_write) {
  {
    std::shared_lock l(f.m);
    if (f.fd >= 0) return {};
  }
  std::unique_lock l(f.m);
  // Another thread may have opened the file between the two locks. A slot that isn't waiting also
  // returns success with no descriptor, so callers must test fd themselves.
  if (f.fd >= 0 || !f.open_on_demand) return {};
  if (for_write) {
    fs::path p(f.path);
    if (auto st = create_dirs(p.parent_path()); !st)
      return unexpected(std::move(st).error().context(fmt::format("error opening {} in read/write mode", libpeerweave::quoted(f.path))));
    int fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return unexpected(fs_storage_os_error(errno).context(fmt::format("error opening {} in read/write mode", libpeerweave::quoted(f.path))));
    f.fd = fd;
  } else {
    // A failure leaves the slot waiting: a later read tries again, and a later write can create
    // the file.
    int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) f.fd = fd;
  }
  return {};
}

// The shared lock to write under. The first writer marks the file sparse; files on the file systems
// we run on are sparse already, so marking is only recorded.
EvResult<std::shared_lock<std::shared_mutex>> lock_for_write(OpenedFile& f) {
  {
    std::shared_lock l(f.m);
    if (f.marked_sparse && f.fd >= 0) return l;
  }
  {
    std::unique_lock l(f.m);
    if (!f.marked_sparse) {
      f.marked_sparse = true;
      if (f.fd < 0) return unexpected(file_is_none());
      rt::log::debug(kFileLog, "marking sparse path={} marked=true", libpeerweave::quoted(f.path));
    }
  }
  // A shared_mutex can't go from exclusive to shared in one step. take() may have moved the
  // descriptor out in the gap, hence the second test.
  std::shared_lock l(f.m);
  if (f.fd < 0) return unexpected(file_is_none());
  return l;
}

}  // namespace

// Fills the whole buffer or fails. pread uses no common file position, so several readers can
// share the descriptor.
EvStatus FilesystemStorage::read_exact_at(std::size_t file, std::uint64_t offset, MutByteSpan buf) {
  auto f = file_at(file);
  if (!f) return unexpected(std::move(f).error());
  (void)open_on_demand(**f, false);
  std::shared_lock l((*f)->m);
  if ((*f)->fd < 0) return unexpected(file_is_none());
  std::size_t done = 0;
  while (done < buf.size()) {
    // A short read continues where it stopped: after 10000 of 16384 bytes, the next call asks for
    // 6384 at offset + 10000.
    ssize_t n = ::pread((*f)->fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(fs_storage_os_error(errno));
    }
    if (n == 0) return unexpected(ErrorValue::io(IoError{std::make_error_code(std::errc::io_error), "eof"}));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

EvStatus FilesystemStorage::write_at(OpenedFile& f, std::uint64_t offset, ByteSpan data) {
  if (auto st = open_on_demand(f, true); !st) return st;
  auto guard = lock_for_write(f);
  if (!guard) return unexpected(std::move(guard).error());
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(f.fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(fs_storage_os_error(errno));
    }
    // A write that takes nothing would repeat forever.
    if (n == 0) return unexpected(ErrorValue::io(IoError{write_zero_error(), {}}));
    done += static_cast<std::size_t>(n);
  }
  // Set once the data is handed over and while the shared lock is still held, so take() can't move
  // the slot between the write and its flag.
  f.dirty.store(true, std::memory_order_release);
  return {};
}

EvStatus FilesystemStorage::write_all_at(std::size_t file, std::uint64_t offset, ByteSpan data) {
  auto f = file_at(file);
  if (!f) return unexpected(std::move(f).error());
  return write_at(**f, offset, data);
}

// Joins both parts on the stack so that they go out as one write, and returns the number of bytes
// written. With one part empty the other is written directly and the buffer limit doesn't apply.
EvResult<std::size_t> FilesystemStorage::write_two_parts_at(std::size_t file, std::uint64_t offset, ByteSpan first,
                                                            ByteSpan second) {
  auto f = file_at(file);
  if (!f) return unexpected(std::move(f).error());
  if (first.empty() && second.empty()) return std::size_t{0};
  if (first.empty() || second.empty()) {
    ByteSpan one = first.empty() ? second : first;
    if (auto st = write_at(**f, offset, one); !st) return unexpected(std::move(st).error());
    return one.size();
  }
  if (first.size() > kTwoPartBufLen || first.size() + second.size() > kTwoPartBufLen) return fail_msg("buf too small");
  std::array<std::uint8_t, kTwoPartBufLen> buf;
  std::memcpy(buf.data(), first.data(), first.size());
  std::memcpy(buf.data() + first.size(), second.data(), second.size());
  const std::size_t n = first.size() + second.size();
  if (auto st = write_at(**f, offset, ByteSpan(buf.data(), n)); !st) return unexpected(std::move(st).error());
  return n;
}

// The index is ignored; the path alone picks the file. Unlinking removes the name, while a
// descriptor open in the slot keeps working.
EvStatus FilesystemStorage::remove_file(std::size_t, const std::string& relative_path) {
  if (!safe_relative(relative_path)) return fail_msg(fmt::format("bug: unsafe file path {}", libpeerweave::quoted(relative_path)));
  fs::path p = storage_file_path(output_folder_, relative_path);
  if (::unlink(p.c_str()) != 0) return unexpected(fs_storage_os_error(errno));
  return {};
}

// An empty path means the output folder itself. A folder that still has entries is left alone and
// counts as success.
EvStatus FilesystemStorage::remove_directory_if_empty(const std::string& relative_path) {
  if (!relative_path.empty() && !safe_relative(relative_path))
    return fail_msg(fmt::format("bug: unsafe folder path {}", libpeerweave::quoted(relative_path)));
  fs::path p = relative_path.empty() ? output_folder_ : storage_file_path(output_folder_, relative_path);
  std::error_code ec;
  if (!fs::is_directory(p, ec))
    return fail_msg(fmt::format("cannot remove dir: {} is not a directory", libpeerweave::quoted(p.string())));
  fs::directory_iterator it(p, ec);
  if (ec) return unexpected(fs_storage_os_error(ec));
  if (it != fs::directory_iterator()) {
    rt::log::warn(kFsLog, "did not remove {} as it was not empty", libpeerweave::quoted(p.string()));
    return {};
  }
  // rmdir refuses a folder that isn't empty, so a file that appears after the check above is not
  // lost.
  if (::rmdir(p.c_str()) != 0) return unexpected(fs_storage_os_error(errno).context(fmt::format("error removing {}", libpeerweave::quoted(p.string()))));
  return {};
}

EvStatus FilesystemStorage::ensure_file_length(std::size_t file, std::uint64_t length) {
  auto fr = file_at(file);
  if (!fr) return unexpected(std::move(fr).error());
  OpenedFile& f = **fr;
  if (auto st = open_on_demand(f, true); !st) return st;
  {
    // Called for its marking step. The block ends the returned lock before the next one is taken,
    // as a thread must not lock a shared_mutex it already holds.
    auto guard = lock_for_write(f);
    (void)guard;
  }
  std::shared_lock l(f.m);
  if (f.fd < 0) return unexpected(file_is_none());
  // ftruncate works both ways: it cuts a longer file and extends a shorter one with zeros.
  if (::ftruncate(f.fd, static_cast<off_t>(length)) != 0) return unexpected(fs_storage_os_error(errno));
  return {};
}

// Moves descriptors and flags into a new storage. The old one keeps its slots, so indexes stay in
// range, but they are closed and no longer open on demand.
EvResult<std::unique_ptr<TorrentStorage>> FilesystemStorage::take() {
  auto out = std::make_unique<FilesystemStorage>(output_folder_);
  out->files_->reserve(files_->size());
  for (auto& f : *files_) {
    auto n = std::make_unique<OpenedFile>();
    // Waits for reads and writes running on this file before its descriptor moves.
    std::unique_lock l(f->m);
    n->fd = std::exchange(f->fd, -1);
    n->path = std::exchange(f->path, {});
    n->open_on_demand = std::exchange(f->open_on_demand, false);
    n->marked_sparse = std::exchange(f->marked_sparse, false);
    n->dirty.store(f->dirty.exchange(false));
    out->files_->push_back(std::move(n));
  }
  return std::unique_ptr<TorrentStorage>(std::move(out));
}

DataSyncHandle FilesystemStorage::data_sync() {
  // The handle shares the list, so it can outlive this storage. After take() a handle for the
  // moved files has to come from the new storage.
  auto files = files_;
  return std::make_shared<const DataSync>([files]() -> EvStatus {
    for (auto& f : *files) {
      // The flag is cleared before the sync: a write that finishes meanwhile sets it again and is
      // covered by the next run. Clearing it afterwards would lose that write.
      if (!f->dirty.exchange(false, std::memory_order_acq_rel)) continue;
      std::shared_lock l(f->m);
      if (f->fd < 0) continue;
      if (::fdatasync(f->fd) != 0) {
        int err = errno;
        // Restores the flag so that the next run tries this file again; files further on keep
        // theirs.
        f->dirty.store(true);
        return unexpected(fs_storage_os_error(err).context(fmt::format("error syncing {}", libpeerweave::quoted(f->path))));
      }
    }
    return {};
  });
}

// Removes files first, then the folders they leave behind. Failures are logged and don't stop the
// rest; the output folder itself is not in the set.
void delete_torrent_files(const std::vector<FileDetails>& files, TorrentStorage& storage) {
  std::set<std::string> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.padding) continue;
    if (auto st = storage.remove_file(i, f.relative_path); !st)
      rt::log::warn(kSessionLog, "could not delete file fi.relative_filename={} error={}", libpeerweave::quoted(f.relative_path),
                    st.error().one_line());
    else
      rt::log::debug(kSessionLog, "deleted the file fi.relative_filename={}", libpeerweave::quoted(f.relative_path));
    // "a/b/c.txt" adds "a/b", then "a". The slash > 0 test also keeps slash - 1 from wrapping.
    for (auto slash = f.relative_path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.relative_path.rfind('/', slash - 1))
      folders.insert(f.relative_path.substr(0, slash));
  }
  std::vector<std::string> order(folders.begin(), folders.end());
  // A subfolder's path is longer than its parent's, so longest first empties "a/b" before "a" is
  // tried.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& d : order) {
    if (auto st = storage.remove_directory_if_empty(d); !st)
      rt::log::warn(kSessionLog, "error removing {}: {}", libpeerweave::quoted(d), st.error().one_line());
    else
      rt::log::debug(kSessionLog, "removed {}", libpeerweave::quoted(d));
  }
}

}  // namespace libpeerweave
