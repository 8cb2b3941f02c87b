// Verified-piece bitfields on disk: the ".bitv" layout, the folder store's fallbacks, the session
// database's errors, and the flusher (coalescing, the data sync before each write, failures).
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <future>

#include "engine_test_support.hpp"
#include "libpeerweave/bitfield_store.hpp"
#include "session_persistence.hpp"

namespace engine_test {
namespace {

const InfoHash kHash = *InfoHash::from_hex("0123456789abcdef0123456789abcdef01234567");

struct StoreFixture : ::testing::Test {
  std::unique_ptr<rt::Runtime> rt = make_runtime(true);
  TempDir dir;
  BlockingSpawner spawner{2, true};
  FolderBitfieldStore store{dir.path, spawner};
  fs::path file = dir.path / (kHash.to_hex() + ".bitv");

  BitVec ten_pieces() {
    BitVec b(16);
    b.set(0);
    b.set(9);
    return b;
  }
  std::unique_ptr<HaveBitfield> keep(BitVec b) {
    auto r = rt->block_on(store.store_initial_check(kHash, std::move(b)));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  void wait_ended(std::shared_ptr<FlusherStatus> st) {
    ASSERT_TRUE(rt->block_on(rt::timeout(60s, wait_flusher_ended(std::move(st)))).ok()) << "the flusher did not end";
  }
};

rt::Task<void> wait_writes(std::shared_ptr<FlusherStatus> st, std::uint64_t n) {
  for (;;) {
    auto armed = st->changed.arm();
    if (st->writes.load() >= n || st->ended.load()) co_return;
    co_await armed.wait();
  }
}

// Polls `done` on the run time's (virtual) clock; false when it still fails after a virtual minute.
template <class F>
rt::Task<bool> until(F done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) co_return true;
    co_await rt::sleep(1ms);
  }
  co_return done();
}

TEST_F(StoreFixture, StoredBitsRoundTripInTheWireLayout) {
  auto have = keep(ten_pieces());
  EXPECT_EQ(read_file(file), std::string("\x80\x40", 2));  // piece 0 = 0x80 of byte 0, piece 9 = 0x40 of byte 1
  EXPECT_FALSE(fs::exists(dir.path / (kHash.to_hex() + ".bitv.tmp")));
  auto* disk = dynamic_cast<DiskBackedBitV*>(have.get());
  ASSERT_NE(disk, nullptr);
  auto status = disk->flusher_status();
  have->bits_mut().set(3);
  have.reset();  // dropped without flush: the change is still written
  wait_ended(status);
  EXPECT_EQ(read_file(file), std::string("\x90\x40", 2));

  auto loaded = rt->block_on(store.load(kHash));
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->bits().size(), 16u);
  EXPECT_TRUE((*loaded)->bits().get(0));
  EXPECT_TRUE((*loaded)->bits().get(3));
  EXPECT_TRUE((*loaded)->bits().get(9));
  EXPECT_FALSE((*loaded)->bits().get(1));
}

TEST_F(StoreFixture, LoadAndClearFallBackQuietly) {
  LogCapture log;
  auto none = rt->block_on(store.load(kHash));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(rt->block_on(store.clear(kHash)).ok());  // nothing to delete is fine
  EXPECT_EQ(log.text(), "");
  // Unreadable: a folder where the file should be.
  fs::create_directory(file);
  auto bad = rt->block_on(store.load(kHash));
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(*bad);
  EXPECT_EQ(log.count("error loading bitv, ignoring: error reading"), 1u);
  // And the store then keeps a check's result in memory.
  auto mem = rt->block_on(store.store_initial_check(kHash, ten_pieces()));
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(dynamic_cast<DiskBackedBitV*>(mem->get()), nullptr);
  EXPECT_TRUE(log.contains("error storing bitv, using in-memory"));
}

