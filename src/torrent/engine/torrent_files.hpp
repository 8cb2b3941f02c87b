#pragma once
// How the stream service reads the files of a torrent: the few calls it makes of the engine's file
// streams, behind one interface. The engine's torrent handle implements it; tests use a file on
// disk whose readable part they control.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::torrent::engine {

// A read-ahead window reaching the end of the file.
inline constexpr uint64_t kReadAheadToEnd = std::numeric_limits<uint64_t>::max();

struct StreamOpen {
  uint64_t start = 0;                  // position in the file
  std::optional<uint64_t> read_ahead;  // bytes to fetch ahead; none: the engine's own tiers
  bool seek = false;                   // a jump: pieces far from every reader may be dropped
  bool capped_read_ahead = false;      // keep the engine's default read-ahead bounded
};

// One open stream of one file. Releasing it (the destructor) ends its read-ahead.
class TorrentFileReader {
 public:
  virtual ~TorrentFileReader() = default;
  [[nodiscard]] virtual uint64_t length() const = 0;
  // Reads up to out.size() bytes at the stream's position, waiting without a limit until the
  // pieces holding them are downloaded and verified; 0 at the end of the file. Fails when the
  // torrent stops. Cancellation loses no bytes: the position moves only with what was returned.
  virtual rt::Task<rt::Result<std::size_t>> read(std::span<char> out) = 0;

  // A read of up to `n` bytes that moves the position over them without copying them out; for a
  // complete file, whose bytes then go to the player from complete_file().
  virtual rt::Task<rt::Result<std::size_t>> pass(std::size_t n) = 0;

  // A descriptor open for reading on the file itself, when every byte of it was downloaded and
  // verified before the stream opened; -1 otherwise. Owned by the reader.
  [[nodiscard]] virtual int complete_file() const { return -1; }
};

// The files of one torrent. Shared by the stream's status and every request that reads it.
class TorrentFiles {
 public:
  virtual ~TorrentFiles() = default;
  // The file's length from the torrent's metadata; none while it is not known or for a bad index.
  [[nodiscard]] virtual std::optional<uint64_t> file_length(uint64_t file) const = 0;
  // Opens a stream of `file` at options.start (clamped to the file's length).
  virtual rt::Task<rt::Result<std::unique_ptr<TorrentFileReader>>> open(uint64_t file, StreamOpen options) = 0;
};

}  // namespace velmora_anime::torrent::engine
