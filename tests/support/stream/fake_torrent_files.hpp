#pragma once
// Stands in for a torrent's files in the stream server's tests: one file on disk whose readable
// part the test controls, the way pieces arrive from a swarm. A read of bytes not yet released
// waits until the test releases them (or stops the torrent); every open is recorded, and so is
// every byte a read hands out. A stream opened once the whole file is released offers the file's
// descriptor, as a complete torrent's does.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/notify.hpp"
#include "torrent/engine/torrent_files.hpp"

namespace stream_test {

namespace engine = velmora_anime::torrent::engine;

class FakeTorrentFiles final : public engine::TorrentFiles, public std::enable_shared_from_this<FakeTorrentFiles> {
 public:
  // File 0 is `path`; nothing is readable until released.
  explicit FakeTorrentFiles(std::filesystem::path path);

  // Makes [begin, end) readable (clamped to the file).
  void release(uint64_t begin, uint64_t end);
  void release_all();
  // Every read from now on fails, as when the torrent stops.
  void stop();
  // The metadata does not know the length (the server then opens a stream to learn it).
  void hide_length(bool hidden);
  // Opening a stream fails.
  void fail_opens(bool fail);

  struct Open {
    uint64_t file = 0;
    engine::StreamOpen options;
  };
  [[nodiscard]] std::vector<Open> opens() const;
  // Bytes that reads of every stream returned so far.
  [[nodiscard]] uint64_t bytes_read() const { return bytes_read_.load(); }
  // Streams open now.
  [[nodiscard]] std::size_t open_streams() const;
  // Blocks until `n` streams were opened in all; false when `limit` passes first.
  bool wait_for_opens(std::size_t n, std::chrono::milliseconds limit) const;
  // Blocks until at most `n` streams are open.
  bool wait_for_open_streams_at_most(std::size_t n, std::chrono::milliseconds limit) const;

  [[nodiscard]] std::optional<uint64_t> file_length(uint64_t file) const override;
  rt::Task<rt::Result<std::unique_ptr<engine::TorrentFileReader>>> open(uint64_t file,
                                                                        engine::StreamOpen options) override;

 private:
  class Reader;
  // How many bytes from `pos` are readable now (0: wait); none once stopped.
  std::optional<uint64_t> readable_from(uint64_t pos) const;

  std::filesystem::path path_;
  uint64_t length_ = 0;
  rt::Notify changed_;  // any release or stop
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  // Guarded by m_:
  std::map<uint64_t, uint64_t> released_;  // begin -> end, disjoint and merged
  bool stopped_ = false;
  bool hide_length_ = false;
  bool fail_opens_ = false;
  std::vector<Open> opens_;
  std::size_t open_now_ = 0;
  std::atomic<uint64_t> bytes_read_ = 0;
};

}  // namespace stream_test
