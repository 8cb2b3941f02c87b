/*
 * Plays one file on disk as a torrent whose readable part grows with release(). open() notes the
 * attempt and hands out a Reader, which holds its owner by shared_ptr; each read asks
 * readable_from() how far it may go and, while nothing is there, sleeps on changed_ until a
 * release or a stop. Tests and readers share the state under m_, and cv_ wakes tests that wait for
 * a number of streams. The object has to be owned by a shared_ptr before open() is called, because
 * open() uses shared_from_this().
 */
#include "support/stream/fake_torrent_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace stream_test {

class FakeTorrentFiles::Reader final : public engine::TorrentFileReader {
 public:
  Reader(std::shared_ptr<FakeTorrentFiles> owner, uint64_t pos) : owner_(std::move(owner)), pos_(pos) {
    fd_ = ::open(owner_->path_.c_str(), O_RDONLY | O_CLOEXEC);
    const auto whole = owner_->readable_from(0);
    // Settled once, at opening: a stream opened before the last release keeps answering -1 from
    // complete_file(). With a length of 100, one range [0, 100) counts as complete, while [0, 50)
    // plus [60, 100) gives only 50 here. An empty file never counts.
    complete_ = owner_->length_ > 0 && whole && *whole >= owner_->length_;
  }
  ~Reader() override {
    if (fd_ >= 0) ::close(fd_);
    {
      std::lock_guard lock(owner_->m_);
      // Pairs with the increment in open(), which runs before the Reader is built.
      --owner_->open_now_;
    }
    owner_->cv_.notify_all();
  }
  [[nodiscard]] uint64_t length() const override { return owner_->length_; }

  rt::Task<rt::Result<std::size_t>> read(std::span<char> out) override { return step(out.data(), out.size()); }
  rt::Task<rt::Result<std::size_t>> pass(std::size_t n) override { return step(nullptr, n); }

  // Released whole before the stream opened, as a complete torrent file.
  [[nodiscard]] int complete_file() const override { return complete_ ? fd_ : -1; }

 private:
  // A read into `out`, or with none a pass over the bytes.
  rt::Task<rt::Result<std::size_t>> step(char* out, std::size_t room) {
    while (true) {
      // Armed before the ranges are looked at: the other way round, a release landing between the
      // look and the arming would go unnoticed and the read could sleep on.
      auto armed = owner_->changed_.arm();
      const auto readable = owner_->readable_from(pos_);
      // Tested before the end of the file, so after a stop even a read at the end fails instead of
      // returning 0.
      if (!readable) co_return rt::Error("torrent stopped");
      if (pos_ >= owner_->length_ || room == 0) co_return std::size_t{0};
      if (*readable > 0) {
        // May be less than asked for: with bytes released up to 100, a position of 90 and room for
        // 64, this step moves 10.
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(*readable, room));
        if (out != nullptr) {
          const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(pos_));
          if (got != static_cast<ssize_t>(n)) co_return rt::Error("read failed");
        }
        pos_ += n;
        owner_->bytes_read_ += n;
        co_return n;
      }
      co_await armed.wait();
    }
  }

  std::shared_ptr<FakeTorrentFiles> owner_;
  uint64_t pos_;
  int fd_ = -1;
  bool complete_ = false;
};

FakeTorrentFiles::FakeTorrentFiles(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  length_ = std::filesystem::file_size(path_, ec);
}

void FakeTorrentFiles::release(uint64_t begin, uint64_t end) {
  end = std::min(end, length_);
  if (begin >= end) return;
  {
    std::lock_guard lock(m_);
    // Merge with every range that touches [begin, end).
    auto it = released_.upper_bound(begin);
    // Steps back to a range that starts at or before begin and reaches it. With [0, 10) and [20,
    // 30) released, release(10, 20) starts from the first, swallows both and stores [0, 30).
    if (it != released_.begin() && std::prev(it)->second >= begin) --it;
    while (it != released_.end() && it->first <= end) {
      begin = std::min(begin, it->first);
      end = std::max(end, it->second);
      it = released_.erase(it);
    }
    released_.emplace(begin, end);
  }
  // Sent after m_ is let go, since woken readers take it again in readable_from().
  changed_.notify_waiters();
}

void FakeTorrentFiles::release_all() { release(0, length_); }

void FakeTorrentFiles::stop() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  changed_.notify_waiters();
}

void FakeTorrentFiles::hide_length(bool hidden) {
  std::lock_guard lock(m_);
  hide_length_ = hidden;
}

void FakeTorrentFiles::fail_opens(bool fail) {
  std::lock_guard lock(m_);
  fail_opens_ = fail;
}

std::vector<FakeTorrentFiles::Open> FakeTorrentFiles::opens() const {
  std::lock_guard lock(m_);
  return opens_;
}

std::size_t FakeTorrentFiles::open_streams() const {
  std::lock_guard lock(m_);
  return open_now_;
}

bool FakeTorrentFiles::wait_for_opens(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return opens_.size() >= n; });
}

bool FakeTorrentFiles::wait_for_open_streams_at_most(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return open_now_ <= n; });
}

std::optional<uint64_t> FakeTorrentFiles::file_length(uint64_t file) const {
  std::lock_guard lock(m_);
  if (file != 0 || hide_length_) return std::nullopt;
  return length_;
}

rt::Task<rt::Result<std::unique_ptr<engine::TorrentFileReader>>> FakeTorrentFiles::open(uint64_t file,
                                                                                        engine::StreamOpen options) {
  {
    std::lock_guard lock(m_);
    // Noted before any refusal, so failed opens also count in opens() and wait_for_opens().
    opens_.push_back({file, options});
    if (file != 0 || fail_opens_) {
      cv_.notify_all();
      co_return rt::Error("invalid file");
    }
    ++open_now_;
  }
  cv_.notify_all();
  // A start past the end is clamped to the length, and such a stream reads 0 bytes.
  co_return std::unique_ptr<engine::TorrentFileReader>(
      std::make_unique<Reader>(shared_from_this(), std::min(options.start, length_)));
}

std::optional<uint64_t> FakeTorrentFiles::readable_from(uint64_t pos) const {
  std::lock_guard lock(m_);
  if (stopped_) return std::nullopt;
  // Finds the last range starting at or before pos. With [0, 10) released, pos 4 gives 6 and pos
  // 10 gives 0; merging in release() means one range is enough to look at.
  auto it = released_.upper_bound(pos);
  if (it == released_.begin()) return 0;
  --it;
  return it->second > pos ? it->second - pos : 0;
}

}  // namespace stream_test
