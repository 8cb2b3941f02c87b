#pragma once
// Where a torrent's verified-piece bitfield is kept between runs. The session picks one store at
// start; a torrent's initialization loads, replaces and clears its stored bitfield through it.
//
// `FolderBitfieldStore` keeps "<info hash in 40 lower-case hex digits>.bitv" files in one folder and
// never fails a torrent: every problem falls back to no stored bitfield or an in-memory one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>

#include "libpeerweave-core/ids.hpp"
#include "libpeerweave/detail/blocking_spawner.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/detail/have_bitfield.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

// A torrent as a store names it: its info hash, or a session-local id (which has no file).
using TorrentKey = std::variant<InfoHash, std::uint64_t>;

class BitfieldStore {
 public:
  virtual ~BitfieldStore() = default;
  // The stored bitfield, or null when there is none.
  virtual rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> load(TorrentKey key) = 0;
  virtual rt::Task<EvStatus> clear(TorrentKey key) = 0;
  // Keeps the result of a full check and returns the bitfield the torrent uses from then on.
  virtual rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> store_initial_check(TorrentKey key, BitVec bits) = 0;
};

class InMemoryBitfieldStore final : public BitfieldStore {
 public:
  rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> load(TorrentKey key) override;
  rt::Task<EvStatus> clear(TorrentKey key) override;
  rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> store_initial_check(TorrentKey key, BitVec bits) override;
};

class FolderBitfieldStore final : public BitfieldStore {
 public:
  FolderBitfieldStore(std::filesystem::path folder, BlockingSpawner spawner)
      : folder_(std::move(folder)), spawner_(std::move(spawner)) {}

  rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> load(TorrentKey key) override;
  rt::Task<EvStatus> clear(TorrentKey key) override;
  rt::Task<EvResult<std::unique_ptr<HaveBitfield>>> store_initial_check(TorrentKey key, BitVec bits) override;

  [[nodiscard]] std::filesystem::path path_of(const InfoHash& ih) const { return folder_ / (ih.to_hex() + ".bitv"); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  BlockingSpawner spawner_;
};

}  // namespace libpeerweave
