// The blocking file bodies: known peers, metainfo files and the offline usage sum.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "records/atomic_file.hpp"
#include "records/blocking_jobs.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace anilist_test;
namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

using test_support::read_file;

std::vector<tcp::endpoint> peers(uint32_t first, size_t count) {
  std::vector<tcp::endpoint> out;
  for (uint32_t i = 0; i < count; ++i)
    out.emplace_back(boost::asio::ip::address_v4(0x0A000000u + first + i), static_cast<unsigned short>(6881));
  return out;
}

// Gives the exact text expected in a .peers file: one formatted peer per line, in list order, with
// a line break after the last one too.
std::string lines(const std::vector<tcp::endpoint>& list) {
  std::string s;
  for (const auto& p : list) s += format_peer(p) + "\n";
  return s;
}

// Forty hex digits in mixed case. The tests look for files under this exact spelling, so the
// stores must not change its case.
const std::string kHash = "0123456789abcdef0123456789ABCDEF01234567";

TEST(KnownPeers, MergeKeepsCurrentFirstThenUnseenOldUpTo200) {
  TempDir dir;
  const fs::path file = dir.path / "meta" / (kHash + ".peers");

  // 250 current + 50 old: the first 200 current.
  std::ofstream(dir.path / "old").close();
  fs::create_directories(dir.path / "meta");
  // The stream is a temporary that closes at the end of the statement, so the old peers are on
  // disk before the job reads them. The folder has to exist first, as a stream does not create it.
  std::ofstream(file) << lines(peers(10000, 50));
  store_metadata_and_peers_job(dir.path / "meta", kHash, std::nullopt, peers(0, 250));
  auto first200 = peers(0, 200);
  EXPECT_EQ(read_file(file), lines(first200));

  // 10 current + 300 old with 5 of the current among them: 10 current then the first 190 others.
  auto old = peers(1000, 300);
  auto current = peers(5000, 5);
  // Picks old peers 0, 7, 14, 21 and 28, so five of the ten current peers are also in the file and
  // must not be written twice.
  for (int i = 0; i < 5; ++i) current.push_back(old[i * 7]);
  std::ofstream(file, std::ios::trunc) << lines(old);
  store_metadata_and_peers_job(dir.path / "meta", kHash, std::nullopt, current);
  // Rebuilds the expected list separately from the job. After the 10 current peers there is room
  // for 190, and with five duplicates skipped the last one taken is old[194].
  std::vector<tcp::endpoint> want = current;
  for (const auto& p : old) {
    if (want.size() == 200) break;
    if (std::find(current.begin(), current.end(), p) == current.end()) want.push_back(p);
  }
  EXPECT_EQ(read_file(file), lines(want));
  EXPECT_EQ(parse_peer_lines(read_file(file)).size(), 200u);

  // No current peers: the file stays.
  store_metadata_and_peers_job(dir.path / "meta", kHash, std::nullopt, {});
  EXPECT_EQ(read_file(file), lines(want));
}

// IPv6 needs brackets so that the port's colon can be told from those of the address. Host names,
// bare IPv6, an empty port and 70000, which is above 65535, are dropped without losing the good
// lines around them. The last line counts even without a line break.
TEST(KnownPeers, AddressFormsAndBadLines) {
  const tcp::endpoint v4(make_address("192.168.1.20"), 51413), v6(make_address("2001:db8::7"), 6881);
  EXPECT_EQ(format_peer(v4), "192.168.1.20:51413");
  EXPECT_EQ(format_peer(v6), "[2001:db8::7]:6881");
  // A line with a carriage return (a hand-edited file) is not an address.
  auto parsed = parse_peer_lines("192.168.1.20:51413\n1.2.3.4:80\r\n\n[2001:db8::7]:6881\n2001:db8::7:6881\nhost:80\n1.2.3.4:70000\n1.2.3.4:\n[::1]:1");
  EXPECT_EQ(parsed, (std::vector<tcp::endpoint>{v4, v6, tcp::endpoint(make_address("::1"), 1)}));
}

