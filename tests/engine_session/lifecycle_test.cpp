// The managed torrent's lifecycle through a real session: initializing, paused, live, error, the
// pause during the check, restarts, file selection, statistics and deletion.
#include "lifecycle_support.hpp"
#include "libpeerweave/file_stream.hpp"
#include "libpeerweave/session_ops.hpp"
#include "support/wait.hpp"
#include "torrent_start.hpp"
#include "managed_torrent_access.hpp"

namespace engine_test {
namespace {

constexpr std::uint32_t kLifecyclePiece = 16384;
// The second file's pieces: 5 (shared with the first file's last 100 bytes), 6, 7 and the 100-byte
// last piece 8.
constexpr std::uint64_t kSecondFilePieces = 3 * kLifecyclePiece + 100;

// The two files hold 82020 and 49152 bytes, 131172 together: eight full pieces and a 100-byte
// ninth. The session is declared last and so is released first, while the runtime it was started
// on still exists.
struct Lifecycle : ::testing::Test {
  std::unique_ptr<rt::Runtime> rt = make_runtime();
  TempDir dir;
  std::vector<TestFile> files = {
      {{"ep01.mkv"}, random_bytes(5 * kLifecyclePiece + 100, 11)},
      {{"notes.txt"}, random_bytes(3 * kLifecyclePiece, 12)},
  };
  BuiltTorrent torrent = build_torrent("Show", files, kLifecyclePiece);
  std::shared_ptr<FatalLiveFactory> live = std::make_shared<FatalLiveFactory>();
  SessionHandle session;

  void SetUp() override {
    // The complete data is in place under the torrent's name before the session starts, so a
    // torrent added with reuse() checks as finished.
    write_files(dir / "out" / "Show", files);
    SessionServices services = default_session_services();
    services.live = live;
    session = start_session(*rt, dir / "out", quiet_options(dir / "bitv"), services);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    // The session is null when SetUp failed before or at its start.
    if (session) session->config.token.cancel();
  }
  // The data is on disk already, so the storage reuses it unless a test says otherwise.
  static AddTorrentOptions reuse() {
    AddTorrentOptions o;
    o.allow_overwrite = true;
    return o;
  }
  // Returns null after recording a failure, because a fatal assertion cannot be used in a function
  // that returns a value. Callers assert on the handle before they use it. An answer other than
  // Added counts as a failure too.
  ManagedTorrentHandle add(AddTorrentOptions o = reuse()) {
    auto r = rt->block_on(session_add_torrent(session, torrent_bytes_input(torrent.bytes), o));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    if (!r.ok()) return nullptr;
    auto* added = std::get_if<Added>(&*r);
    EXPECT_NE(added, nullptr);
    return added ? added->handle : nullptr;
  }
  // A fatal assertion leaves just this helper. After a timeout the calling test goes on, and its
  // own expectations then run against whatever state the torrent is in.
  template <class Pred>
  void wait(const ManagedTorrentHandle& t, Pred p) {
    ASSERT_TRUE(rt->block_on(rt::timeout(30s, wait_state(t, p))).ok()) << "the torrent's state did not come";
  }
  std::uint64_t total() const { return torrent.parsed.info.total_length(); }
};

// The start sizes each selected file and says so with the bare path.
TEST_F(Lifecycle, TheStartSetsEachFileLengthAndLogsItsPath) {
  // The capture has to exist before the add, since the files are sized in the background while the
  // torrent starts.
  LogCapture logs;
  auto t = add();
  ASSERT_TRUE(t);
  wait(t, is_live);
  // 82020 is 5 * 16384 + 100, and 49152 below is 3 * 16384. The pattern stops after "in ", so what
  // follows there is not compared.
  const auto sized = logs.matching("Set length for file ep01.mkv to 82020 in ");
  ASSERT_EQ(sized.size(), 1u) << logs.text();
  EXPECT_EQ(logs.matching("Set length for file notes.txt to 49152 in ").size(), 1u) << logs.text();
}

TEST_F(Lifecycle, LiveAndPausedAndBack) {
  auto t = add();
  ASSERT_TRUE(t);
  wait(t, is_live);
  auto s = managed_torrent_stats(*t);
  EXPECT_EQ(s.state, TorrentStatsState::Live);
  EXPECT_EQ(torrent_state_name_fmt(s.state), "live");
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.progress_bytes, total());
  EXPECT_EQ(s.file_progress, (std::vector<std::uint64_t>{files[0].data.size(), files[1].data.size()}));
  EXPECT_EQ(managed_torrent_brief_stats(*t).state_code, BriefStateCode::Live);
  EXPECT_TRUE(rt->block_on(managed_torrent_wait_until_initialized(t)).ok());
  // The first call reports a new address; the same address and port a second time reports false.
  EXPECT_EQ(*managed_torrent_add_peer(*t, SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 7000)), true);
  EXPECT_EQ(*managed_torrent_add_peer(*t, SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 7000)), false);

  ASSERT_TRUE(rt->block_on(session_pause(session, t)).ok());
  EXPECT_TRUE(managed_torrent_is_paused(*t));
  EXPECT_EQ(managed_torrent_stats(*t).state, TorrentStatsState::Paused);
  EXPECT_EQ(managed_torrent_brief_stats(*t).state_code, BriefStateCode::Paused);
  // Port 7001 has not been offered before, so false here comes from the torrent being paused and
  // not from a duplicate.
  EXPECT_EQ(*managed_torrent_add_peer(*t, SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 7001)), false);
  EXPECT_EQ(rt->block_on(pause_torrent(t)).error().one_line(), "torrent is already paused");

  ASSERT_TRUE(rt->block_on(session_unpause(session, t)).ok());
  EXPECT_FALSE(managed_torrent_is_paused(*t));
  EXPECT_EQ(managed_torrent_stats(*t).state, TorrentStatsState::Live);
  EXPECT_EQ(unpause_torrent(t, nullptr, false).error().one_line(), "torrent is already live");
}

