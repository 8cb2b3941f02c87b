// The episode file chosen inside a torrent.

#include "torrent/provider/playable_file.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmora_anime::torrent::provider;

// Checks how the video to play is chosen from a torrent's file list, and how such a list is
// numbered. The choice takes an optional preferred id and an optional episode number: a preferred
// video comes first, then the file that names the episode, and size decides when neither settles
// it.
constexpr uint64_t kMiB = 1048576;

// Makes one 700 MiB file for each episode, both ends included. Ids start at 0, so in batch(1, 12)
// episode 5 has id 4.
std::vector<TorrentFileEntry> batch(uint32_t from, uint32_t to) {
  std::vector<TorrentFileEntry> files;
  for (uint32_t n = from; n <= to; ++n)
    files.push_back({"Show/[Group] Show - " + std::string(n < 10 ? "0" : "") + std::to_string(n) + " [1080p].mkv",
                     n - from, 700 * kMiB});
  return files;
}

TEST(PlayableFile, Choices) {
  auto files = batch(1, 12);
  // The ids carry on from the batch's 0 to 11.
  files.push_back({"Show/Extras/NCOP.mkv", 12, 100 * kMiB});
  files.push_back({"Show/info.txt", 13, 1});
  struct Case {
    std::string_view name;
    std::optional<uint64_t> preferred;
    std::optional<uint32_t> episode;
    std::optional<uint64_t> id;  // none: an error
  } cases[] = {
      {"episode named", std::nullopt, 5, 4},
      {"preferred video wins, extra or not", 12, 5, 12},
      {"preferred non-video is ignored", 13, 5, 4},
      {"missing episode of a numbered batch", std::nullopt, 13, std::nullopt},
      {"no episode: largest, the later among equals", std::nullopt, std::nullopt, 11},
  };
  for (const auto& c : cases) {
    // A numbered batch without the wanted episode is an error, not a reason to play the largest
    // file. With no episode given, the twelve files tie at 700 MiB and the last, id 11, wins over
    // the 100 MiB extra.
    auto pick = pick_playable_file(files, c.preferred, c.episode);
    ASSERT_EQ(pick.ok(), c.id.has_value()) << c.name;
    if (c.id) {
      EXPECT_EQ(pick->id, *c.id) << c.name;
    }
  }
  EXPECT_EQ(pick_playable_file(files, std::nullopt, 13).error().message, "Episode 13 is not in this torrent");
}

TEST(PlayableFile, SingleVideoAndNoVideo) {
  std::vector<TorrentFileEntry> one = {{"readme.txt", 0, 10}, {"Movie.MKV", 1, 1}};
  // The only video is taken although its name does not carry episode 99.
  EXPECT_EQ(pick_playable_file(one, std::nullopt, 99)->name, "Movie.MKV");
  std::vector<TorrentFileEntry> none = {{"readme.txt", 0, 10}, {"cover.jpg", 1, 10}};
  EXPECT_EQ(pick_playable_file(none, std::nullopt, 1).error().message, "No playable video files found inside torrent");
  EXPECT_FALSE(pick_playable_file({}, 0, 1));
}

TEST(PlayableFile, SizeRulesWithoutNumbers) {
  // Sizes count in whole MiB up to 500: among files of 500 MiB or more the last one wins.
  std::vector<TorrentFileEntry> files = {{"a.mkv", 0, 900 * kMiB}, {"b.mkv", 1, 600 * kMiB}, {"c.mkv", 2, 20 * kMiB},
                                         {"sample.mkv", 3, 2000 * kMiB}};
  // a.mkv and b.mkv both count as 500, so the later one, id 1, wins. The sample loses despite
  // being the largest, and as no name has a number, asking for episode 3 is not an error.
  EXPECT_EQ(pick_playable_file(files, std::nullopt, 3)->id, 1u);
}

TEST(PlayableFile, NumberedFilesCountFromTheCallersBase) {
  const std::vector<std::pair<std::string, uint64_t>> listing{{"a.mkv", 10}, {"b.mkv", 20}, {"c.mkv", 30}};
  // Turns a listing entry into its name and size; these entries already are such pairs, so they
  // are handed back unchanged.
  auto plain = [](const auto& f) { return f; };
  for (uint64_t base : {0u, 5u}) {
    const auto files = numbered_files(listing, base, plain);
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].name, listing[i].first);
      EXPECT_EQ(files[i].size, listing[i].second);
      EXPECT_EQ(files[i].id, base + i) << "base " << base;
    }
  }
}

}  // namespace