TEST(MetainfoStore, WritesOnceAndOnlyForAHexHash) {
  TempDir dir;
  const fs::path meta = dir.path / "metadata";
  store_metainfo_job(meta, kHash, "d4:infod...ee");
  EXPECT_EQ(read_file(meta / (kHash + ".torrent")), "d4:infod...ee");
  // A metainfo file that exists is kept, so the second text is ignored.
  store_metainfo_job(meta, kHash, "other");
  EXPECT_EQ(read_file(meta / (kHash + ".torrent")), "d4:infod...ee");

  // Not a 40-digit hash: neither metainfo nor peers; a path-like text of that length stays put.
  const std::string escape = "../../../../../../../../../../../../etc/x";
  // The three cases fail for different reasons: too short, one digit too long, and the right
  // length with characters that are not hex digits.
  for (const std::string& bad : {std::string("abc"), kHash + "0", escape.substr(0, 40)}) {
    store_metadata_and_peers_job(meta, bad, std::string("x"), peers(0, 3));
    store_metainfo_job(meta, bad, "x");
  }
  // The walk starts above the metadata folder, so a stray file beside it or a leftover temporary
  // would also raise the count.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir.path)) ++files;
  EXPECT_EQ(files, 2u);  // the folder and the one metainfo file

  store_metadata_and_peers_job(meta, std::string(40, 'f'), std::string("meta"), peers(0, 2));
  EXPECT_EQ(read_file(meta / (std::string(40, 'f') + ".torrent")), "meta");
  EXPECT_EQ(read_file(meta / (std::string(40, 'f') + ".peers")), lines(peers(0, 2)));
}

// A folder in the way of the next temporary name makes the temporary write fail.
fs::path block_next_temporary(const fs::path& target) {
  // Temporary names carry a running number. Taking one here reveals the current number n, so the
  // next store will use n + 1. Nothing else may take a temporary name between this call and that
  // store.
  const fs::path probe = temp_path_for(target);
  const std::string name = probe.filename().string();
  // Searching back from size - 5 skips the dot of ".tmp" and finds the one before the number. For
  // "x.123.7.tmp" the rest is "7.tmp", and stoull stops at the dot and returns 7.
  const uint64_t n = std::stoull(name.substr(name.rfind('.', name.size() - 5) + 1));
  const fs::path blocker = target.parent_path() / (target.filename().string() + "." + std::to_string(::getpid()) +
                                                   "." + std::to_string(n + 1) + ".tmp");
  // A directory cannot be opened as a file for writing. The child keeps it from being empty, so a
  // plain remove cannot clear the way either.
  fs::create_directories(blocker / "keep");
  return blocker;
}

TEST(CacheStores, AFailedTemporaryWriteLeavesTheTargetAlone) {
  TempDir dir;
  const fs::path meta = dir.path / "meta";
  fs::create_directories(meta);
  const fs::path torrent = meta / (kHash + ".torrent");
  block_next_temporary(torrent);
  store_metainfo_job(meta, kHash, "d4:infod...ee");
  EXPECT_FALSE(fs::exists(torrent)) << "written in place after the temporary failed";

  const fs::path peers_file = meta / (kHash + ".peers");
  // Unlike metainfo, a peers file is normally rewritten. The old two lines must survive whole,
  // which would not hold if the job truncated the target before its new content was ready.
  std::ofstream(peers_file) << lines(peers(100, 2));
  block_next_temporary(peers_file);
  store_metadata_and_peers_job(meta, kHash, std::nullopt, peers(0, 3));
  EXPECT_EQ(read_file(peers_file), lines(peers(100, 2)));
}

// File sizes are summed at any depth: 1000 bytes two levels down in one folder and 24 in the other
// give 1024. The second folder is optional, and a folder that does not exist adds nothing.
TEST(OfflineUsage, AddsBothFoldersAndReports) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "deep");
  fs::create_directories(dir.path / "b");
  std::ofstream(dir.path / "a" / "deep" / "ep1.mkv") << std::string(1000, 'x');
  std::ofstream(dir.path / "b" / "cover.jpg") << std::string(24, 'y');
  EXPECT_EQ(offline_usage_bytes(dir.path / "a", std::nullopt), 1000u);
  uint64_t sent = 0;
  int repaints = 0;
  offline_usage_job(dir.path / "a", dir.path / "b", [&](uint64_t n) { sent = n; }, [&] { ++repaints; });
  EXPECT_EQ(sent, 1024u);
  EXPECT_EQ(repaints, 1);
  EXPECT_EQ(offline_usage_bytes(dir.path / "missing", dir.path / "b"), 24u);
}

}  // namespace