TEST_F(Lifecycle, AddedPausedIsCheckedAndStaysPaused) {
  auto o = reuse();
  o.paused = true;
  auto t = add(o);
  ASSERT_TRUE(t);
  wait(t, is_paused_state);
  EXPECT_TRUE(managed_torrent_is_paused(*t));
  EXPECT_EQ(managed_torrent_stats(*t).progress_bytes, total());
  // Starting a paused torrent with start_paused set changes nothing.
  EXPECT_TRUE(unpause_torrent(t, nullptr, true).ok());
  EXPECT_EQ(managed_torrent_stats(*t).state, TorrentStatsState::Paused);
}

TEST_F(Lifecycle, PauseDuringTheCheckKeepsItInitializingUntilUnpaused) {
  auto gate = std::make_shared<Gate>();
  AddTorrentOptions o;
  // Only reads are gated; a null gate lets the length changes through. The first read of the check
  // blocks until release, which holds the torrent in its initializing state for the calls below.
  o.storage_factory = std::make_shared<GatedFactory>(gate, nullptr);
  o.allow_overwrite = true;
  LogCapture log(rt::log::Level::debug);
  auto t = add(o);
  ASSERT_TRUE(t);
  ASSERT_TRUE(gate->wait_entered());  // the check is reading its first piece
  ASSERT_TRUE(rt->block_on(pause_torrent(t)).ok());
  EXPECT_TRUE(managed_torrent_is_paused(*t));
  auto s = managed_torrent_stats(*t);
  // The pause shows up in the detailed state alone. The printed name and the brief code still say
  // initializing.
  EXPECT_EQ(s.state, TorrentStatsState::InitializingPaused);
  EXPECT_EQ(torrent_state_name_fmt(s.state), "initializing");
  EXPECT_EQ(managed_torrent_brief_stats(*t).state_code, BriefStateCode::Initializing);
  EXPECT_EQ(rt->block_on(pause_torrent(t)).ok(), true);  // still initializing: the request is just repeated
  std::set<std::size_t> one{0};
  EXPECT_EQ(update_only_files(t, one).error().one_line(), "can't update initializing torrent");
  // The held read now completes, and the check sees the pause request before it goes on to another
  // piece.
  gate->release();
  // This predicate also requires the torrent to be still initializing. Had the task ended in any
  // other state, the wait would run into its timeout.
  wait(t, init_task_idle);
  EXPECT_TRUE(log.contains("initial check paused"));
  EXPECT_TRUE(is_initializing(torrent_locked(*t)));

  ASSERT_TRUE(unpause_torrent(t, nullptr, false).ok());
  wait(t, is_live);
  EXPECT_FALSE(managed_torrent_is_paused(*t));
}

