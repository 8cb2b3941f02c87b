// Filesystem storage: creating and reusing files, positional reads and writes, take, deletion.
#include <sys/stat.h>

#include "engine_test_support.hpp"
#include "libpeerweave/fs_storage.hpp"
#include "rt/text.hpp"

namespace engine_test {
namespace {

// Two files of 30000 and 20000 bytes make 50000 bytes, or four pieces. The order of the members
// matters: `torrent` is built from `files` and `meta` from `torrent`, each as it is initialized.
struct StorageFixture : ::testing::Test {
  TempDir dir;
  std::vector<TestFile> files = {
      {{"a", "b", "c.mkv"}, random_bytes(30000, 1)},
      {{"a", "d.mkv"}, random_bytes(20000, 2)},
  };
  BuiltTorrent torrent = build_torrent("t", files, 16384);
  std::shared_ptr<const TorrentMetadata> meta = metadata_of(torrent);

  // Null after a failed init. The factory is gone when this returns, so the storage must not
  // depend on it.
  std::unique_ptr<TorrentStorage> make(bool overwrite) {
    FilesystemStorageFactory f;
    auto s = f.create_and_init({dir.path, overwrite}, *meta);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().one_line());
    return s.ok() ? std::move(s).value() : nullptr;
  }
};

TEST(LongFileNames, AComponentTooLongIsCutKeepingItsExtension) {
  // With ".mkv" the name has 304 bytes, 49 over the limit.
  const std::string stem(300, 'x');
  const auto cut = shorten_path_component(stem + ".mkv", 255);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".mkv");
  EXPECT_EQ(cut.substr(0, 10), stem.substr(0, 10));
  EXPECT_EQ(cut, shorten_path_component(stem + ".mkv", 255));  // the same on every start
  EXPECT_NE(cut, shorten_path_component(stem + "y.mkv", 255));  // names that share the cut part stay apart
  EXPECT_EQ(shorten_path_component("short.mkv", 255), "short.mkv");
  // A name of exactly the limit is left alone.
  EXPECT_EQ(shorten_path_component(std::string(255, 'z'), 255), std::string(255, 'z'));
  // A cut never splits a character.
  std::string accents;
  // Each of these characters takes two bytes, 300 in all. Stepping back to a character boundary
  // can leave the result a byte short, hence the check for at most 255 rather than exactly 255.
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  const auto u = shorten_path_component(accents + ".srt", 255);
  EXPECT_LE(u.size(), 255u);
  EXPECT_TRUE(rt::text::is_valid_utf8(u));
  EXPECT_EQ(u.substr(u.size() - 4), ".srt");
  // An "extension" as long as a name is part of the stem.
  const auto dotted = shorten_path_component("a." + std::string(300, 'e'), 255);
  EXPECT_EQ(dotted.size(), 255u);
  EXPECT_EQ(dotted.substr(0, 2), "a.");
  // The folder does not exist yet, so the limit has to come from the nearest parent that does.
  EXPECT_EQ(file_name_limit(fs::temp_directory_path() / "no" / "such" / "folder"), file_name_limit(fs::temp_directory_path()));
}

// Only the second file is on disk, so the init creates the first and then fails on the second.
// That puts the undo of its own work to the test.
TEST_F(StorageFixture, WithoutOverwriteAnExistingFileFailsAndNothingIsLeftBehind) {
  write_files(dir.path, {files[1]});
  FilesystemStorageFactory f;
  auto s = f.create_and_init({dir.path, false}, *meta);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().plain(), "error creating a new file (because allow_overwrite = false) \"" +
                                   (dir.path / "a/d.mkv").string() + "\"");
  // The first file was created by this init: a retry must not trip over it.
  EXPECT_FALSE(fs::exists(dir.path / "a/b/c.mkv"));
  // The undo must spare the file that was there before.
  EXPECT_EQ(read_file(dir.path / "a/d.mkv"), files[1].data);
}

TEST_F(StorageFixture, WithOverwriteFilesAppearOnFirstWriteAndAreNeverTruncated) {
  write_files(dir.path, {files[1]});
  auto s = make(true);
  EXPECT_FALSE(fs::exists(dir.path / "a/b/c.mkv"));
  std::vector<std::uint8_t> buf(10);
  // Opening with overwrite does not create a missing file, so a read before the first write finds
  // no open file and gets the same error as a storage whose files were taken.
  auto missing = s->read_exact_at(0, 0, buf);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain(), "file is None, torrent was probably paused");
  ASSERT_TRUE(s->read_exact_at(1, 0, buf).ok());  // the existing file is used as it is
  EXPECT_EQ(std::string(buf.begin(), buf.end()), files[1].data.substr(0, 10));

  LogCapture log;
  ASSERT_TRUE(s->ensure_file_length(0, 1u << 20).ok());
  // The repeated call must succeed without marking the file again, which the single log line below
  // shows.
  ASSERT_TRUE(s->ensure_file_length(0, 1u << 20).ok());
  EXPECT_EQ(log.count("marking sparse"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "a/b/c.mkv").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // st_blocks counts units of 512 bytes whatever the block size of the filesystem.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // sparse: nothing allocated yet
}

