// What the stream service keeps on disk and fetches around it: the public tracker list and its
// cache, the stream cache prune, the metadata folder, known peers and cached .torrent files.

#include <gtest/gtest.h>

#include <rt/runtime.hpp>
#include <rt/time.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "libpeerweave-core/metainfo.hpp"
#include "records/blocking_jobs.hpp"
#include "support/files.hpp"
#include "support/fixture_server.hpp"
#include "support/wait.hpp"
#include "test_runtime.hpp"
#include "torrent/engine/stream_cache.hpp"
#include "torrent/engine/stream_start.hpp"
#include "torrent/engine/torrent_add.hpp"
#include "torrent/engine/torrent_file_list.hpp"
#include "torrent/engine/tracker_list.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmora_anime;
using namespace velmora_anime::torrent::engine;
using test_support::TempDir;
using test_support::read_file;
using test_support::write_file;
using test_support::FixtureServer;
using test_support::Reply;

rt::Runtime& stream_files_runtime() { return stream_test::shared_runtime(); }

// Sets access and modification time to `age` ago, in whole seconds. AT_SYMLINK_NOFOLLOW makes the
// call change a link itself and not its target, which the linked folder case of the prune test
// needs. Creating an entry in a folder renews the folder's time, so set ages after everything
// inside exists. A failed ASSERT leaves only this helper, not the calling test.
void set_age(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// `bytes` of real data (allocated on disk).
void write_bytes(const fs::path& p, size_t bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, std::string(bytes, 'x'));
}

// Writes https first and udp last, the reverse of the order the parser must return, so a correct
// result cannot come from merely keeping file order. The http lines end in CRLF and the udp lines
// carry outer blanks to exercise trimming.
std::string tracker_lines(size_t udp, size_t http, size_t https) {
  std::string out;
  for (size_t i = 0; i < https; ++i) out += fmt::format("https://s{}.example:443/announce\n", i);
  for (size_t i = 0; i < http; ++i) out += fmt::format("http://h{}.example:80/announce\r\n", i);
  for (size_t i = 0; i < udp; ++i) out += fmt::format("  udp://u{}.example:6969/announce  \n", i);
  return out;
}

TEST(TrackerList, ParsingKeepsUdpFirstAndSixtyFive) {
  const auto list =
      parse_tracker_list("# comment\n\nwss://tracker.example/announce\nnot a url\n" + tracker_lines(30, 40, 30));
  // 30 udp, 40 http and 30 https make 100 usable trackers. The cut at 65 keeps all 30 udp and the
  // first 35 http, h0 to h34, and no https. ASSERT stops the test here because the checks below
  // index up to 64.
  ASSERT_EQ(list.size(), 65u);
  EXPECT_EQ(list[0], "udp://u0.example:6969/announce");
  EXPECT_EQ(list[29], "udp://u29.example:6969/announce");
  EXPECT_EQ(list[30], "http://h0.example:80/announce") << "CRLF lines parse as LF ones";
  EXPECT_EQ(list[64], "http://h34.example:80/announce");
  EXPECT_TRUE(parse_tracker_list("# only comments\n\nws://x.example/announce\n").empty());

  const auto built_in = default_trackers();
  EXPECT_EQ(built_in.size(), 27u);
  // The three counts add up to 27, the full size, so no built-in tracker uses another scheme.
  size_t udp = 0, http = 0, https = 0;
  for (const auto& url : built_in) {
    EXPECT_TRUE(url.ends_with("/announce")) << url;
    udp += url.starts_with("udp://");
    http += url.starts_with("http://");
    https += url.starts_with("https://");
  }
  EXPECT_EQ(std::tuple(udp, http, https), std::tuple(21u, 4u, 2u));
}