// The running task carries on, and goes live with the peer sources the unpause brought: a torrent
// added paused has none of its own.
TEST_F(Lifecycle, UnpauseDuringTheCheckOfAPausedAddIsNotLost) {
  auto gate = std::make_shared<Gate>();
  AddTorrentOptions o;
  o.paused = true;
  o.allow_overwrite = true;
  o.storage_factory = std::make_shared<GatedFactory>(gate, nullptr);
  auto t = add(o);
  ASSERT_TRUE(t);
  ASSERT_TRUE(gate->wait_entered());
  // The torrent was added paused and this address is passed to the unpause alone, so a seen count
  // of 1 below shows that the running task took up the new source.
  const SocketAddr peer(boost::asio::ip::make_address("127.0.0.1"), 7002);
  ASSERT_TRUE(unpause_torrent(t, peer_list_source({peer}), false).ok());
  gate->release();
  // Waiting for any state after initializing, instead of for live, lets a torrent that wrongly
  // ends up paused or in error fail at once on the next line.
  wait(t, checked);
  EXPECT_TRUE(is_live(torrent_locked(*t)));
  EXPECT_FALSE(managed_torrent_is_paused(*t));
  auto live = managed_torrent_live(*t);
  ASSERT_TRUE(live);
  EXPECT_TRUE(test_support::wait_until([&] { return live->stats().peers.seen == 1; }, 10s, "the unpause's peer to be added"));
}

// A live start that fails leaves the slot empty; whoever waits for a change learns of it.
TEST_F(Lifecycle, AFailedLiveStartWakesTheWaiters) {
  class RefusingLive final : public LiveTorrentFactory {
   public:
    EvResult<std::shared_ptr<LiveTorrent>> start(PausedTorrentState, SessionView, FatalErrorSender, rt::CancellationToken) override {
      return fail_msg("session is dead, cannot start torrent");
    }
  };
  // The fixture's session is cancelled and replaced, because the live factory is chosen when a
  // session starts. TearDown then cancels the replacement.
  session->config.token.cancel();
  SessionServices services = default_session_services();
  services.live = std::make_shared<RefusingLive>();
  session = start_session(*rt, dir / "out", quiet_options(dir / "bitv2"), services);
  ASSERT_TRUE(session);
  auto o = reuse();
  // Adding it paused puts off the live start until the unpause below, so the test can arm its
  // waiter before the failure happens.
  o.paused = true;
  auto t = add(o);
  ASSERT_TRUE(t);
  wait(t, is_paused_state);
  // Arming must come before the unpause. The start fails inside that call, so a waiter armed
  // afterwards would miss the notification and time out.
  auto armed = torrent_state_changed(*t).arm();
  EXPECT_EQ(unpause_torrent(t, nullptr, false).error().one_line(), "session is dead, cannot start torrent");
  EXPECT_TRUE(rt->block_on(rt::timeout(10s, armed.wait())).ok()) << "no wake-up";
  EXPECT_EQ(rt->block_on(managed_torrent_wait_until_initialized(t)).error().one_line(), "bug: torrent state is None");
}

