/*
 * Adapts one engine torrent to the interfaces through which its files are opened and read. Opening
 * creates the engine's stream first and then tries to open the finished file on disk; the reader
 * that comes out owns both. Reads and skips go through the stream, while the descriptor is only
 * offered beside it. Engine errors are turned into one-line errors on the way out.
 */
#include "torrent/engine/engine_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "libpeerweave/detail/torrent_shared.hpp"
#include "libpeerweave/file_stream.hpp"
#include "libpeerweave/fs_storage.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/torrent_metadata.hpp"

namespace velmora_anime::torrent::engine {

namespace lpw = libpeerweave;

namespace {

// A descriptor that closes itself; moved, so a result dropped by a cancelled await is closed too.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source, whose destructor closes it; a self-move
  // changes nothing.
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The file itself, opened for reading, when the torrent keeps it as an ordinary file on disk and
// every piece of it is verified; none otherwise. Blocking.
OwnedFd open_complete_file(const lpw::ManagedTorrent& torrent, const lpw::FileDetails& file, std::size_t index) {
  const auto& factory = torrent.shared().storage_factory;
  // Only filesystem storage has a path to open, and padding is not content to serve. The empty
  // result holds -1.
  if (!factory || !factory->is_type_id("FilesystemStorageFactory") || file.padding) return {};
  // The stream's creation has already retried the peers for an incomplete file.
  if (!lpw::stream_file_is_complete(torrent, index)) return {};
  // The path is built from the torrent's output folder and the file's relative path, so both must
  // describe where the storage writes.
  const auto path = lpw::storage_file_path(torrent.shared().options.output_folder, file.relative_path);
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size is read from the open descriptor, not from the path, so the check and the later use
  // concern the same file. A 700-byte file for a declared length of 1000 is refused, and returning
  // closes the descriptor.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < file.length)
    return {};
  return fd;
}

class EngineReader final : public TorrentFileReader {
 public:
  EngineReader(std::unique_ptr<lpw::FileStream> stream, OwnedFd complete)
      : stream_(std::move(stream)), complete_(std::move(complete)) {}

  [[nodiscard]] uint64_t length() const override { return stream_->file_length(); }

  rt::Task<rt::Result<std::size_t>> read(std::span<char> out) override {
    auto got = co_await stream_->read(lpw::MutByteSpan(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    if (!got) co_return rt::Error(got.error().one_line());
    co_return *got;
  }

  rt::Task<rt::Result<std::size_t>> pass(std::size_t n) override {
    auto got = co_await stream_->pass(n);
    if (!got) co_return rt::Error(got.error().one_line());
    co_return *got;
  }

  // The reader keeps ownership: the number is valid only while the reader lives, and is -1 when no
  // finished file was opened.
  [[nodiscard]] int complete_file() const override { return complete_.get(); }

 private:
  std::unique_ptr<lpw::FileStream> stream_;
  OwnedFd complete_;
};

class EngineFiles final : public TorrentFiles {
 public:
  explicit EngineFiles(std::shared_ptr<lpw::ManagedTorrent> torrent) : torrent_(std::move(torrent)) {}

  // None without metadata or for an index past the last file.
  [[nodiscard]] std::optional<uint64_t> file_length(uint64_t file) const override {
    const auto meta = torrent_->metadata();
    if (!meta || file >= meta->files.size()) return std::nullopt;
    return meta->files[file].length;
  }

  rt::Task<rt::Result<std::unique_ptr<TorrentFileReader>>> open(uint64_t file, StreamOpen options) override {
    lpw::CreateStreamOptions o;
    o.start = options.start;
    o.read_ahead = options.read_ahead;
    o.low_priority = options.capped_read_ahead;
    o.preempt = options.seek;
    auto stream = co_await lpw::session_create_stream(torrent_, static_cast<std::size_t>(file), o);
    if (!stream) co_return rt::Error(stream.error().one_line());
    // Stays at -1 when the lookup below is skipped or finds nothing; the stream alone is enough
    // for a reader.
    OwnedFd complete;
    if (const auto meta = torrent_->metadata(); meta && file < meta->files.size()) {
      // The job owns its share of the torrent and the metadata, so both outlive the wait wherever
      // the job runs.
      auto opening = [torrent = torrent_, meta, file] {
        return open_complete_file(*torrent, meta->files[file], static_cast<std::size_t>(file));
      };
      // Opening and checking the file block, so they are handed to the torrent's spawner instead
      // of running in this coroutine.
      complete = co_await torrent_->shared().spawner.run(std::move(opening));
    }
    co_return std::unique_ptr<TorrentFileReader>(std::make_unique<EngineReader>(std::move(*stream), std::move(complete)));
  }

 private:
  std::shared_ptr<lpw::ManagedTorrent> torrent_;
};

}  // namespace

std::shared_ptr<TorrentFiles> engine_torrent_files(std::shared_ptr<lpw::ManagedTorrent> torrent) {
  return std::make_shared<EngineFiles>(std::move(torrent));
}

}  // namespace velmora_anime::torrent::engine
