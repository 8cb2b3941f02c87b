// What happens to a stream's torrent when streams end, with a real engine session on the virtual
// clock: the minute of linger, its reclaim on reopen and its deletion after, a torrent shared by
// two streams while one of them still prepares, and preparations that end without their stream
// while another stream of the torrent goes on. The preparation is the test's unless a test runs the
// program's; the reuse of a present torrent is the program's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "engine_session/engine_test_support.hpp"
#include "stream_harness.hpp"

#include "libpeerweave/add_torrent.hpp"
#include "libpeerweave/managed_torrent.hpp"
#include "libpeerweave/session_ops.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_linger.hpp"
#include "torrent/engine/stream_prepare.hpp"

namespace stream_test {
namespace {

namespace fs = std::filesystem;
namespace lpw = libpeerweave;
using engine_test::TestFile;
using test_support::LogCapture;
using test_support::TempDir;

constexpr std::uint32_t kStreamLingerPiece = 16384;
constexpr const char* kFolder = "[Group] Show (01-02) [1080p]";

rt::Task<void> fill_slots(NewEntrySlots slots, std::optional<std::size_t> id,
                          std::shared_ptr<lpw::ManagedTorrent> torrent, std::optional<std::size_t> file) {
  {
    auto lock = co_await slots.torrent_id->mutex.lock();
    slots.torrent_id->value = id;
  }
  {
    auto lock = co_await slots.torrent->mutex.lock();
    slots.torrent->value = std::move(torrent);
  }
  auto lock = co_await slots.file_id->mutex.lock();
  slots.file_id->value = file;
}

rt::Task<std::vector<std::size_t>> lingering_ids(StreamServer handles) {
  auto lock = co_await handles.lingering->mutex.lock();
  std::vector<std::size_t> ids;
  for (const auto& [hash, l] : handles.lingering->value) ids.push_back(l.id);
  co_return ids;
}

// The hash in RFC 4648 base 32 (upper case), as some indexes write it.
std::string base32_upper(const lpw::InfoHash& hash) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t byte : hash.bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kDigits[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

// What a preparation is handed, with the stop signal given and the slots of `slots`.
struct PreparationInputs {
  rt::watch::Sender<bool> stop;
  rt::watch::Receiver<StreamStatus> status;
  PrepareInputs in;
};
PreparationInputs preparation_inputs(const TorrentSource& source, const std::string& key, std::optional<uint32_t> episode,
                                     std::optional<StreamTorrent> resolved, bool stopped, NewEntrySlots slots) {
  auto [stop_tx, stop_rx] = rt::watch::channel(stopped);
  auto [status_tx, status_rx] = rt::watch::channel<StreamStatus>(StreamPending{});
  auto [ready_tx, ready_rx] = rt::watch::channel(false);
  auto [seek_tx, seek_rx] = rt::watch::channel(false);
  (void)ready_rx;
  (void)seek_tx;
  return {std::move(stop_tx), std::move(status_rx),
          PrepareInputs{source, key, std::move(resolved), episode, stop_rx, slots.torrent_id, slots.torrent,
                        slots.file_id, std::make_shared<ErrorSlot>(), std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<bool>>(false), std::move(status_tx), std::move(ready_tx),
                        std::move(seek_rx)}};
}
NewEntrySlots fresh_slots() {
  return {std::make_shared<TorrentIdSlot>(), std::make_shared<TorrentSlot>(), std::make_shared<FileIdSlot>()};
}

// A complete two-episode batch in a quiet session, handed to the stream service; the default
// limits, so the linger is the program's minute.
struct StreamLinger : ::testing::Test {
  TempDir dir;
  StreamHarness h{engine_test::make_runtime(true), StreamLimits{}, engine_stream_side()};
  std::vector<TestFile> files = {
      {{"[Group] Show - 01 [1080p].mkv"}, test_support::random_bytes(3 * kStreamLingerPiece + 10, 1)},
      {{"[Group] Show - 02 [1080p].mkv"}, test_support::random_bytes(3 * kStreamLingerPiece + 20, 2)},
  };
  engine_test::BuiltTorrent built = engine_test::build_torrent(kFolder, files, kStreamLingerPiece);
  lpw::SessionHandle session;
  std::shared_ptr<lpw::ManagedTorrent> torrent;
  std::size_t id = 0;

  void SetUp() override {
    engine_test::write_files(dir.path / "out" / kFolder, files);
    session = engine_test::start_session(h.runtime(), dir.path / "out", engine_test::quiet_options(dir.path / "bitv"));
    ASSERT_TRUE(session);
    h.handles().session->set(session);
    lpw::AddTorrentOptions o;
    o.allow_overwrite = true;  // the files are there already
    auto added = h.runtime().block_on(lpw::session_add_torrent(session, lpw::torrent_bytes_input(built.bytes), o));
    ASSERT_TRUE(added.ok()) << added.error().one_line();
    auto* a = std::get_if<lpw::Added>(&*added);
    ASSERT_NE(a, nullptr);
    torrent = a->handle;
    id = a->id;
    auto init = h.runtime().block_on(rt::timeout(30s, lpw::managed_torrent_wait_until_initialized(torrent)));
    ASSERT_TRUE(init && init->ok()) << "the torrent's check did not end";
    ASSERT_FALSE(lpw::managed_torrent_is_paused(*torrent));
  }
  void TearDown() override {
    if (session) session->config.token.cancel();
  }

  [[nodiscard]] TorrentSource source() const {
    TorrentSource s;
    s.title = kFolder;
    s.info_hash = built.parsed.info_hash.to_hex();
    s.magnet = "magnet:?xt=urn:btih:" + *s.info_hash;
    return s;
  }
  // The stream's preparation puts the torrent to use (the file and torrent slots stay empty while
  // it still prepares).
  void prepared(const std::string& key, std::optional<std::size_t> file, bool done = true) {
    h.runtime().block_on(fill_slots(h.slots(key), id, done ? torrent : nullptr, file));
  }
  // A reopen of the stream of `first`: under the same key, so the test waits until the new
  // preparation, which start_stream spawns and leaves, has replaced the old one.
  LocalStream reopen(uint32_t episode) {
    LocalStream again = h.start(source(), episode);
    h.runtime().run_until_idle();
    return again;
  }
  bool in_session() { return lpw::session_get_torrent(*session, lpw::TorrentIdOrHash(lpw::TorrentId(id))) != nullptr; }
  std::vector<std::size_t> lingering() { return h.runtime().block_on(lingering_ids(h.handles())); }
  bool release(const std::string& key) { return h.runtime().block_on(release_stream(h.handles(), key)); }
};

TEST_F(StreamLinger, AStoppedStreamLingersAMinuteIsReclaimedOnReopenAndDeletedAfter) {
  LogCapture log(rt::log::Level::info);
  auto& clock = h.runtime().clock();

  const LocalStream first = h.start(source(), 1);
  prepared(first.key, 0);
  ASSERT_TRUE(release(first.key));
  const auto lingered_at = clock.now();
  EXPECT_EQ(log.count(fmt::format("Torrent id={} paused & lingering 60s for instant reopen", id)), 1u) << log.text();
  EXPECT_TRUE(lpw::managed_torrent_is_paused(*torrent));
  EXPECT_EQ(lingering(), std::vector<std::size_t>{id});

  // Just short of the minute it is still there, paused.
  h.runtime().advance(59s);
  ASSERT_TRUE(in_session());
  EXPECT_TRUE(lpw::managed_torrent_is_paused(*torrent));

  // Reopened: the same torrent, resumed and handed to the preparation at once.
  const LocalStream again = reopen(1);
  EXPECT_EQ(h.resolved_torrent(again.key), std::optional<std::size_t>(id));
  EXPECT_EQ(log.count(fmt::format("Reclaimed lingering torrent id={}", id)), 1u) << log.text();
  EXPECT_LT(clock.now() - lingered_at, std::chrono::seconds(60)) << "the reopen let the linger run out";
  EXPECT_FALSE(lpw::managed_torrent_is_paused(*torrent));
  EXPECT_TRUE(lingering().empty());

  // Released again at once: a fresh minute that the first linger's expiry does not cut short,
  // then the torrent goes and its files stay.
  ASSERT_TRUE(release(again.key));
  EXPECT_TRUE(lpw::managed_torrent_is_paused(*torrent));
  h.runtime().advance(5s);
  EXPECT_TRUE(in_session()) << "the first linger's expiry deleted the torrent lingering anew";
  h.runtime().advance(54s);
  EXPECT_TRUE(in_session());
  h.runtime().advance(1s);
  EXPECT_FALSE(in_session());
  EXPECT_TRUE(lpw::session_torrent_ids(*session).empty());
  EXPECT_TRUE(lingering().empty());
  for (const auto& f : files) EXPECT_TRUE(fs::exists(dir.path / "out" / kFolder / f.path[0])) << f.path[0];
}

// A stream whose torrent a pause-all had paused ends with the torrent deleted, files kept: only a
// live torrent lingers, and nothing is left for a later resume to wake.
TEST_F(StreamLinger, AStreamOfAPausedTorrentEndsWithItsTorrentDeleted) {
  LogCapture log(rt::log::Level::info);
  const LocalStream first = h.start(source(), 1);
  prepared(first.key, 0);
  ASSERT_TRUE(h.runtime().block_on(lpw::session_pause(session, torrent)).ok());
  ASSERT_TRUE(release(first.key));
  EXPECT_EQ(log.count("paused & lingering"), 0u) << log.text();
  EXPECT_TRUE(lingering().empty());
  EXPECT_FALSE(in_session());
  for (const auto& f : files) EXPECT_TRUE(fs::exists(dir.path / "out" / kFolder / f.path[0])) << f.path[0];
}

// The reclaim reads the torrent's known peers off the run time's threads: here the peers file is a
// pipe whose writer holds back, and the run time must go on running other tasks meanwhile.
TEST_F(StreamLinger, AReclaimReadsTheKnownPeersOffTheRunTimesThreads) {
  const LocalStream first = h.start(source(), 1);
  prepared(first.key, 0);
  ASSERT_TRUE(release(first.key));
  const fs::path peers = meta_dir() / (*source().info_hash + ".peers");
  fs::create_directories(meta_dir());
  fs::remove(peers);
  ASSERT_EQ(::mkfifo(peers.c_str(), 0600), 0);

  std::atomic<bool> ran{false};
  bool ran_while_reading = false;
  std::thread writer([&] {
    int fd = -1;
    for (int i = 0; i < 10000 && fd < 0; ++i) {
      fd = ::open(peers.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once the reclaim reads
      if (fd < 0) std::this_thread::sleep_for(1ms);
    }
    auto mark = [](std::atomic<bool>& flag) -> rt::Task<void> {
      flag = true;
      co_return;
    };
    h.runtime().spawn_detached(mark(ran));
    for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(10ms);
    ran_while_reading = ran.load();
    if (fd >= 0) {
      const std::string line = "127.0.0.1:6881\n";
      (void)::write(fd, line.data(), line.size());
      ::close(fd);
    }
  });
  const LocalStream again = reopen(1);
  writer.join();
  fs::remove(peers);
  EXPECT_EQ(h.resolved_torrent(again.key), std::optional<std::size_t>(id));
  EXPECT_TRUE(ran_while_reading) << "the run time stood still while the peers file was read";
}

TEST_F(StreamLinger, ReleasingOneOfTwoStreamsKeepsTheTorrentTheOtherStillPrepares) {
  LogCapture log(rt::log::Level::info);
  const LocalStream playing = h.start(source(), 1);
  const LocalStream preparing = h.start(source(), 2);
  prepared(playing.key, 0);
  // The other's addition found the torrent: only its id slot is filled so far.
  prepared(preparing.key, std::nullopt, false);

  ASSERT_TRUE(release(playing.key));
  EXPECT_FALSE(lpw::managed_torrent_is_paused(*torrent)) << log.text();
  EXPECT_TRUE(in_session());
  EXPECT_TRUE(lingering().empty());
  EXPECT_EQ(log.count("paused & lingering"), 0u) << log.text();

  // A third stream of the torrent, released while it had the torrent in hand, ends its
  // preparation without deleting what the preparing one uses.
  const LocalStream dropped = h.start(source(), 1);
  ASSERT_TRUE(release(dropped.key));
  {
    auto [stop_tx, stop_rx] = rt::watch::channel(true);
    auto [status_tx, status_rx] = rt::watch::channel<StreamStatus>(StreamPending{});
    auto [ready_tx, ready_rx] = rt::watch::channel(false);
    auto [seek_tx, seek_rx] = rt::watch::channel(false);
    const auto slots = h.slots(dropped.key);
    PrepareInputs in{source(),
                     dropped.key,
                     StreamTorrent{torrent, nullptr, id, 0, "video/x-matroska"},
                     1,
                     stop_rx,
                     slots.torrent_id,
                     slots.torrent,
                     slots.file_id,
                     std::make_shared<ErrorSlot>(),
                     std::make_shared<std::atomic<bool>>(false),
                     std::make_shared<std::atomic<bool>>(false),
                     std::move(status_tx),
                     std::move(ready_tx),
                     std::move(seek_rx)};
    h.runtime().block_on(prepare_stream(h.handles(), std::move(in)));
    EXPECT_TRUE(std::holds_alternative<StreamPending>(status_rx.borrow())) << "a stopped preparation published";
  }
  EXPECT_TRUE(in_session());
  EXPECT_FALSE(lpw::managed_torrent_is_paused(*torrent));

  // Once the preparing stream is done and released too, the torrent lingers.
  prepared(preparing.key, 1);
  ASSERT_TRUE(release(preparing.key));
  EXPECT_TRUE(lpw::managed_torrent_is_paused(*torrent));
  EXPECT_EQ(lingering(), std::vector<std::size_t>{id});
}


TEST_F(StreamLinger, AStreamStartedTwiceKeepsItsTorrentWhenTheReplacedStartEnds) {
  // Two starts of one stream raced past the registry's lookup and were both handed the live
  // torrent; the later one's entry stays, the earlier one is stopped and its preparation ends.
  // Whether the stream that stays has its slots filled yet or still prepares, its torrent stays.
  for (const bool stays_prepared : {false, true}) {
    SCOPED_TRACE(stays_prepared ? "the staying stream prepared" : "the staying stream still preparing");
    const LocalStream stays = h.start(source(), 1);
    if (stays_prepared) prepared(stays.key, 0);
    auto replaced = preparation_inputs(source(), stays.key, 1, StreamTorrent{torrent, nullptr, id, 0, "video/x-matroska"},
                                       true, fresh_slots());
    h.runtime().block_on(prepare_stream(h.handles(), std::move(replaced.in)));
    EXPECT_TRUE(in_session()) << "the replaced start deleted the torrent of the stream that stays";
    EXPECT_FALSE(lpw::managed_torrent_is_paused(*torrent));
    ASSERT_TRUE(release(stays.key));
    if (!in_session()) break;
  }
}

TEST_F(StreamLinger, AStreamWhoseSourceWritesTheHashOtherwiseStillShares) {
  // The stream that plays named the torrent's hash in base 32 or in padded upper case and is still
  // adding it; another stream of the same torrent fails before it had the torrent in hand, and its
  // preparation looks the hash up to release what it may have added.
  const std::string hex = built.parsed.info_hash.to_hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& written : {base32_upper(built.parsed.info_hash), " " + upper + " "}) {
    SCOPED_TRACE(written);
    TorrentSource playing_source = source();
    playing_source.info_hash = written;
    const LocalStream playing = h.start(playing_source, 1);

    // The failing one's magnet cannot be added, and no copy of the torrent file is cached: its
    // addition fails at once, before its id slot is written.
    std::error_code ec;
    fs::remove(meta_dir() / (hex + ".torrent"), ec);
    TorrentSource failing_source = source();
    failing_source.magnet = "magnet:?xt=urn:btih:";
    const LocalStream failing = h.start(failing_source, 2);
    auto prep = preparation_inputs(failing_source, failing.key, 2, std::nullopt, false, h.slots(failing.key));
    h.runtime().block_on(prepare_stream(h.handles(), std::move(prep.in)));
    ASSERT_TRUE(std::holds_alternative<StreamFailed>(prep.status.borrow())) << "the addition did not fail";
    EXPECT_TRUE(in_session()) << "the failed preparation deleted the torrent the playing stream is adding";
    ASSERT_TRUE(release(failing.key));
    ASSERT_TRUE(release(playing.key));
    if (!in_session()) break;
  }
}

}  // namespace
}  // namespace stream_test
