#pragma once
// The bitfield of a torrent's verified pieces, held in memory only or mirrored to a ".bitv" file
// (`DiskBackedBitV`): the raw bytes, bit i = piece i, most significant bit first, no header.
//
// A disk-backed bitfield writes through a background flusher task that coalesces queued snapshots
// into one write and syncs the file after each write. Before it writes a snapshot it runs the
// holder's data sync (set_data_sync), so that a bitfield on disk never claims piece data that a
// power loss could still take away; when that sync fails the snapshot is not written.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "libpeerweave-core/bitvec.hpp"
#include "libpeerweave/detail/blocking_spawner.hpp"
#include "libpeerweave/detail/data_sync.hpp"
#include "libpeerweave/ev_result.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace libpeerweave {

class HaveBitfield {
 public:
  virtual ~HaveBitfield() = default;
  [[nodiscard]] virtual BitSpan bits() const = 0;
  [[nodiscard]] virtual MutBitSpan bits_mut() = 0;
  [[nodiscard]] virtual ByteSpan bytes() const = 0;
  // Persists the current bits. `in_background`: the caller does not need them on disk when this
  // returns (both values are treated alike here).
  virtual EvStatus flush(bool in_background) = 0;
  // The sync to run before a snapshot reaches the disk; in-memory bitfields ignore it.
  virtual void set_data_sync(DataSyncHandle) {}
};

class InMemoryHaveBitfield final : public HaveBitfield {
 public:
  explicit InMemoryHaveBitfield(BitVec bits) : bits_(std::move(bits)) {}
  [[nodiscard]] BitSpan bits() const override { return bits_.view(); }
  [[nodiscard]] MutBitSpan bits_mut() override { return bits_.mut_view(); }
  [[nodiscard]] ByteSpan bytes() const override { return bits_.bytes(); }
  EvStatus flush(bool) override { return {}; }

 private:
  BitVec bits_;
};

// What a flusher has done, for whoever wants to watch it (tests, shutdown): outlives the bitfield.
struct FlusherStatus {
  std::atomic<std::uint64_t> writes{0};  // snapshots written and synced
  std::atomic<bool> ended{false};
  rt::Notify changed;  // notify_waiters after every write and at the end
};

class DiskBackedBitV final : public HaveBitfield {
 public:
  struct Snapshot {
    std::vector<std::uint8_t> bytes;
    DataSyncHandle sync;
  };

  // Reads the file at `path` (its length defines the bit count), opens it for writing and starts
  // the flusher on the calling task's executor. Errors: "error reading {path}", "error opening
  // {path}".
  static rt::Task<EvResult<std::unique_ptr<DiskBackedBitV>>> open(std::filesystem::path path, BlockingSpawner spawner);

  // Queues a last snapshot; the flusher writes it and ends.
  ~DiskBackedBitV() override;

  [[nodiscard]] BitSpan bits() const override { return bits_.view(); }
  [[nodiscard]] MutBitSpan bits_mut() override { return bits_.mut_view(); }
  [[nodiscard]] ByteSpan bytes() const override { return bits_.bytes(); }
  // Queues a snapshot; "flusher task is dead" once the flusher has ended.
  EvStatus flush(bool in_background) override;
  void set_data_sync(DataSyncHandle sync) override;

  [[nodiscard]] std::shared_ptr<FlusherStatus> flusher_status() const { return status_; }

 private:
  DiskBackedBitV(BitVec bits, rt::mpsc::UnboundedSender<Snapshot> tx, std::shared_ptr<FlusherStatus> status)
      : bits_(std::move(bits)), tx_(std::move(tx)), status_(std::move(status)) {}
  bool queue();

  BitVec bits_;
  rt::mpsc::UnboundedSender<Snapshot> tx_;
  std::shared_ptr<FlusherStatus> status_;
  std::mutex sync_m_;
  DataSyncHandle sync_;  // guarded by sync_m_
};

// Waits until the flusher behind `status` has ended.
rt::Task<void> wait_flusher_ended(std::shared_ptr<FlusherStatus> status);

}  // namespace libpeerweave
