/*
 * Keeps a bitfield in memory and mirrors it to an existing file through a background task. open()
 * reads the file and starts the flusher; queue() sends it a full copy of the bits together with
 * the current data sync handle. For a snapshot with a handle, the flusher syncs the torrent data
 * before it writes the bits, so the file doesn't claim data that could still be lost. Destruction
 * queues a last snapshot, and FlusherStatus tells waiters about writes and the end of the task.
 */
#include "libpeerweave/detail/have_bitfield.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <system_error>
#include <utility>

#include "rt/blocking_pool.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "spawn_utils.hpp"

namespace libpeerweave {

namespace {

constexpr std::string_view kHaveBitfieldLog = "libpeerweave::bitv";

ErrorValue have_bitfield_os_error(int err) { return ErrorValue::io(IoError{std::error_code(err, std::system_category()), {}}); }

// Owns a file descriptor: a result dropped on the way (its awaiting task cancelled while the
// blocking job ran) closes it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so one object closes the descriptor.
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_ = -1;
};

struct Opened {
  BitVec bits;
  OwnedFd fd;
};

// Runs as a blocking job. The file must exist already; a missing one is returned as an error.
EvResult<Opened> read_and_open(const std::filesystem::path& path) {
  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return unexpected(have_bitfield_os_error(errno).context("error reading " + libpeerweave::quoted(path.string())));
  std::vector<std::uint8_t> data;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(rfd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(rfd);
      return unexpected(have_bitfield_os_error(err).context("error reading " + libpeerweave::quoted(path.string())));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(rfd);
  // Written in place at offset 0 from now on: never created or truncated here.
  int wfd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (wfd < 0) return unexpected(have_bitfield_os_error(errno).context("error opening " + libpeerweave::quoted(path.string())));
  Opened o;
  // The length comes from the file size, so the spare bits of the last byte count too: 3 bytes
  // give 24 bits.
  o.bits = BitVec::from_bytes(ByteSpan(data.data(), data.size()), data.size() * 8);
  o.fd = OwnedFd(wfd);
  return o;
}

// Overwrites from offset 0 and resumes after short writes. An error part-way leaves new bytes
// followed by old ones.
EvStatus write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(have_bitfield_os_error(errno));
    if (n == 0) return unexpected(ErrorValue::msg("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void mark_changed(FlusherStatus& s) { s.changed.notify_waiters(); }

rt::Task<EvStatus> flusher_loop(std::string path, OwnedFd file, rt::mpsc::Receiver<DiskBackedBitV::Snapshot> rx,
                                BlockingSpawner spawner, std::shared_ptr<FlusherStatus> status) {
  // Shared with the blocking jobs, so that a job still running when this task is dropped at the run
  // time's shutdown keeps the descriptor open until it ends.
  auto owned = std::make_shared<OwnedFd>(std::move(file));
  const int fd = owned->get();
  const std::string name = libpeerweave::quoted(path);
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) break;
    DiskBackedBitV::Snapshot snap = std::move(*next);
    // Coalesce: only the newest queued snapshot is written.
    while (auto more = rx.try_recv()) snap = std::move(*more);
    // Snapshots queued before set_data_sync() may carry no handle and are written straight away.
    if (snap.sync) {
      auto sync = snap.sync;
      auto job = [sync] { return (*sync)(); };
      auto task = spawner.run(std::move(job));
      auto synced = co_await std::move(task);
      if (!synced) {
        // The old file claims less than the new snapshot would: keep it until the data is durable.
        rt::log::error(kHaveBitfieldLog, "error syncing torrent data, keeping the previous bitv: {} filename={}",
                       synced.error().one_line(), name);
        // Dropping this snapshot loses nothing in memory: the next one again holds all the bits.
        continue;
      }
    }
    // The job shares ownership of the bytes, so they stay valid even if this task is dropped while
    // the write runs.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(snap.bytes));
    auto write_job = [owned, fd, bytes] { return write_all(fd, *bytes); };
    auto write_task = spawner.run(std::move(write_job));
    auto written = co_await std::move(write_task);
    if (!written) {
      rt::log::error(kHaveBitfieldLog, "error writing to bitv: {} filename={}", written.error().one_line(), name);
      // The file may now be a mix of two states, so it is removed rather than left for a later
      // open() to read. errno is per thread and has to be picked up inside the job.
      auto unlink_job = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
      auto unlink_task = rt::spawn_blocking(std::move(unlink_job));
      int err = co_await std::move(unlink_task);
      if (err != 0) rt::log::error(kHaveBitfieldLog, "error removing bitv: {} filename={}", have_bitfield_os_error(err).one_line(), name);
      // Ends the task, after which flush() reports that the flusher is dead.
      break;
    }
    auto sync_job = [owned, fd] { return ::fsync(fd) == 0 ? 0 : errno; };
    auto sync_task = spawner.run(std::move(sync_job));
    int err = co_await std::move(sync_task);
    if (err != 0) rt::log::error(kHaveBitfieldLog, "error fsyncing bitv: {} filename={}", have_bitfield_os_error(err).one_line(), name);
    // Counts snapshots that were written; one held back by a failed data sync is not included.
    status->writes.fetch_add(1);
    mark_changed(*status);
  }
  // Stored before the wake-up, so a woken waiter finds it set.
  status->ended.store(true);
  mark_changed(*status);
  co_return EvStatus{};
}

}  // namespace

rt::Task<EvResult<std::unique_ptr<DiskBackedBitV>>> DiskBackedBitV::open(std::filesystem::path path,
                                                                        BlockingSpawner spawner) {
  auto job = [path] { return read_and_open(path); };
  auto task = spawner.run(std::move(job));
  auto opened = co_await std::move(task);
  if (!opened) co_return unexpected(std::move(opened).error());
  // Unbounded, so queue() can send without waiting; it is also called from the destructor, which
  // can't suspend.
  auto [tx, rx] = rt::mpsc::unbounded_channel<Snapshot>();
  auto status = std::make_shared<FlusherStatus>();
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string name = libpeerweave::quoted(path.string());
  // Never cancelled from outside: it ends once the last snapshot queued on destruction is written.
  spawn_cancellable(ex, std::string(kHaveBitfieldLog), "DiskBackedBitV::flusher " + name, std::nullopt,
                    flusher_loop(path.string(), std::move(opened->fd), std::move(rx), spawner, status),
                    rt::log::Span(rt::log::Level::debug, std::string(kHaveBitfieldLog), "diskbitv-flusher",
                                  "filename=" + name, rt::log::Span::Parent::root));
  co_return std::unique_ptr<DiskBackedBitV>(new DiskBackedBitV(std::move(opened->bits), std::move(tx), std::move(status)));
}

// Copies the bits, so the caller may go on changing them while the snapshot waits. sync_m_ guards
// the handle alone, not bits_.
bool DiskBackedBitV::queue() {
  Snapshot s;
  s.bytes.assign(bits_.bytes().begin(), bits_.bytes().end());
  {
    std::lock_guard l(sync_m_);
    s.sync = sync_;
  }
  return tx_.send(std::move(s));
}

// Success means queued, not written: the disk work happens later in flusher_loop(), and its errors
// go to the log. The argument has no effect.
EvStatus DiskBackedBitV::flush(bool) {
  if (!queue()) return fail_msg("flusher task is dead");
  return {};
}

// Applies to snapshots queued from now on; those already waiting keep the handle they were queued
// with.
void DiskBackedBitV::set_data_sync(DataSyncHandle sync) {
  std::lock_guard l(sync_m_);
  sync_ = std::move(sync);
}

// The members are destroyed after this body, so the sender goes away once the last snapshot is in
// the queue.
DiskBackedBitV::~DiskBackedBitV() {
  if (!queue()) rt::log::warn(kHaveBitfieldLog, "error flushing bitv on drop: flusher task is dead");
}

rt::Task<void> wait_flusher_ended(std::shared_ptr<FlusherStatus> status) {
  for (;;) {
    // Armed before the flag is read: if the flusher ends between the check and the wait, its
    // notification still reaches this waiter. In the other order it could be missed and the wait
    // would not end.
    auto armed = status->changed.arm();
    if (status->ended.load()) co_return;
    co_await armed.wait();
  }
}

}  // namespace libpeerweave
