/*
 * Keeps a torrent's have-bitfield either in memory or in a file whose path is derived from the
 * info hash. The folder store hands its own file system calls to the spawner and awaits the
 * result. Loading reports success with a null pointer when nothing usable is stored, and storing
 * writes the bits first, then opens the new file as the disk-backed bitfield. A disk failure while
 * storing falls back to an in-memory bitfield, whereas a failed clear is returned to the caller.
 * Keys that hold no InfoHash never touch the disk.
 */
#include "libpeerweave/bitfield_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "rt/log.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kBitfieldStoreLog = "libpeerweave::bitv_factory";

ErrorValue bitfield_store_os_error(int err) { return ErrorValue::io(IoError{std::error_code(err, std::system_category()), {}}); }

std::unique_ptr<HaveBitfield> in_memory(BitVec bits) { return std::make_unique<InMemoryHaveBitfield>(std::move(bits)); }

// Writes `bytes` to `tmp` (created or truncated) and renames it over `path`.
EvStatus write_and_rename(const std::filesystem::path& tmp, const std::filesystem::path& path,
                          const std::vector<std::uint8_t>& bytes) {
  // O_TRUNC discards whatever an earlier, interrupted write left in the temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(bitfield_store_os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round offers
    // the remaining 6 from offset 4.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero is treated as a failure too, since retrying a write that makes no progress could loop
    // forever; it sets no errno, so EIO stands in.
    if (n <= 0) {
      // Saved before close and unlink, either of which may overwrite errno.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return unexpected(bitfield_store_os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The rename replaces an existing file in one step, so a concurrent reader of `path` finds the
  // old content or the new, not a half-written mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(bitfield_store_os_error(err));
  }
  return {};
}

}  // namespace

rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> InMemoryBitfieldStore::load(TorrentKey) {
  co_return std::unique_ptr<HaveBitfield>();
}
rt::Task<EvStatus> InMemoryBitfieldStore::clear(TorrentKey) { co_return EvStatus{}; }
rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> InMemoryBitfieldStore::store_initial_check(TorrentKey, BitVec bits) {
  co_return in_memory(std::move(bits));
}

rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> FolderBitfieldStore::load(TorrentKey key) {
  const InfoHash* ih = std::get_if<InfoHash>(&key);
  if (ih == nullptr) co_return std::unique_ptr<HaveBitfield>();
  const auto path = path_of(*ih);
  auto exists_job = [path] {
    std::error_code ec;
    // A failed check counts as "not there", which leads to the same null result as a missing file.
    return std::filesystem::exists(path, ec) && !ec;
  };
  auto exists_task = spawner_.run(std::move(exists_job));
  const bool exists = co_await std::move(exists_task);
  if (!exists) co_return std::unique_ptr<HaveBitfield>();
  auto open_task = DiskBackedBitV::open(path, spawner_);
  auto opened = co_await std::move(open_task);
  // An unreadable file is logged and then treated like a missing one, so callers cannot tell the
  // two apart from the result.
  if (!opened) {
    rt::log::warn(kBitfieldStoreLog, "error loading bitv, ignoring: {} filename={}", opened.error().one_line(), libpeerweave::quoted(path.string()));
    co_return std::unique_ptr<HaveBitfield>();
  }
  co_return std::unique_ptr<HaveBitfield>(std::move(opened).value());
}

rt::Task<EvStatus> FolderBitfieldStore::clear(TorrentKey key) {
  const InfoHash* ih = std::get_if<InfoHash>(&key);
  if (ih == nullptr) co_return EvStatus{};
  const auto path = path_of(*ih);
  // A file that is already gone counts as cleared, so clearing twice succeeds. errno is per thread
  // and therefore has to be read inside the job.
  auto job = [path] { return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; };
  auto task = spawner_.run(std::move(job));
  const int err = co_await std::move(task);
  if (err != 0) co_return unexpected(bitfield_store_os_error(err));
  co_return EvStatus{};
}

rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> FolderBitfieldStore::store_initial_check(TorrentKey key, BitVec bits) {
  const InfoHash* ih = std::get_if<InfoHash>(&key);
  if (ih == nullptr) co_return in_memory(std::move(bits));
  const auto path = path_of(*ih);
  auto tmp = path;
  // Replacing just the extension keeps the temporary file in the directory of `path`; rename
  // cannot move a file across file systems.
  tmp.replace_extension("bitv.tmp");
  // The job gets its own copy of the bytes because `bits` must stay intact for the in-memory
  // fallbacks below.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(bits.bytes().begin(), bits.bytes().end());
  auto job = [tmp, path, bytes] { return write_and_rename(tmp, path, *bytes); };
  auto task = spawner_.run(std::move(job));
  auto written = co_await std::move(task);
  if (!written) {
    rt::log::warn(kBitfieldStoreLog, "error storing bitv, using in-memory: {} filename={}", written.error().one_line(),
                  libpeerweave::quoted(path.string()));
    co_return in_memory(std::move(bits));
  }
  auto open_task = DiskBackedBitV::open(path, spawner_);
  auto opened = co_await std::move(open_task);
  if (!opened) {
    rt::log::warn(kBitfieldStoreLog, "error opening stored bitv, using in-memory: {} filename={}", opened.error().one_line(),
                  libpeerweave::quoted(path.string()));
    co_return in_memory(std::move(bits));
  }
  co_return std::unique_ptr<HaveBitfield>(std::move(opened).value());
}

}  // namespace libpeerweave