// An unpause that comes after the check stopped at a pause request, while its task has not yet
// taken the result up, is not lost: the task checks again and the torrent goes live.
TEST(LifecycleRace, AnUnpauseRightAfterTheCheckStoppedForAPauseIsNotLost) {
  auto rt = make_runtime(true);  // nothing moves on unless this thread drives it
  TempDir dir;
  // Three pieces leave some unchecked after the first read, so the check still has a point at
  // which it can stop for the pause.
  const std::vector<TestFile> files = {{{"ep01.mkv"}, random_bytes(3 * 16384, 13)}};
  const auto torrent = build_torrent("Show", files, 16384);
  write_files(dir / "out" / "Show", files);
  SessionServices services = default_session_services();
  services.live = std::make_shared<FatalLiveFactory>();
  auto session = start_session(*rt, dir / "out", quiet_options(dir / "bitv"), services);
  ASSERT_TRUE(session);
  auto gate = std::make_shared<Gate>();
  AddTorrentOptions o;
  o.allow_overwrite = true;
  o.storage_factory = std::make_shared<GatedFactory>(gate, nullptr);
  auto r = rt->block_on(session_add_torrent(session, torrent_bytes_input(torrent.bytes), o));
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  auto t = std::get<Added>(*r).handle;
  const auto until = std::chrono::steady_clock::now() + 30s;
  // This thread has to drive the runtime for the check to get going. Blocking in wait_entered()
  // would stall it, so the loop alternates between running tasks and polling the gate.
  while (!gate->has_entered() && std::chrono::steady_clock::now() < until) {
    rt->run_until_idle();
    std::this_thread::yield();
  }
  ASSERT_TRUE(gate->has_entered());
  ASSERT_TRUE(rt->block_on(pause_torrent(t)).ok());
  gate->release();
  // The check stops before its second piece and its job ends; the task waits to be resumed.
  while (rt->blocking_pool().jobs_in_flight() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The check's job has ended, but its task has not run since, because nothing has driven the
  // runtime. The unpause on the next line falls exactly into that gap.
  ASSERT_EQ(rt->blocking_pool().jobs_in_flight(), 0u);
  ASSERT_TRUE(unpause_torrent(t, nullptr, false).ok());
  // Driving the runtime again lets the task pick up the paused result together with the unpause
  // that overtook it.
  ASSERT_TRUE(rt->block_on(rt::timeout(30s, wait_state(t, checked))).ok());
  EXPECT_TRUE(is_live(torrent_locked(*t))) << (is_error(torrent_locked(*t)) ? "error" : "not live");
  // Tasks see the cancellation only when they are run, so the runtime is driven once more before
  // the locals are destroyed.
  session->config.token.cancel();
  rt->run_until_idle();
}

TEST_F(Lifecycle, PauseAfterTheLastPieceWasCheckedIsNotLost) {
  auto gate = std::make_shared<Gate>();
  AddTorrentOptions o;
  o.allow_overwrite = true;
  // The gate sits on length changes this time, which come after the last piece was read. No piece
  // is left at which the check could stop, so the pause must be honoured when the task chooses its
  // next state.
  o.storage_factory = std::make_shared<GatedFactory>(nullptr, gate);
  auto t = add(o);
  ASSERT_TRUE(t);
  ASSERT_TRUE(gate->wait_entered());  // sizing the files: the check is over
  ASSERT_TRUE(rt->block_on(pause_torrent(t)).ok());
  gate->release();
  wait(t, checked);
  EXPECT_TRUE(is_paused_state(torrent_locked(*t)));
  EXPECT_TRUE(managed_torrent_is_paused(*t));
}

TEST_F(Lifecycle, FatalErrorThenRestartThroughAFreshCheck) {
  auto t = add();
  ASSERT_TRUE(t);
  wait(t, is_live);
  // What failed is logged where it failed ("FATAL: error writing chunk to disk: ..."); the
  // receiver adds no line of its own.
  ASSERT_TRUE(live->fire("disk on fire"));
  wait(t, is_error);
  auto s = managed_torrent_stats(*t);
  EXPECT_EQ(s.state, TorrentStatsState::Error);
  EXPECT_EQ(s.error, "disk on fire");
  EXPECT_EQ(s.total_bytes, total());
  EXPECT_EQ(managed_torrent_brief_stats(*t).state_code, BriefStateCode::ErrorOrEmpty);
  EXPECT_EQ(rt->block_on(managed_torrent_wait_until_initialized(t)).error().one_line(), "disk on fire");
  EXPECT_EQ(rt->block_on(pause_torrent(t)).error().one_line(), "can't pause torrent in error state");
  ASSERT_TRUE(update_only_files(t, {1}).ok());  // only the selection changes
  EXPECT_EQ(managed_torrent_only_files(*t), (std::vector<std::size_t>{1}));

  // This capture starts after the first check is over, so the message looked for below can only
  // come from the restart.
  LogCapture log(rt::log::Level::info);
  ASSERT_TRUE(unpause_torrent(t, nullptr, false).ok());
  {
    // The lock covers just this look at the state. It is released at the end of the block, before
    // wait() takes the same lock for its predicate.
    std::shared_lock l(torrent_lock(*t));
    const auto* init = std::get_if<StateInitializing>(&torrent_locked(*t).state);
    ASSERT_NE(init, nullptr);
    EXPECT_TRUE(init->init->restarted_from_error);
  }
  wait(t, is_live);
  // The stored bitfield was cleared, so everything was checked again.
  EXPECT_TRUE(log.contains("Doing initial checksum validation of selected files..."));
  // With just file 1 selected, pieces 5 to 8 count in full: 3 * 16384 + 100 = 49252. That is 100
  // more than the file's own 49152 bytes, because piece 5 also holds the end of the first file.
  EXPECT_EQ(managed_torrent_stats(*t).total_bytes, kSecondFilePieces);
}

// A stream asked for during the check waits for it and opens on the checked torrent; one asked of a
// torrent in error gets the stored error.
TEST_F(Lifecycle, AStreamWaitsForTheCheckAndGetsTheTorrentsError) {
  auto gate = std::make_shared<Gate>();
  auto o = reuse();
  o.paused = true;
  o.storage_factory = std::make_shared<GatedFactory>(gate, nullptr);
  auto t = add(o);
  ASSERT_TRUE(t);
  ASSERT_TRUE(gate->wait_entered());
  // The outer optional is empty until the coroutine answers; the inner result then tells an opened
  // stream from an error.
  std::optional<EvResult<std::unique_ptr<FileStream>>> got;
  std::atomic<bool> done{false};
  // The lambda captures nothing and takes everything as parameters, since a coroutine keeps its
  // parameters but not the captures of the lambda that made it. The two references point at locals
  // of this test.
  auto open = [](ManagedTorrentHandle t, std::optional<EvResult<std::unique_ptr<FileStream>>>& out,
                 std::atomic<bool>& done) -> rt::Task<void> {
    out = co_await session_create_stream(std::move(t), 0, {});
    // The flag is set after the result is written, so once the test reads true it may read the
    // result from its own thread.
    done.store(true);
  };
  rt->spawn_detached(open(t, got, done));
  // The pause gives a stream that ignores the check time to open, which the flag would then show.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "the stream opened before the check ended";
  gate->release();
  ASSERT_TRUE(test_support::wait_until([&] { return done.load(); }, 30s, "the stream to open"));
  ASSERT_TRUE(*got) << got->error().one_line();
  EXPECT_EQ((**got)->position(), 0u);
  got.reset();

  // The torrent has to go live first: fire() sends on the channel that the factory received in its
  // latest start.
  ASSERT_TRUE(unpause_torrent(t, nullptr, false).ok());
  wait(t, is_live);
  ASSERT_TRUE(live->fire("disk on fire"));
  wait(t, is_error);
  auto failed = rt->block_on(session_create_stream(t, 0, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "disk on fire");
}

TEST_F(Lifecycle, RestartFromErrorStaysInErrorWhenTheStorageCannotBeMade) {
  AddTorrentOptions o;
  o.output_folder = (dir / "fresh").string();  // without allow_overwrite every file is created empty
  auto t = add(o);
  ASSERT_TRUE(t);
  wait(t, is_live);
  // The new files hold no data, so nothing verifies. They do exist now, which is why the restart's
  // attempt to create them again fails.
  EXPECT_EQ(managed_torrent_stats(*t).progress_bytes, 0u);  // a restart must not reuse them silently
  ASSERT_TRUE(live->fire("gone"));
  wait(t, is_error);
  auto st = unpause_torrent(t, nullptr, false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().one_line().find("error creating a new file (because allow_overwrite = false)"), std::string::npos);
  // The failed restart must leave the torrent in error and not half way into initializing.
  EXPECT_TRUE(is_error(torrent_locked(*t)));
}

TEST_F(Lifecycle, FileSelectionOfAPausedTorrent) {
  auto o = reuse();
  o.paused = true;
  auto t = add(o);
  ASSERT_TRUE(t);
  wait(t, is_paused_state);
  // Only indexes 0 and 1 exist. The valid 0 is not kept either: the whole call is refused and the
  // selection stays unset.
  auto bad = update_only_files(t, {0, 2});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().one_line(), "only_files contains invalid value 2");
  EXPECT_EQ(managed_torrent_only_files(*t), std::nullopt);
  ASSERT_TRUE(rt->block_on(session_update_only_files(session, t, {1})).ok());
  EXPECT_EQ(managed_torrent_only_files(*t), (std::vector<std::size_t>{1}));
  auto s = managed_torrent_stats(*t);
  EXPECT_EQ(s.total_bytes, kSecondFilePieces);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(managed_torrent_brief_stats(*t).total_bytes, kSecondFilePieces);
}

TEST_F(Lifecycle, DeleteWithAndWithoutFiles) {
  auto t = add();
  ASSERT_TRUE(t);
  wait(t, is_live);
  EXPECT_EQ(session_torrent_ids(*session), (std::vector<TorrentId>{t->id()}));
  ASSERT_TRUE(rt->block_on(session_delete(session, t->id(), false)).ok());
  EXPECT_TRUE(session_torrent_ids(*session).empty());
  EXPECT_TRUE(fs::exists(dir / "out" / "Show" / "ep01.mkv"));
  // The handle still gives its id after the deletion, but the session no longer knows that id.
  EXPECT_EQ(rt->block_on(session_delete(session, t->id(), false)).error().one_line(), "no such torrent in db");

  auto again = add();

  ASSERT_TRUE(again);
  wait(again, is_live);
  // Deletion also accepts the info hash. With files, it removes the torrent's own folder but
  // leaves the output folder above it.
  ASSERT_TRUE(rt->block_on(session_delete(session, again->info_hash(), true)).ok());
  EXPECT_FALSE(fs::exists(dir / "out" / "Show"));
  EXPECT_TRUE(fs::exists(dir / "out"));
}

TEST_F(Lifecycle, ConcurrentCallsOnOneTorrent) {
  auto t = add();
  ASSERT_TRUE(t);
  wait(t, is_live);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  // The results are ignored because many calls are bound to be refused, such as a pause that finds
  // the torrent already paused. The offset k starts the threads on different operations, so
  // pauses, unpauses and statistics overlap.
  for (int k = 0; k < 3; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200 && !stop; ++i) {
        switch ((i + k) % 4) {
          case 0: (void)rt->block_on(pause_torrent(t)); break;
          case 1: (void)unpause_torrent(t, nullptr, false); break;
          case 2: (void)managed_torrent_stats(*t); break;
          // Both indexes are valid. Threads 0 and 2 get here with odd i and select file 1; thread
          // 1 gets here with even i and selects file 0.
          default: (void)update_only_files(t, {static_cast<std::size_t>(i % 2)}); break;
        }
      }
    });
  for (int i = 0; i < 200; ++i) (void)managed_torrent_brief_stats(*t);
  for (auto& th : threads) th.join();
  auto st = managed_torrent_stats(*t).state;
  // Which of the two states comes last depends on timing, but the calls must not leave the torrent
  // in error or without a state.
  EXPECT_TRUE(st == TorrentStatsState::Live || st == TorrentStatsState::Paused) << int(st);
}