// The steps share one folder and one server, so their order matters: each step starts from the
// cache file and the request count that the one before left behind.
TEST(TrackerList, CacheFreshStaleMissingAndFailedDownloads) {
  TempDir dir;
  FixtureServer server;
  server.route("/list", Reply::text(tracker_lines(2, 1, 0)));
  const fs::path cache = dir.path / "trackers_all.txt";
  StreamLimits limits;
  // Blocks until the list is returned, which for a stale cache is before its refresh has finished.
  auto load = [&] { return stream_files_runtime().block_on(load_tracker_list(dir.path, server.url("/list"), limits)); };

  // Missing: downloaded now and stored.
  EXPECT_EQ(load().size(), 3u);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(cache), tracker_lines(2, 1, 0));

  // 23 hours old: used as it is, nothing asked.
  write_file(cache, tracker_lines(1, 0, 0));
  set_age(cache, 23h);
  // The cache holds one tracker and the server offers three, so the size of the result tells which
  // of them was used.
  EXPECT_EQ(load(), (std::vector<std::string>{"udp://u0.example:6969/announce"}));
  EXPECT_EQ(server.requests().size(), 1u);

  // 25 hours old: used now, refreshed in the background.
  set_age(cache, 25h);
  EXPECT_EQ(load().size(), 1u);
  // The second request proves that a refresh began. The wait for the file content after it also
  // keeps a late write of that refresh from landing on the files which the loop below prepares.
  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  EXPECT_TRUE(test_support::wait_until([&] { return read_file(cache) == tracker_lines(2, 1, 0); }, 10s,
                                       "the refreshed tracker list"));

  // A cache of nothing usable counts as missing; a failed or empty download leaves the file alone
  // and no temporary file behind.
  for (auto reply : {Reply::with_status(404), Reply::with_status(503), Reply::text("# nothing\n")}) {
    // Writing the file makes it new again, so only its content, not its age, can cause the
    // download. It is written anew for each of the three replies.
    write_file(cache, "# comments only\n");
    server.route("/list", reply);
    EXPECT_TRUE(load().empty());
    EXPECT_EQ(read_file(cache), "# comments only\n");
  }
  // The cache file must be the only regular file left; a forgotten temporary file, whose name
  // starts with a dot, would be counted too.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(tracker_list_tmp_path(dir.path).filename().string().starts_with(".trackers_all.txt."));
}

TEST(StreamCache, PruneRemovesTheOldestUntilTheCapHolds) {
  TempDir dir;
  constexpr size_t kMiB = 1 << 20;
  // Four torrent folders of 3 MiB stand in for 3 GiB each against a cap of 10 MiB.
  for (int i = 0; i < 4; ++i) {
    // Each folder holds 2 MiB directly and 1 MiB one level down, so both sizes and ages have to be
    // gathered through subfolders.
    write_bytes(dir.path / fmt::format("torrent{}", i) / "a.mkv", 2 * kMiB);
    write_bytes(dir.path / fmt::format("torrent{}", i) / "sub" / "b.mkv", kMiB);
  }
  set_age(dir.path / "torrent2" / "sub" / "b.mkv", 50h);  // the newest file decides a folder's age
  set_age(dir.path / "torrent2" / "a.mkv", 50h);
  set_age(dir.path / "torrent2" / "sub", 50h);
  set_age(dir.path / "torrent2", 50h);
  write_bytes(dir.path / ".bitv" / "x.bitv", 100);
  // The metadata folder and the tracker list add 25 MiB that must not count towards the cap. If
  // they did, the first prune below would already have to remove something.
  write_bytes(dir.path / ".meta" / "big", 20 * kMiB);
  write_bytes(dir.path / "trackers_all.txt", 5 * kMiB);
  // A sparse file occupies nothing, whatever its length.
  {
    // Extending an empty file by resizing sets its length without writing data. Its 100 MiB would
    // break every cap below if length were counted instead of occupied blocks.
    const fs::path sparse = dir.path / "sparse.mkv";
    std::ofstream(sparse).close();
    fs::resize_file(sparse, 100 * kMiB);
  }
  EXPECT_LT(cache_size_on_disk(dir.path / "sparse.mkv").bytes, kMiB);

  // The torrent data is 4 × 3 = 12 MiB. The cap of 13 leaves a spare MiB for what the file system
  // itself adds, such as folder blocks.
  EXPECT_EQ(prune_stream_cache(dir.path, 12 * kMiB + kMiB), 0u) << "within the cap: nothing goes";
  // 12 MiB is over the cap of 10, and removing the oldest folder brings it to 9, so the prune
  // stops after torrent2. The upper bound on the freed bytes allows 64 KiB for file system
  // overhead while ruling out a second folder.
  const uint64_t freed = prune_stream_cache(dir.path, 10 * kMiB);
  EXPECT_GE(freed, 3 * kMiB);
  EXPECT_LT(freed, 3 * kMiB + 64 * 1024);
  EXPECT_FALSE(fs::exists(dir.path / "torrent2"));
  EXPECT_FALSE(fs::exists(dir.path / ".bitv")) << "fast-resume bitfields go with removed data";
  for (auto kept : {"torrent0", "torrent1", "torrent3", ".meta", "trackers_all.txt", "sparse.mkv"})
    EXPECT_TRUE(fs::exists(dir.path / kept)) << kept;

  // A link to a folder elsewhere goes by itself; what it points to stays.
  TempDir outside;
  write_bytes(outside.path / "keep.mkv", 4 * kMiB);
  fs::create_directory_symlink(outside.path, dir.path / "linked");
  // Makes the link the oldest entry, so the prune comes to it first.
  set_age(dir.path / "linked", 100h);
  // A link counts as nothing: its target's 4 MiB are neither measured nor credited as freed.
  EXPECT_EQ(cache_size_on_disk(dir.path / "linked").bytes, 0u);
  // 9 MiB of torrent data remain against a cap of 5. Dropping the link gains nothing, and one
  // folder leaves 6, so two folders have to go; the check only asks for at least 3 MiB.
  EXPECT_EQ(prune_stream_cache(dir.path, 5 * kMiB) >= 3 * kMiB, true);
  EXPECT_TRUE(fs::exists(outside.path / "keep.mkv"));
}

