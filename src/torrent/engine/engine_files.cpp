#include "torrent/engine/engine_files.hpp"

#include "libpeerweave/file_stream.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/torrent_metadata.hpp"

namespace velmora_anime::torrent::engine {

namespace lpw = libpeerweave;

namespace {

class EngineReader final : public TorrentFileReader {
 public:
  explicit EngineReader(std::unique_ptr<lpw::FileStream> stream) : stream_(std::move(stream)) {}

  [[nodiscard]] uint64_t length() const override { return stream_->file_length(); }

  rt::Task<rt::Result<std::size_t>> read(std::span<char> out) override {
    auto got = co_await stream_->read(lpw::MutByteSpan(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    if (!got) co_return rt::Error(got.error().one_line());
    co_return *got;
  }

 private:
  std::unique_ptr<lpw::FileStream> stream_;
};

class EngineFiles final : public TorrentFiles {
 public:
  explicit EngineFiles(std::shared_ptr<lpw::ManagedTorrent> torrent) : torrent_(std::move(torrent)) {}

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
    co_return std::unique_ptr<TorrentFileReader>(std::make_unique<EngineReader>(std::move(*stream)));
  }

 private:
  std::shared_ptr<lpw::ManagedTorrent> torrent_;
};

}  // namespace

std::shared_ptr<TorrentFiles> engine_torrent_files(std::shared_ptr<lpw::ManagedTorrent> torrent) {
  return std::make_shared<EngineFiles>(std::move(torrent));
}

}  // namespace velmora_anime::torrent::engine
