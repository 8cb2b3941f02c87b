#pragma once
// Pieces of the lifecycle tests: a storage whose reads or length changes can be held at a gate, a
// live layer whose fatal-error channel the test can fire, and a wait for a torrent's state.

#include <condition_variable>
#include <future>

#include "engine_test_support.hpp"
#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "rt/notify.hpp"
#include "session_view.hpp"
#include "managed_torrent_access.hpp"

namespace engine_test {

// Holds the first caller until released; tells the test when one arrived.
class Gate {
 public:
  void enter() {
    std::unique_lock l(m_);
    if (!entered_) {
      entered_ = true;
      arrived_.set_value();
    }
    cv_.wait(l, [&] { return open_; });
  }
  // True once a caller has arrived; false when none did within `limit`. Once per gate.
  [[nodiscard]] bool wait_entered(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return arrived_.get_future().wait_for(limit) == std::future_status::ready;
  }
  // Whether a caller has arrived, without waiting.
  [[nodiscard]] bool has_entered() {
    std::lock_guard l(m_);
    return entered_;
  }
  void release() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  std::promise<void> arrived_;
};

class GatedStorage final : public TorrentStorage {
 public:
  GatedStorage(std::unique_ptr<TorrentStorage> inner, std::shared_ptr<Gate> reads, std::shared_ptr<Gate> lengths)
      : inner_(std::move(inner)), reads_(std::move(reads)), lengths_(std::move(lengths)) {}
  EvStatus init(const StorageParams& p, const TorrentMetadata& m) override { return inner_->init(p, m); }
  EvStatus read_exact_at(std::size_t f, std::uint64_t o, MutByteSpan b) override {
    if (reads_) reads_->enter();
    return inner_->read_exact_at(f, o, b);
  }
  EvStatus write_all_at(std::size_t f, std::uint64_t o, ByteSpan d) override { return inner_->write_all_at(f, o, d); }
  EvResult<std::size_t> write_two_parts_at(std::size_t f, std::uint64_t o, ByteSpan a, ByteSpan b) override {
    return inner_->write_two_parts_at(f, o, a, b);
  }
  EvStatus remove_file(std::size_t f, const std::string& r) override { return inner_->remove_file(f, r); }
  EvStatus remove_directory_if_empty(const std::string& r) override { return inner_->remove_directory_if_empty(r); }
  EvStatus ensure_file_length(std::size_t f, std::uint64_t n) override {
    if (lengths_) lengths_->enter();
    return inner_->ensure_file_length(f, n);
  }
  EvResult<std::unique_ptr<TorrentStorage>> take() override {
    auto t = inner_->take();
    if (!t) return t;
    return std::unique_ptr<TorrentStorage>(std::make_unique<GatedStorage>(std::move(t).value(), reads_, lengths_));
  }
  EvStatus on_piece_completed(PieceIndex p) override { return inner_->on_piece_completed(p); }
  DataSyncHandle data_sync() override { return inner_->data_sync(); }

 private:
  std::unique_ptr<TorrentStorage> inner_;
  std::shared_ptr<Gate> reads_, lengths_;
};

// Files on disk behind the gates; `type` lets it pass as the plain filesystem storage.
class GatedFactory final : public StorageFactory {
 public:
  GatedFactory(std::shared_ptr<Gate> reads, std::shared_ptr<Gate> lengths, std::string type = "GatedFactory")
      : reads_(std::move(reads)), lengths_(std::move(lengths)), type_(std::move(type)) {}
  std::string_view type_id() const override { return type_; }
  EvResult<std::unique_ptr<TorrentStorage>> create(const StorageParams& p) override {
    auto s = FilesystemStorageFactory().create(p);
    if (!s) return s;
    return std::unique_ptr<TorrentStorage>(std::make_unique<GatedStorage>(std::move(s).value(), reads_, lengths_));
  }
  std::unique_ptr<StorageFactory> clone_box() const override { return std::make_unique<GatedFactory>(reads_, lengths_, type_); }

 private:
  std::shared_ptr<Gate> reads_, lengths_;
  std::string type_;
};

// The standby live state, with the fatal-error channel of the latest start kept for the test.
class FatalLiveFactory final : public LiveTorrentFactory {
 public:
  EvResult<std::shared_ptr<LiveTorrent>> start(PausedTorrentState paused, SessionView session, FatalErrorSender fatal,
                                               rt::CancellationToken token) override {
    {
      std::lock_guard l(m_);
      fatal_ = std::move(fatal);
    }
    return inner_->start(std::move(paused), std::move(session), FatalErrorSender{}, std::move(token));
  }
  bool fire(std::string message) {
    std::lock_guard l(m_);
    return fatal_.send(ErrorValue::msg(std::move(message)));
  }

 private:
  std::shared_ptr<LiveTorrentFactory> inner_ = standby_live_torrent_factory();
  std::mutex m_;
  FatalErrorSender fatal_;
};

// Waits until `pred(locked part)` holds, woken by the torrent's state changes.
template <class Pred>
rt::Task<void> wait_state(ManagedTorrentHandle t, Pred pred) {
  for (;;) {
    auto armed = torrent_state_changed(*t).arm();
    {
      std::shared_lock l(torrent_lock(*t));
      if (pred(torrent_locked(*t))) co_return;
    }
    co_await armed.wait();
  }
}

inline bool is_live(const ManagedTorrent::Locked& l) { return std::holds_alternative<StateLive>(l.state); }
inline bool is_paused_state(const ManagedTorrent::Locked& l) { return std::holds_alternative<PausedTorrentState>(l.state); }
inline bool is_error(const ManagedTorrent::Locked& l) { return std::holds_alternative<StateError>(l.state); }
inline bool is_initializing(const ManagedTorrent::Locked& l) { return std::holds_alternative<StateInitializing>(l.state); }
inline bool checked(const ManagedTorrent::Locked& l) { return !is_initializing(l); }
inline bool init_task_idle(const ManagedTorrent::Locked& l) {
  const auto* i = std::get_if<StateInitializing>(&l.state);
  return i != nullptr && !i->init->init_task_running.load();
}

}  // namespace engine_test