TEST(StreamCache, MetadataFolderKeepsTheNewest400) {
  TempDir dir;
  // File 0 is 1000 hours old and file 400 is 600 hours old, so with 401 files the one over the
  // limit is file 0. The names are 40 hex digits, like those of real cached torrents.
  for (int i = 0; i < 401; ++i) {
    const fs::path f = dir.path / fmt::format("{:040x}.torrent", i);
    write_file(f, "x");
    set_age(f, std::chrono::hours(1000 - i));
  }
  fs::create_directory(dir.path / "folder");
  // Older than every file, the folder would be the first to go if folders were counted.
  set_age(dir.path / "folder", 5000h);
  trim_meta_folder(dir.path);
  EXPECT_FALSE(fs::exists(dir.path / fmt::format("{:040x}.torrent", 0)));
  EXPECT_TRUE(fs::exists(dir.path / fmt::format("{:040x}.torrent", 1)));
  EXPECT_TRUE(fs::exists(dir.path / "folder")) << "folders are not the metadata files";
}

// Builds the info dictionary by hand. Bencoding wants the keys in sorted order and each string
// preceded by its length in bytes, hence name.size(). A 3-byte file fits in one 16384-byte piece,
// so `pieces` holds a single 20-byte hash. That hash is filler, which is enough for parsing
// because no file data is checked against it.
std::string single_file_torrent(const std::string& name) {
  const std::string info = fmt::format("d6:lengthi3e4:name{}:{}12:piece lengthi16384e6:pieces20:{}e", name.size(), name,
                                       std::string(20, 'p'));
  return libpeerweave::make_torrent_file(libpeerweave::as_bytes(info), {});
}