// Peer sources that stay silent, or end, and a live torrent that only counts the addresses it gets.
class SilentSource final : public PeerSource {
 public:
  explicit SilentSource(bool ends) : ends_(ends) {}
  rt::Task<std::optional<SocketAddr>> next() override {
    // The sleep outlasts each live_for in the cases below, so a silent source never ends first and
    // the adder has to notice by itself that the torrent is gone.
    if (!ends_) co_await rt::sleep(24h);
    co_return std::nullopt;
  }

 private:
  bool ends_;
};

class CountingLive final : public LiveTorrent {
 public:
  EvResult<PausedTorrentState> pause() override { return fail_msg("not here"); }
  rt::Task<bool> drain_writes(rt::Duration) override { co_return true; }
  [[nodiscard]] LiveTorrentStats stats() const override { return {}; }
  [[nodiscard]] std::optional<LiveProgress> progress() const override { return std::nullopt; }
  EvResult<ByteProgress> update_only_files(const std::set<std::size_t>&) override { return fail_msg("not here"); }
  void retry_not_needed_peers() override {}
  Expected<bool, EngineError> add_peer_if_not_seen(const SocketAddr&) override { return ++added > 0; }
  [[nodiscard]] rt::CancellationToken cancellation_token() const override { return {}; }
  int added = 0;
};

