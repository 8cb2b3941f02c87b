// The hash check over a torrent's files: which pieces verify for data that is complete, damaged,
// missing, never written or padded.
#include "engine_test_support.hpp"
#include "initial_check.hpp"

namespace engine_test {
namespace {

constexpr std::uint32_t kInitialCheckPiece = 32768;

struct CheckFixture : ::testing::Test {
  TempDir dir;
  // 5 pieces: f0 ends inside piece 1, an empty file, a pad to the piece boundary, f1 from piece 2,
  // a short last piece.
  std::vector<TestFile> files = {
      {{"f0"}, random_bytes(40000, 3)},
      {{"empty"}, ""},
      {{".pad", "0"}, std::string(2 * kInitialCheckPiece - 40000, '\0'), true},
      {{"f1"}, random_bytes(2 * kInitialCheckPiece + 5000, 4)},
  };
  BuiltTorrent torrent = build_torrent("t", files, kInitialCheckPiece);
  std::shared_ptr<const TorrentMetadata> meta = metadata_of(torrent);
  std::unique_ptr<TorrentStorage> storage;
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> pause{false};

  void SetUp() override {
    write_files(dir.path, files);
    auto s = FilesystemStorageFactory().create_and_init({dir.path, true}, *meta);
    ASSERT_TRUE(s.ok());
    storage = std::move(s).value();
  }
  std::vector<int> check(const BitVec* filter = nullptr) {
    auto r = initial_check_pieces({*meta, *storage}, progress, pause, filter);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().one_line());
    std::vector<int> out;
    if (r.ok()) r->for_each_one([&](std::size_t i) { out.push_back(static_cast<int>(i)); });
    return out;
  }
  void patch(const std::string& name, std::uint64_t at, const std::string& bytes) {
    std::fstream f(dir.path / name, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(CheckFixture, CompleteDataVerifiesEveryPieceAndCountsTheWholeLength) {
  ASSERT_EQ(meta->lengths().total_pieces(), 5u);
  EXPECT_EQ(check(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(progress.load(), meta->total_length());
  for (std::uint32_t p = 0; p < 5; ++p) EXPECT_TRUE(*compare_hash({*meta, *storage}, PieceIndex(p))) << p;
}

TEST_F(CheckFixture, DamageClearsExactlyTheTouchedPieces) {
  patch("f1", kInitialCheckPiece + 7, "X");  // inside piece 3
  EXPECT_EQ(check(), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_FALSE(*compare_hash({*meta, *storage}, PieceIndex(3)));
}

TEST_F(CheckFixture, MissingFileClearsItsPiecesAndIsReadOnce) {
  fs::remove(dir.path / "f0");
  LogCapture log;
  EXPECT_EQ(check(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(log.count("error reading from file 0 (\"f0\") at 0"), 1u);
  auto r = compare_hash({*meta, *storage}, PieceIndex(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain(), "error reading 32768 bytes, file_id: 0 (\"\"f0\"\")");
}

TEST_F(CheckFixture, ShortFileReadsEofAndLosesOnlyItsTail) {
  fs::resize_file(dir.path / "f1", kInitialCheckPiece + 10);
  EXPECT_EQ(check(), (std::vector<int>{0, 1, 2}));
}

TEST_F(CheckFixture, ZeroFirstBlockCountsAsNeverWritten) {
  // Piece 2 starts f1: zero its first 64 KiB window (the whole piece here) but keep data later.
  patch("f1", 0, std::string(kInitialCheckPiece, '\0'));
  EXPECT_EQ(check(), (std::vector<int>{0, 1, 3, 4}));
}

TEST_F(CheckFixture, FilterLimitsWhatIsRead) {
  BitVec filter(8);
  filter.set(1);
  filter.set(4);
  fs::remove(dir.path / "f1");  // piece 4 cannot verify; piece 2 and 3 are not even read
  LogCapture log;
  EXPECT_EQ(check(&filter), (std::vector<int>{1}));
  EXPECT_EQ(log.count("error reading from file 3"), 1u);
  BitVec short_filter(1);
  short_filter.set(0);
  EXPECT_EQ(check(&short_filter), (std::vector<int>{0}));
}

TEST_F(CheckFixture, PauseStopsBeforeTheNextPiece) {
  pause = true;
  auto r = initial_check_pieces({*meta, *storage}, progress, pause, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().plain(), "initial check paused");
  EXPECT_EQ(progress.load(), 0u);
}

}  // namespace
}  // namespace engine_test
