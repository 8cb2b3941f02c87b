/*
 * Checks two rules for torrent source rows: which audio label a release title gets, and when a
 * list of rows is good enough for one episode and a wanted language. The label test compares a
 * table of titles with exact answers. The list tests build rows through labels_row and
 * counted_rows, then add or change a row so that neighbouring expectations fall on two sides of a
 * limit.
 */
#include <gtest/gtest.h>

#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/source_tags.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

TEST(AudioLabel, Titles) {
  // Several rows differ by one mark. RAW has to be a whole word, so "Rawr" stays Japanese (Sub),
  // and under the [Erai-raws] tag even RAW stays Sub until [No Subs] appears. [HUN] alone gives
  // Non-English (Sub), but with [ENG] beside it the answer is Japanese (Sub).
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[Group] Show - 01 [Multi-Sub]", "Japanese (Sub)"},
      {"[Group] Show - 01 [Multi-Sub] English Dub", "English (Dub)"},
      {"[Group] Show [Dual-Audio]", "Dual Audio"},
      {"[Group] Show - 01 [Multi-Sub][English][Japanese]", "Dual Audio"},
      {"Show 01 [JPN+ENG]", "Dual Audio"},
      {"Show 01 VOSTFR", "French (Dub)"},
      {"Show 01 (RUS)", "Russian (Dub)"},
      {"[Erai-raws] Show - 01", "Japanese (Sub)"},
      {"[Erai-raws] Show - 01 RAW", "Japanese (Sub)"},
      {"[Erai-raws] Show - 01 [No Subs]", "Japanese (Raw)"},
      {"[Ohys-Raws] Show - 01", "Japanese (Raw)"},
      {"Show - 01 RAW", "Japanese (Raw)"},
      {"Show - 01 Rawr", "Japanese (Sub)"},
      {"Шоу - 01 серия", "Non-English (Sub)"},
      {"Шоу - 01 Субтитры", "Non-English (Sub)"},  // Cyrillic letters are lower-cased too
      {"[Group] Show - 01 [1080p]", "Japanese (Sub)"},
      {"Show - 01 🇬🇧", "English (Dub)"},
      {"Show - 01 🇧🇷", "Portuguese (Dub)"},
      {"Show - 01 ESPAÑOL", "Spanish (Dub)"},
      {"Show - 01 [Multi-Sub] озвучка", "Russian (Dub)"},
      {"Show - 01 hardsub", "Japanese (Sub)"},
      {"Show - 01 [HUN]", "Non-English (Sub)"},
      {"Show - 01 [ENG] [hun]", "Japanese (Sub)"},
      {"Show - 01 sub-ita", "Non-English (Sub)"},
      {"Show - 01 feliratok.info", "Non-English (Sub)"},
      {"Show - 01 Korean", "Korean (Dub)"},
      {"Show - 01 Mandarin", "Chinese (Dub)"},
  };
  for (const auto& [title, label] : cases) EXPECT_EQ(audio_language_label(title), label) << title;
}

namespace {

// The label is stored as given and not read from the title. The magnet is the same in each row,
// yet eight rows without a hash have to count as eight, so an equal magnet must not make two rows
// duplicates.
TorrentSource labels_row(std::string title, uint32_t seeders, std::optional<std::string> label,
                  std::optional<std::string> hash = std::nullopt) {
  TorrentSource s;
  s.title = std::move(title);
  s.magnet = "magnet:?xt=urn:btih:x";
  s.seeders = seeders;
  s.language = std::move(label);
  s.info_hash = std::move(hash);
  return s;
}

// The first good rows get 1080p and 20 seeders, the others 720p and 6. For n = 8 and good = 2, G0
// and G1 are good and G2 to G7 merely count.
std::vector<TorrentSource> counted_rows(size_t n, size_t good) {
  std::vector<TorrentSource> rows;
  for (size_t i = 0; i < n; ++i) {
    bool is_good = i < good;
    rows.push_back(labels_row("[G" + std::to_string(i) + "] Show - 05 [" + (is_good ? "1080p" : "720p") + "]",
                       is_good ? 20 : 6, "Japanese (Sub)"));
  }
  return rows;
}

}  // namespace

TEST(EnoughGoodSources, CountsAndGoodRows) {
  // Both limits are tested: seven rows fail even with three good ones, and eight rows pass with
  // two good ones but not with one.
  EXPECT_FALSE(enough_good_sources(counted_rows(7, 3), 5, ""));
  EXPECT_TRUE(enough_good_sources(counted_rows(8, 2), 5, ""));
  EXPECT_FALSE(enough_good_sources(counted_rows(8, 1), 5, ""));
  auto rows = counted_rows(7, 3);
  rows.push_back(labels_row("Show batch", 5, std::nullopt));  // a batch counts as naming the episode
  EXPECT_TRUE(enough_good_sources(rows, 5, "any"));
  // With five seeders the batch was the eighth row. With four it no longer counts and seven are
  // left.
  rows.back().seeders = 4;
  EXPECT_FALSE(enough_good_sources(rows, 5, "any"));
  rows.back() = labels_row("Show - 06", 50, std::nullopt);
  EXPECT_FALSE(enough_good_sources(rows, 5, "any"));
}

TEST(EnoughGoodSources, DuplicatesLanguagesAndDirectRows) {
  auto rows = counted_rows(6, 3);
  // The hashes differ in letter case alone. Six rows plus one make seven; if case mattered, eight
  // rows with five good ones would pass.
  rows.push_back(labels_row("[X] Show - 05 [1080p]", 30, "Japanese (Sub)", "ABCDEF"));
  rows.push_back(labels_row("[Y] Show - 05 [1080p]", 30, "Japanese (Sub)", "abcdef"));
  EXPECT_FALSE(enough_good_sources(rows, 5, ""));  // one hash counts once

  auto raw = counted_rows(7, 3);
  raw.push_back(labels_row("[Z] Show - 05 [1080p]", 30, "Japanese (Raw)"));
  EXPECT_FALSE(enough_good_sources(raw, 5, ""));
  EXPECT_FALSE(enough_good_sources(counted_rows(9, 9), 5, "English (Dub)"));
  // None of these six is good, so the two rows added below must supply both good ones and bring
  // the total to eight. That works only if Dual Audio satisfies a request for an English dub.
  auto dubs = counted_rows(6, 0);
  for (auto& r : dubs) r.language = "English (Dub)";
  dubs.push_back(labels_row("[D] Show - 05 [1080p]", 30, "Dual Audio"));
  dubs.push_back(labels_row("[E] Show - 05 [1080p]", 30, "English (Dub)"));
  EXPECT_TRUE(enough_good_sources(dubs, 5, "English (Dub)"));

  TorrentSource archive = labels_row(std::string(kArchiveDirectTag) + " Show 05", 0, std::nullopt);
  archive.magnet = " https://archive.example/download/show/05.mkv";
  EXPECT_FALSE(enough_good_sources(std::vector<TorrentSource>{archive}, 5, ""));
  // One direct stream row is enough by itself, with no seeders and no other rows. The archive row
  // above also holds a web link but must not be enough alone.
  TorrentSource hls = labels_row("[Direct HLS • RUS] Show 05", 0, std::nullopt);
  hls.magnet = "https://cache.example/05/1080.m3u8";
  EXPECT_TRUE(enough_good_sources(std::vector<TorrentSource>{hls}, 5, ""));
}
