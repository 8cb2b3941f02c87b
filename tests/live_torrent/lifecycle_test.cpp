// The live state's life: start from a paused state, pause back with in-flight work requeued, the
// fatal-error path, the file priority order.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "libpeerweave-core/digest.hpp"
#include "libpeerweave/file_stream.hpp"
#include "live_fixture.hpp"
#include "managed_torrent_access.hpp"
#include "storage_writes.hpp"

namespace libpeerweave::test {
namespace {

TEST(LiveLifecycle, PauseRequeuesInflightAndVerifyingPieces) {
  World w;
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  rt::CancellationToken token;
  auto streams = std::make_shared<TorrentStreams>();
  auto p = w.paused();
  p.streams = streams;
  auto live = start_live_torrent(std::move(p), w.view(), std::move(fatal_tx), token).value();
  w.runtime->run_until_idle();
  auto started = live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState& l) {
    EXPECT_EQ(l.file_priority_order.size(), 1u);
    reserve_piece_for_peer(b, 0, peer(1), t0);
    reserve_piece_for_peer(b, 1, peer(1), t0);
    b.chunk_tracker.take_needed_piece(PieceIndex(2));
    b.verifying_pieces.insert(2);
    EXPECT_EQ(b.chunk_tracker.mark_chunk_written(0, 0, 16384), ChunkMarkingResult::NotCompleted);
  });
  ASSERT_TRUE(started);
  auto paused = live->pause();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(token.is_cancelled());
  for (std::uint32_t q : {0u, 1u, 2u}) EXPECT_TRUE(paused->chunk_tracker.needed_pieces().get(q)) << q;
  EXPECT_FALSE(piece_has_written_chunks(paused->chunk_tracker, PieceIndex(0)));
  EXPECT_EQ(paused->streams, streams);  // open streams survive the pause
  auto again = live->pause();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().plain(), "bug: pausing already paused torrent");
  EXPECT_FALSE(live->chunk_tracker_progress_snapshot());
  w.runtime->run_until_idle();
}

// The pause takes the state at once; the writes still in flight hold only the drain, which waits
// on the run time's clock and gives up at the limit. Nothing blocks the (one) thread meanwhile.
TEST(LiveLifecycle, PauseLeavesWritesInFlightToAnAsyncDrain) {
  World w;
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(w.paused(), w.view(), std::move(fatal_tx), rt::CancellationToken()).value();
  w.runtime->run_until_idle();
  live->chunk_write_started();  // an assembled piece on its way to the files
  ASSERT_TRUE(live->pause());
  std::optional<bool> drained;
  auto drain = [](LiveHandle l, std::optional<bool>& out) -> rt::Task<void> { out = co_await l->drain_writes(kPauseDrainLimit); };
  w.runtime->spawn_detached(drain(live, drained));
  w.runtime->run_until_idle();
  EXPECT_FALSE(drained) << "a write in flight holds the drain";
  w.runtime->advance(kPauseDrainLimit - 1ms);
  EXPECT_FALSE(drained);
  live->chunk_write_ended();
  w.runtime->run_until_idle();
  EXPECT_EQ(drained, true);

  live->chunk_write_started();  // this one never ends
  drained.reset();
  w.runtime->spawn_detached(drain(live, drained));
  w.runtime->advance(kPauseDrainLimit - 1ms);
  EXPECT_FALSE(drained);
  w.runtime->advance(1ms);
  EXPECT_EQ(drained, false) << "the limit expired";
}

// Holds every write until released; tells when one has started.
class HeldWrites final : public MemStorage {
 public:
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;  // guarded by m
    bool open = false;     // guarded by m
    [[nodiscard]] bool wait_entered() {
      std::unique_lock l(m);
      return cv.wait_for(l, 30s, [&] { return entered; });
    }
    void release() {
      std::lock_guard l(m);
      open = true;
      cv.notify_all();
    }
  };
  EvStatus write_all_at(std::size_t, std::uint64_t, ByteSpan) override {
    std::unique_lock l(hold->m);
    hold->entered = true;
    hold->cv.notify_all();
    hold->cv.wait(l, [&] { return hold->open; });
    return {};
  }
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
};

