// The home feed and early-release files in the cache folder.

#include <gtest/gtest.h>


#include "anilist/home_cache.hpp"
#include "support.hpp"

namespace {

using namespace velmora_anime;
using namespace velmora_anime::anilist;
using namespace anilist_test;
namespace fs = std::filesystem;

using test_support::read_file;
using test_support::write_file;

// Follows the file through its life: missing, written, read back equal, damaged, and written
// again.
TEST(HomeFeedCache, WritesOneLineAndReadsItBack) {
  TempDir dir;
  EXPECT_FALSE(load_home_feed_cache_in(dir.path).has_value());

  // The line break in the title must be escaped when written, or the one-line check below would
  // fail.
  Anime full = sample_show(1, "Multi\nLine");
  // The negative last value checks that signed times survive the round trip.
  full.next_airing = AiringSchedule{3, 1763000000, -20};
  full.description = "<b>bold</b>";
  const std::vector<Anime> trending{full, sample_show(2)}, seasonal{}, airing{sample_show(3)};
  // The folder "new" does not exist yet, so saving has to create it.
  save_home_feed_cache_in(dir.path / "new", trending, seasonal, airing);

  const std::string text = read_file(dir.path / "new" / "anilist_home.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"trending":[{"id":1,)")) << text;
  auto back = load_home_feed_cache_in(dir.path / "new");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (CachedHomeFeeds{trending, seasonal, airing}));

  // A file cut in the middle gives nothing, and the next save writes a whole one.
  write_file(dir.path / "new" / "anilist_home.json", text.substr(0, text.size() / 2));
  // A damaged file reads like a missing one: no value and no exception.
  EXPECT_FALSE(load_home_feed_cache_in(dir.path / "new").has_value());
  save_home_feed_cache_in(dir.path / "new", {}, seasonal, airing);
  EXPECT_EQ(load_home_feed_cache_in(dir.path / "new")->airing, airing);
}

// The order in which tickets were taken decides, not the order in which the saves run.
TEST(HomeFeedCache, OlderSaveNeverReplacesANewerOne) {
  TempDir dir;
  const SaveTicket older = take_save_ticket();
  const SaveTicket newer = take_save_ticket();
  save_home_feed_cache_in(dir.path, {sample_show(2)}, {}, {}, newer);
  // This save comes last but holds the earlier ticket, so it must leave the file alone; show 2
  // remains.
  save_home_feed_cache_in(dir.path, {sample_show(1)}, {}, {}, older);
  EXPECT_EQ(load_home_feed_cache_in(dir.path)->trending.at(0).id, 2u);
}

TEST(HomeFeedCache, EarlyReleasesAndClearing) {
  TempDir dir;
  const fs::path cache = dir.path / "cache";
  const fs::path covers = dir.path / "covers";
  // The second record uses 0 and -1 to show that such values are stored as they are and not
  // treated as absent.
  std::vector<PersistedEarlyRelease> releases{{sample_show(5), 4, 1700000000, 1700000100},
                                              {sample_show(6), 0, -1, 0}};
  save_early_releases_in(cache, releases);
  const std::string text = read_file(cache / "early_releases.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"([{"anime":{"id":5,)"));
  EXPECT_EQ(load_early_releases_in(cache), releases);

  save_home_feed_cache_in(cache, {sample_show(1)}, {}, {});
  // A nested folder makes sure that clearing the covers works at every depth while the top folder
  // itself stays.
  fs::create_directories(covers / "sub");
  write_file(covers / "sub" / "a.jpg", "x");
  // In the cache folder only the known files may go; an unrelated one must survive.
  write_file(cache / "keep.txt", "x");
  clear_cache_files(covers, cache);
  EXPECT_FALSE(load_home_feed_cache_in(cache).has_value());
  EXPECT_TRUE(load_early_releases_in(cache).empty());
  EXPECT_TRUE(fs::is_directory(covers));
  EXPECT_TRUE(fs::is_empty(covers));
  EXPECT_TRUE(fs::exists(cache / "keep.txt"));

  // Nothing to delete and no cover folder yet: no harm, the folder is made.
  clear_cache_files(dir.path / "new-covers", cache);
  EXPECT_TRUE(fs::is_directory(dir.path / "new-covers"));
  // Both folders are optional, and having neither must simply do nothing.
  clear_cache_files(std::nullopt, std::nullopt);
}

}  // namespace