// Keeps the live state for `d`, then lets it go.
rt::Task<void> hold_for(std::shared_ptr<CountingLive> live, rt::Duration d) {
  co_await rt::sleep(d);
  // Released explicitly once the time is up, so the live state does not depend on when the
  // finished coroutine's frame is destroyed.
  live.reset();
}

TEST(ExternalPeerAdder, LetsGoOfItsSourcesOnceTheTorrentIsGoneOrTheyEnd) {
  struct Case {
    const char* name;
    bool source_ends;
    rt::Duration live_for;  // the live state is released after this long
    // The exact time at which the adder must end. It looks at the torrent each time a 5 s wait for
    // peers runs out: gone after 1 s is noticed at 5 s, gone after 7 s passes the look at 5 s and
    // is noticed at 10 s.
    rt::Duration ends_after;
    const char* says;
  };
  const Case cases[] = {
      {"silent sources, torrent gone", false, 1s, 5s, "timed out waiting for peers, torrent isn't live"},
      {"silent sources, torrent gone later", false, 7s, 10s, "timed out waiting for peers, torrent isn't live"},
      {"sources ended", true, 1h, 0s, "peer_rx closed, closing peer adder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = make_runtime(true);
    LogCapture log(rt::log::Level::debug);
    const auto t0 = rt->clock().now();
    auto live = std::make_shared<CountingLive>();
    auto adder = rt->spawn(external_peer_adder_loop(std::make_unique<SilentSource>(c.source_ends), live));
    // The test's own reference moves into the holder. If the adder kept the live state alive
    // itself, the torrent would never count as gone and the join below would time out.
    auto held = rt->spawn(hold_for(std::move(live), c.live_for));
    auto ended = rt->block_on(rt::timeout(1min, adder.join()));
    EXPECT_TRUE(ended.ok()) << "the adder still runs";
    // The comparison is exact because time is read from the runtime's clock, which this thread
    // drives.
    EXPECT_EQ(rt->clock().now() - t0, c.ends_after);
    EXPECT_EQ(log.count(c.says), 1u) << log.text();
  }
}

}  // namespace
}  // namespace engine_test
