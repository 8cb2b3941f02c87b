#pragma once
// Reading one file of a torrent at any position while the torrent downloads. A read of a byte not
// yet had parks until the piece holding it is verified; the stream's position tells the
// schedulers which pieces to fetch first. Opening a stream at a new position can pre-empt in-flight
// pieces that no stream wants, so the peers turn to the new position at once.
//
// Events go to "libpeerweave::torrent_state::streaming", pre-emption to "...::live".

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/detail/stream_registry.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

class LiveTorrentState;
struct CreateStreamOptions;

class FileStream {
 public:
  // Removes the stream's record ("dropping stream").
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Reads up to out.size() bytes at the position, waiting for missing pieces; 0 at end of file.
  // One read at a time per stream; `out` must outlive the await. There is no time limit: a piece
  // no peer has keeps the read waiting, so wrap it in rt::timeout when the caller needs one.
  // Abandoning the await cancels only the wait; the position moves only by what a read returned.
  // Errors: "no chunk tracker, torrent neither paused nor live" (initializing again, in error or
  // being deleted), the live state's bookkeeping gone, or the file could not be read.
  rt::Task<EvResult<std::size_t>> read(MutByteSpan out);
  // A read of up to `room` bytes that moves the position over them without copying them out, for
  // a caller that sends them straight from the file on disk: the same waits, errors and
  // bookkeeping as read.
  rt::Task<EvResult<std::size_t>> pass(std::size_t room);

  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] std::uint64_t stream_id() const { return stream_id_; }
  [[nodiscard]] std::size_t file_id() const { return file_id_; }
  [[nodiscard]] std::uint64_t file_length() const { return file_length_; }

 private:
  friend rt::Task<EvResult<std::unique_ptr<FileStream>>> session_create_stream(std::shared_ptr<ManagedTorrent> torrent,
                                                                              std::size_t file,
                                                                              CreateStreamOptions options);
  FileStream(std::shared_ptr<ManagedTorrent> torrent, std::shared_ptr<const TorrentMetadata> metadata,
             std::shared_ptr<TorrentStreams> streams, std::uint64_t stream_id, std::size_t file_id,
             std::uint64_t position, std::uint64_t file_length, std::uint64_t file_offset);

  struct Pending {};
  struct Eof {};
  struct Had {
    std::size_t len;  // bytes to read now
  };
  using Poll = std::variant<Pending, Eof, Had, ErrorValue>;
  // One step of a read of up to `room` bytes: end of file, an error, pending (the reader's waker is
  // parked on the stream) or how much can be read now.
  Poll poll_read(std::size_t room);
  // Waits until up to `room` bytes can be read at the position: how many, 0 at the end of the file.
  rt::Task<EvResult<std::size_t>> readable(std::size_t room);
  // Reads the bytes poll_read allowed at the position and moves the position. Blocking.
  EvResult<std::size_t> read_had(MutByteSpan out, std::size_t len);
  // Moves the position and the stream's record over `len` bytes just read or passed.
  void advance(std::size_t len);

  std::optional<std::uint32_t> waiting_for_;
  std::shared_ptr<ManagedTorrent> torrent_;
  std::shared_ptr<const TorrentMetadata> metadata_;
  std::shared_ptr<TorrentStreams> streams_;
  std::uint64_t stream_id_;
  std::size_t file_id_;
  std::uint64_t position_;
  std::uint64_t file_length_;
  std::uint64_t file_offset_;
  StreamWaker waker_ = std::make_shared<rt::Notify>();
};

// True when every piece of the file is had in the paused or live state; false otherwise and on any
// error. Changes nothing.
bool stream_file_is_complete(const ManagedTorrent& t, std::size_t file);
// True unless every piece of the file is had (errors count as true); when true, the live torrent
// retries its not-needed peers.
bool stream_file_needs_download(const ManagedTorrent& t, std::size_t file);
// Releases in-flight pieces that no stream window wants (unless half their chunks arrived or they
// are being written), and drops the peers' requests for them.
void preempt_for_seek(LiveTorrentState& live);

struct CreateStreamOptions {
  std::uint64_t start = 0;                 // position in the file
  std::optional<std::uint64_t> read_ahead; // bytes; kReadAheadToEnd = to the end of the file
  bool low_priority = false;
  bool preempt = false;                    // a seek: pre-empt pieces away from every stream
};
// Opens a stream on a file of the torrent once it is initialised. Errors: the initialisation's,
// "torrent metadata is not resolved", "with_storage_and_file: invalid state: {}", "invalid file".
// Any task on the session's executor. To read a range, open the stream at its start (`start`,
// with `preempt` when it is a seek) and read until its end. Had bytes read while the torrent is
// paused; a byte not yet had waits until the torrent is live again and fetches it. The stream
// keeps the torrent's record alive and its position steers the download while it exists;
// destroying it (never during a read) removes its record.
rt::Task<EvResult<std::unique_ptr<FileStream>>> session_create_stream(std::shared_ptr<ManagedTorrent> torrent,
                                                                     std::size_t file, CreateStreamOptions options);

}  // namespace libpeerweave