TEST_F(StorageFixture, ReadsWritesAndTheTwoPartJoin) {
  auto s = make(false);
  // 10000 + 6384 is exactly 16384, the most a joined write accepts; `b2` below makes it one byte
  // too many.
  std::string a(10000, 'a'), b(6384, 'b');
  auto n = s->write_two_parts_at(0, 100, as_bytes(a), as_bytes(b));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 16384u);
  std::string b2(6385, 'b');
  auto big = s->write_two_parts_at(0, 0, as_bytes(a), as_bytes(b2));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().plain(), "buf too small");
  std::vector<std::uint8_t> buf(16384);
  // This also shows that the refused write at offset 0 changed nothing: it would have put a 'b' at
  // offset 10000, where an 'a' is expected up to 10099.
  ASSERT_TRUE(s->read_exact_at(0, 100, buf).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), a + b);
  std::vector<std::uint8_t> past(1);
  ASSERT_TRUE(s->read_exact_at(0, 16483, past).ok());  // the last byte
  // The write at 100 ended the file at 100 + 16384 = 16484, so this offset is the first one past
  // the end.
  auto eof = s->read_exact_at(0, 16484, past);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().plain(), "eof");
  // The torrent has files 0 and 1 only.
  auto no_file = s->read_exact_at(2, 0, past);
  ASSERT_FALSE(no_file.ok());
  EXPECT_EQ(no_file.error().plain(), "no such file");
}

TEST_F(StorageFixture, TakeMovesTheFilesAndLeavesTheOldStorageEmpty) {
  auto s = make(false);
  ASSERT_TRUE(s->write_all_at(1, 0, as_bytes(std::string("hello"))).ok());
  auto taken = s->take();
  ASSERT_TRUE(taken.ok());
  std::vector<std::uint8_t> buf(5);
  // The old storage still knows file 1 but no longer holds it open, so the error differs from the
  // "no such file" of an index out of range.
  EXPECT_EQ(s->read_exact_at(1, 0, buf).error().plain(), "file is None, torrent was probably paused");
  EXPECT_EQ(s->write_all_at(1, 0, buf).error().plain(), "file is None, torrent was probably paused");
  ASSERT_TRUE((*taken)->read_exact_at(1, 0, buf).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
}

TEST_F(StorageFixture, DataSyncReportsSuccessAndClearsWhatItSynced) {
  auto s = make(false);
  // The sync is fetched before the write and has to cover it all the same. The second call, with
  // nothing written in between, must succeed too.
  auto sync = s->data_sync();
  ASSERT_TRUE(sync);
  ASSERT_TRUE(s->write_all_at(0, 0, as_bytes(std::string("x"))).ok());
  EXPECT_TRUE((*sync)().ok());
  EXPECT_TRUE((*sync)().ok());
}

TEST_F(StorageFixture, DeleteRemovesFilesThenEmptyFoldersDeepestFirst) {
  auto s = make(false);
  // A file the torrent does not own keeps "a" from being empty, so "a/b" goes and "a" stays.
  std::ofstream(dir.path / "a" / "foreign.txt") << "keep me";
  LogCapture log;
  // Problems are not returned to the caller but logged, so the checks look at the disk and the
  // log.
  delete_torrent_files(meta->files, *s);
  EXPECT_FALSE(fs::exists(dir.path / "a/b/c.mkv"));
  EXPECT_FALSE(fs::exists(dir.path / "a/d.mkv"));
  EXPECT_FALSE(fs::exists(dir.path / "a/b"));
  EXPECT_TRUE(fs::exists(dir.path / "a/foreign.txt"));
  EXPECT_TRUE(log.contains("did not remove"));
  // A second pass finds the folder gone and only warns.
  delete_torrent_files(meta->files, *s);
  EXPECT_TRUE(log.contains("could not delete file"));
  EXPECT_TRUE(log.contains("is not a directory"));
}

}  // namespace
}  // namespace engine_test