// The session database keeps bitfields under fast resume and, unlike the folder store, says when
// it cannot: a torrent whose bitfield is not kept must not go on as if it were.
TEST_F(StoreFixture, TheSessionDatabaseReturnsItsBitfieldErrors) {
  auto db = JsonSessionPersistenceStore::open(dir.path, spawner, true).value();
  ASSERT_TRUE(db->bitfield_store());
  EXPECT_FALSE(JsonSessionPersistenceStore::open(dir.path, spawner, false).value()->bitfield_store());
  auto& bits = *db->bitfield_store();
  const std::string name = libpeerweave::quoted(file.string());
  const auto error_of = [](const auto& r) { return r.ok() ? std::string("none") : r.error().one_line(); };
  auto none = rt->block_on(bits.load(kHash));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(error_of(rt->block_on(bits.clear(kHash))).rfind("error removing " + name, 0), 0u);
  EXPECT_EQ(error_of(rt->block_on(bits.load(std::uint64_t{7}))), "not found");
  // The temporary file cannot be made: a folder stands where it goes.
  fs::create_directory(file.string() + ".tmp");
  // The error names the file that could not be opened: the temporary one.
  EXPECT_EQ(error_of(rt->block_on(bits.store_initial_check(kHash, ten_pieces()))).rfind(
                "error opening " + libpeerweave::quoted(file.string() + ".tmp") + ":", 0),
            0u);
  fs::remove(file.string() + ".tmp");
  // An unreadable file is an error too, not a missing one.
  fs::create_directory(file);
  EXPECT_EQ(error_of(rt->block_on(bits.load(kHash))).rfind("error reading " + name, 0), 0u);
  EXPECT_EQ(error_of(rt->block_on(bits.store_initial_check(kHash, ten_pieces()))).rfind("error renaming ", 0), 0u);
  fs::remove(file);
  auto kept = rt->block_on(bits.store_initial_check(kHash, ten_pieces()));
  ASSERT_TRUE(kept.ok()) << kept.error().one_line();
  EXPECT_NE(dynamic_cast<DiskBackedBitV*>(kept->get()), nullptr);
  EXPECT_EQ(read_file(file), std::string("\x80\x40", 2));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  auto status = dynamic_cast<DiskBackedBitV*>(kept->get())->flusher_status();
  kept->reset();
  wait_ended(status);
  EXPECT_TRUE(rt->block_on(bits.clear(kHash)).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(StoreFixture, NumericKeysNeverTouchTheDisk) {
  EXPECT_FALSE(*rt->block_on(store.load(std::uint64_t{7})));
  EXPECT_TRUE(rt->block_on(store.clear(std::uint64_t{7})).ok());
  auto mem = rt->block_on(store.store_initial_check(std::uint64_t{7}, ten_pieces()));
  EXPECT_EQ(dynamic_cast<DiskBackedBitV*>(mem->get()), nullptr);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// The flusher is a named task of the engine in its own span, and ends once the bitfield is gone.
TEST_F(StoreFixture, TheFlusherIsANamedTask) {
  LogCapture log;
  auto have = keep(ten_pieces());
  auto status = dynamic_cast<DiskBackedBitV&>(*have).flusher_status();
  rt->run_until_idle();
  const std::string name = libpeerweave::quoted(file.string());
  EXPECT_TRUE(log.contains("diskbitv-flusher{filename=" + name + "}: libpeerweave::bitv: started name=DiskBackedBitV::flusher " +
                           name))
      << log.text();
  have.reset();
  wait_ended(status);
  rt->run_until_idle();
  EXPECT_TRUE(log.contains("finished name=DiskBackedBitV::flusher " + name)) << log.text();
}

TEST_F(StoreFixture, FlushesQueuedDuringAWriteCoalesceIntoOne) {
  auto have = keep(ten_pieces());
  auto status = dynamic_cast<DiskBackedBitV&>(*have).flusher_status();
  // Hold both permits so that the flusher waits with its first snapshot.
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto hold = [gate] { gate.wait(); };
  auto h1 = rt->spawn(spawner.run(hold));
  auto h2 = rt->spawn(spawner.run(hold));
  rt->run_until_idle();
  have->bits_mut().set(1);
  ASSERT_TRUE(have->flush(true).ok());
  rt->run_until_idle();  // the flusher took the snapshot and waits for a permit
  have->bits_mut().set(2);
  ASSERT_TRUE(have->flush(true).ok());
  have->bits_mut().set(4);
  ASSERT_TRUE(have->flush(true).ok());
  release.set_value();
  ASSERT_TRUE(rt->block_on(rt::timeout(60s, wait_writes(status, 2))).ok()) << status->writes.load();
  EXPECT_EQ(status->writes.load(), 2u);
  EXPECT_EQ(read_file(file), std::string("\xE8\x40", 2));
  (void)rt->block_on(h1.join());
  (void)rt->block_on(h2.join());
}

TEST_F(StoreFixture, ASnapshotIsWrittenOnlyAfterTheDataItClaimsIsSynced) {
  auto have = keep(ten_pieces());
  auto status = dynamic_cast<DiskBackedBitV&>(*have).flusher_status();
  auto fail = std::make_shared<std::atomic<bool>>(true);
  auto calls = std::make_shared<std::atomic<int>>(0);
  have->set_data_sync(std::make_shared<const DataSync>([fail, calls]() -> EvStatus {
    ++*calls;
    if (*fail) return fail_msg("disk went away");
    return {};
  }));
  LogCapture log;
  have->bits_mut().set(5);
  ASSERT_TRUE(have->flush(true).ok());
  ASSERT_TRUE(rt->block_on(until([&] { return log.contains("error syncing torrent data"); }))) << log.text();
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(status->writes.load(), 0u);
  EXPECT_EQ(read_file(file), std::string("\x80\x40", 2));  // still only what was verified on disk
  fail->store(false);
  have->bits_mut().set(6);
  ASSERT_TRUE(have->flush(true).ok());
  ASSERT_TRUE(rt->block_on(rt::timeout(60s, wait_writes(status, 1))).ok()) << status->writes.load();
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(read_file(file), std::string("\x86\x40", 2));
}

TEST_F(StoreFixture, AFailedWriteDeletesTheFileAndEndsTheFlusher) {
  auto have = keep(ten_pieces());
  auto status = dynamic_cast<DiskBackedBitV&>(*have).flusher_status();
  // Files may grow to 1 byte for a moment: the 2-byte snapshot write fails half way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  LogCapture log;
  have->bits_mut().set(7);
  ASSERT_TRUE(have->flush(true).ok());
  wait_ended(status);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(log.contains("error writing to bitv: "));
  EXPECT_FALSE(fs::exists(file));  // never a half-written bitfield
  auto dead = have->flush(true);
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().plain(), "flusher task is dead");
  have.reset();
  EXPECT_TRUE(log.contains("error flushing bitv on drop: flusher task is dead"));
}

// The file a bitfield opens for writing belongs to the open's result: left unclaimed because the
// run time stopped while the open ran, it is closed, not leaked.
TEST(DiskBitfieldOpen, AnOpenLeftBehindAtShutdownClosesItsFile) {
  TempDir dir;
  const fs::path fifo = dir.path / (kHash.to_hex() + ".bitv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // each open of it waits for the other end
  auto rt = make_runtime();
  BlockingSpawner spawner(1, true);
  auto opening = rt::spawn(rt->executor(), DiskBackedBitV::open(fifo, spawner));
  {
    const int w = ::open(fifo.c_str(), O_WRONLY);  // meets the open's read, which then sees one byte
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "\x80", 1), 1);
    ::close(w);
  }
  // The open now waits to open the file for writing; the run time goes away meanwhile, and with it
  // the task that waited for the open.
  opening.detach();
  rt.reset();
  const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets that open finish
  ASSERT_GE(r, 0);
  // Once no writer is left the read end reads the end of the file instead of "try again".
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    char c;
    const ssize_t n = ::read(r, &c, 1);
    closed = n == 0;
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  ::close(r);
  std::string fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fds += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string() + "\n";
  }
  EXPECT_TRUE(closed) << "the write end opened by the abandoned open is still open\n" << fds;
}

}  // namespace
}  // namespace engine_test