// The managed torrent's pause stops the tasks, then waits for the piece writes in flight with no
// lock held and no thread blocked, and only then takes the bookkeeping: a piece whose write ends
// meanwhile is kept; one handed over after the tasks stopped is needed again.
TEST(LiveLifecycle, APauseWaitsForItsWritesAndKeepsWhatTheyFinish) {
  constexpr std::uint32_t kPiece = 65536;
  World w(3 * kPiece, kPiece);
  const std::vector<std::uint8_t> data(kPiece, 7);
  auto paused = w.paused([&](TorrentShared&, TorrentMetadata& m) {
    const auto h = sha1(ByteSpan(data));
    for (int i = 0; i < 3; ++i) m.info.pieces.append(reinterpret_cast<const char*>(h.bytes.data()), 20);
  });
  auto storage = std::make_unique<HeldWrites>();
  auto hold = storage->hold;
  paused.storage = std::move(storage);
  auto t = std::make_shared<ManagedTorrent>(paused.shared, paused.metadata, std::nullopt, nullptr, false);
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(std::move(paused), w.view(), std::move(fatal_tx), rt::CancellationToken()).value();
  {
    std::unique_lock l(torrent_lock(*t));
    torrent_locked(*t).state = StateLive{live};
  }
  auto counters = std::make_shared<PeerCounters>();
  // Piece p assembled and handed to its check and write, as the receipt of its last block does.
  const auto assembled = [&](std::uint32_t p) {
    EXPECT_TRUE(live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
      b.chunk_tracker.take_needed_piece(PieceIndex(p));
      b.verifying_pieces.insert(p);
    }));
    schedule_chunk_write(live, AssembledPiece{PieceIndex(p), data, {}}, 1ms, peer(1), counters);
    w.runtime->run_until_idle();
  };
  assembled(0);
  ASSERT_TRUE(hold->wait_entered());
  auto pausing = w.runtime->spawn(pause_torrent(t));
  w.runtime->run_until_idle();
  EXPECT_TRUE(live->token.is_cancelled()) << "the tasks stop first";
  {
    std::unique_lock l(torrent_lock(*t), std::try_to_lock);
    ASSERT_TRUE(l.owns_lock()) << "the pause waits holding the torrent's lock";
    EXPECT_TRUE(std::holds_alternative<StateLive>(torrent_locked(*t).state)) << "the pause ended before the write";
  }
  assembled(1);
  hold->release();
  auto ended = w.runtime->block_on(pausing.join());
  ASSERT_TRUE(ended.ok()) << ended.error().one_line();
  EXPECT_TRUE(managed_torrent_is_paused(*t));
  std::unique_lock l(torrent_lock(*t));
  const auto* now = std::get_if<PausedTorrentState>(&torrent_locked(*t).state);
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->chunk_tracker.has_piece(PieceIndex(0))) << "written while the pause waited: kept";
  EXPECT_TRUE(now->chunk_tracker.needed_pieces().get(1)) << "never written: needed again";
  EXPECT_TRUE(now->chunk_tracker.needed_pieces().get(2));
}

// Spare piece buffers belong to the torrent: kept while it downloads, freed once nothing is left to
// assemble and when it pauses.
TEST(LiveLifecycle, SparePieceBuffersGoWhenTheDownloadIsDoneAndAtPause) {
  World w(2 * 65536);
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(w.paused(), w.view(), std::move(fatal_tx), rt::CancellationToken()).value();
  auto& pool = live->piece_buffer.pool();
  const auto spare = [&] { pool.release(pool.acquire(65536)); };
  PeerCounters counters;
  const auto complete = [&](std::uint32_t p) {
    ASSERT_TRUE(live->with_bookkeeping([&](DownloadBookkeeping& b, LiveLockedState&) {
      b.chunk_tracker.take_needed_piece(PieceIndex(p));
      b.verifying_pieces.insert(p);
    }));
    ASSERT_TRUE(on_piece_completed(*live, peer(1), counters, p, 1ms));
  };
  spare();
  complete(0);
  EXPECT_EQ(pool.pooled_bytes(), 65536u) << "a piece is still needed";
  complete(1);
  EXPECT_EQ(pool.pooled_bytes(), 0u) << "the download is done";
  spare();
  EXPECT_EQ(pool.pooled_bytes(), 65536u);
  ASSERT_TRUE(live->pause());
  EXPECT_EQ(pool.pooled_bytes(), 0u) << "paused";
  w.runtime->run_until_idle();
}