TEST(StreamCache, CachedTorrentsAndKnownPeers) {
  // This test works in the folder that meta_dir() names, not in a TempDir, because the functions
  // under test take only a hash. The made-up hashes are one letter repeated, a different letter
  // for each case, so that the cases do not meet.
  const fs::path meta = meta_dir();
  fs::create_directories(meta);
  const std::string torrent = single_file_torrent("a.mkv");
  const std::string hash = libpeerweave::parse_torrent_file(libpeerweave::as_bytes(torrent))->info_hash.to_hex();

  write_file(meta / (hash + ".torrent"), torrent);
  // A cached file is returned only if its content has the info hash that its name claims; on a
  // mismatch or unreadable content it is deleted, as the cases below show.
  EXPECT_EQ(cached_torrent_load(hash), torrent);
  EXPECT_EQ(cached_torrent_load(std::string(40, 'f')), std::nullopt);
  write_file(meta / (std::string(40, 'e') + ".torrent"), torrent);
  EXPECT_EQ(cached_torrent_load(std::string(40, 'e')), std::nullopt) << "another torrent's bytes";
  EXPECT_FALSE(fs::exists(meta / (std::string(40, 'e') + ".torrent"))) << "removed when read";
  write_file(meta / (std::string(40, 'd') + ".torrent"), "garbage");
  EXPECT_EQ(cached_torrent_load(std::string(40, 'd')), std::nullopt);
  EXPECT_FALSE(fs::exists(meta / (std::string(40, 'd') + ".torrent")));
  // Three characters of path plus 37 of the hash make 40, so a check of length alone would let
  // this climb out of the folder.
  EXPECT_EQ(cached_torrent_load("../" + hash.substr(3)), std::nullopt);

  std::string peers;
  for (int i = 0; i < 250; ++i) peers += fmt::format("10.0.{}.{}:{}\n", i / 200, i % 200 + 1, 6881 + i);
  peers += "[2001:db8::1]:1\n";
  write_file(meta / (hash + ".peers"), "1.2.3.4:5\r\n" + peers);
  const auto loaded = load_cached_peers(hash);
  ASSERT_EQ(loaded.size(), 200u);
  EXPECT_EQ(loaded.front().port(), 6881) << "a line with a carriage return is no address";

  // The job gathers both kinds of cached data for one hash. For an unknown hash it gives empty
  // peers and no metainfo rather than an error.
  const auto job = cached_torrent_lookup_job(hash);
  EXPECT_EQ(job.peers.size(), 200u);
  EXPECT_EQ(job.metainfo, torrent);
  const auto none = cached_torrent_lookup_job(std::string(40, 'c'));
  EXPECT_TRUE(none.peers.empty());
  EXPECT_FALSE(none.metainfo);
}

// The known peers written on release come from the torrent's per-peer statistics, most bytes
// received first; keys are address text, IPv6 bracketed.
TEST(StreamCache, KnownPeersAreTheStatisticsMostFetchedFirst) {
  std::map<std::string, libpeerweave::PeerStats> stats;
  // operator[] creates the entry with default statistics, so only the byte count differs between
  // peers.
  const auto add = [&](std::string key, std::uint64_t fetched) { stats[std::move(key)].fetched_bytes = fetched; };
  add("10.0.0.1:6881", 5);
  add("[2001:db8::1]:2", 50);
  // A peer that delivered nothing is still kept, at the end of the list.
  add("10.0.0.3:3", 0);
  add("10.0.0.2:7", 5);
  // This key has the highest count, so it would lead the list if text that is no address were not
  // dropped.
  add("not an address", 99);
  const auto got = peers_by_fetched_bytes(stats);
  std::vector<std::string> text;
  for (const auto& p : got) text.push_back(format_peer(p));
  // The two peers with 5 bytes each come out in the order of their keys in the map, whatever order
  // they were added in.
  EXPECT_EQ(text, (std::vector<std::string>{"[2001:db8::1]:2", "10.0.0.1:6881", "10.0.0.2:7", "10.0.0.3:3"}));
  EXPECT_TRUE(peers_by_fetched_bytes({}).empty());
}

}  // namespace

namespace stream_test {
namespace {

// The names the episode choice reads: path components joined with "/", bytes that are not UTF-8
// replaced, numbered from 0 in the torrent's order.
TEST(TorrentFileEntries, NamesAreJoinedUtf8) {
  libpeerweave::InfoDict info;
  info.files.push_back({{"Show", "Show - 01 [1080p].mkv"}, 100});
  // The byte 0xff can never occur in UTF-8. The escape ends at "o" because that is no hex digit; a
  // letter from a to f in its place would be read as part of the number.
  info.files.push_back({{"Show", "Sh\xffow - 02.mkv"}, 200});
  const auto entries = velmora_anime::torrent::engine::torrent_file_entries(info);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Show/Show - 01 [1080p].mkv");
  // EF BF BD is the replacement character U+FFFD in UTF-8: one bad byte becomes one such character
  // and the text around it stays.
  EXPECT_EQ(entries[1].name, "Show/Sh\xEF\xBF\xBDow - 02.mkv");
  EXPECT_EQ(entries[1].id, 1u);
  EXPECT_EQ(entries[1].size, 200u);
}

}  // namespace
}  // namespace stream_test