TEST(LiveLifecycle, OnlyTheFirstFatalErrorIsReported) {
  World w;
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(w.paused(), w.view(), std::move(fatal_tx), rt::CancellationToken()).value();
  EXPECT_EQ(live->on_fatal_error(ErrorValue::msg("disk full")).plain(), "fatal error: disk full");
  EXPECT_EQ(live->on_fatal_error(ErrorValue::msg("again")).plain(), "fatal_errors_tx already taken");
  auto got = fatal_rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->plain(), "disk full");
  EXPECT_TRUE(live->pause().ok());
  w.runtime->run_until_idle();
}

// Whether a file is complete is asked without side effects; only the question a stream's opening
// asks ("does it still need downloading?") gives the peers set aside as not needed another chance.
TEST(LiveLifecycle, OnlyAFileThatNeedsDownloadingRetriesNotNeededPeers) {
  World w(2 * 65536);
  w.t.files = files_of(w.t.lengths, {65536, 65536});
  auto paused = w.paused();
  auto t = std::make_shared<ManagedTorrent>(paused.shared, paused.metadata, std::nullopt, nullptr, false);
  auto [fatal_tx, fatal_rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(std::move(paused), w.view(), std::move(fatal_tx), rt::CancellationToken()).value();
  {
    std::unique_lock l(torrent_lock(*t));
    torrent_locked(*t).state = StateLive{live};
  }
  ASSERT_TRUE(live->with_bookkeeping([](DownloadBookkeeping& b, LiveLockedState&) { b.chunk_tracker.mark_piece_have(PieceIndex(0)); }));
  const auto set_aside = [&] {
    ASSERT_TRUE(live->peers.add_peer_if_not_seen(peer(1)).ok());
    live->peers.with_entry(peer(1), [&](PeerEntry& e) {
      e.outgoing_addr = e.addr;
      return live->peers.transition(e, PeerNotNeeded{}).index();
    });
  };
  const auto not_needed = [&] {
    return live->peers.with_entry(peer(1), [](PeerEntry& e) { return std::holds_alternative<PeerNotNeeded>(e.state); });
  };
  set_aside();
  EXPECT_TRUE(stream_file_is_complete(*t, 0));
  EXPECT_FALSE(stream_file_is_complete(*t, 1));
  EXPECT_FALSE(stream_file_is_complete(*t, 2)) << "no such file";
  EXPECT_FALSE(stream_file_needs_download(*t, 0));
  EXPECT_EQ(not_needed(), true) << "nothing retried for a complete file, nor by asking";
  EXPECT_TRUE(stream_file_needs_download(*t, 1));
  EXPECT_EQ(not_needed(), false) << "queued again";
  // Nothing here can dial it.
  live->peers.drop_peer(peer(1));
  ASSERT_TRUE(live->pause());
  w.runtime->run_until_idle();
}

TEST(LiveLifecycle, StartNeedsTheSession) {
  World w;
  auto p = w.paused();
  auto view = w.view();
  w.session.reset();
  auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(std::move(p), std::move(view), std::move(tx), rt::CancellationToken());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().plain(), "session is dead, cannot start torrent");
}

TEST(LiveLifecycle, AveragePieceTimeKeepsTheFractionOfAMillisecond) {
  World w;
  auto [tx, rx] = rt::oneshot::channel<ErrorValue>();
  auto live = start_live_torrent(w.paused(), w.view(), std::move(tx), rt::CancellationToken()).value();
  EXPECT_FALSE(live->stats().average_piece_download_time);
  live->counters.total_piece_download_ms.store(1000);
  live->counters.downloaded_and_checked_pieces.store(3);
  EXPECT_EQ(live->stats().average_piece_download_time, rt::Duration(std::chrono::nanoseconds(333'333'333)));
  (void)live->pause();
  w.runtime->run_until_idle();
}

TEST(LiveLifecycle, FilePriorityOrderComparesPathComponents) {
  std::vector<FileDetails> files(3);
  files[0].relative_path = "b/1";
  files[1].relative_path = "a/2";
  files[2].relative_path = "a/10";
  EXPECT_EQ(file_priority_order(files), (std::vector<std::size_t>{2, 1, 0}));
  files[0].relative_path = "a.b/c";
  files[1].relative_path = "a/c";
  files[2].relative_path = "a";
  EXPECT_EQ(file_priority_order(files), (std::vector<std::size_t>{2, 1, 0}));
}

}  // namespace
}  // namespace libpeerweave::test
