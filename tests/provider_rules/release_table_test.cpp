// The release-title table: hundreds of titles in the shapes real indexes use, each with its
// resolution, audio label, batch nature and keep/drop answer known from how it was made.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "torrent/provider/language_labels.hpp"
#include "torrent/provider/quality.hpp"
#include "torrent/provider/release_classify.hpp"
#include "torrent/provider/release_filter.hpp"
#include "torrent/provider/release_title.hpp"
#include "torrent/provider/unicode_text.hpp"

using namespace velmora_anime;
using namespace velmora_anime::torrent::provider;

namespace {

// Holds the input and the expected answers from one line of the table. show must be a key of
// shows(), wanted is the episode asked for, and keep is the answer of the strict check.
struct TitleRow {
  std::string show;
  uint32_t wanted = 0;
  TorrentSource source;
  std::string resolution;
  std::string audio;
  bool batch = false;
  bool keep = false;
};

// The path starts at VELMORA_SOURCE_DIR, or at the working directory if that is unset. A file that
// cannot be opened is reported here and gives an empty list. EXPECT is used because ASSERT cannot
// return from a function that has a result.
std::vector<TitleRow> load_rows() {
  const char* root = std::getenv("VELMORA_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/tests/provider_rules/release_titles.tsv";
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<TitleRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    // std::getline gives no last field when a line ends with a tab, so an empty ninth column is
    // counted as eight and the line is refused. Absent values are therefore written as "-".
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    EXPECT_EQ(cols.size(), 9u) << line;
    // The check above only reports the error. Without this skip, a short line would be read past
    // the end of cols.
    if (cols.size() != 9) continue;
    TitleRow r;
    r.show = cols[0];
    r.wanted = static_cast<uint32_t>(std::stoul(cols[1]));
    r.source.title = cols[2];
    r.source.magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    r.source.size = cols[3];
    r.source.seeders = 50;
    if (cols[4] != "-") r.source.file_idx = std::stoull(cols[4]);
    r.resolution = cols[5] == "-" ? "" : cols[5];
    r.audio = cols[6];
    r.batch = cols[7] == "1";
    r.keep = cols[8] == "1";
    rows.push_back(std::move(r));
  }
  return rows;
}

Anime make_show(std::string english, std::string romaji, std::optional<uint32_t> episodes,
                std::string status, int32_t year) {
  Anime a;
  a.title.english = std::move(english);
  a.title.romaji = std::move(romaji);
  a.episodes = episodes;
  a.status = std::move(status);
  a.format = "TV";
  a.season_year = year;
  return a;
}

// The three shows lead to different rules: a finished first season, a running sequel, and a show
// from 1999 without an episode count, which the filter treats as long-running.
std::map<std::string, Anime> shows() {
  return {
      {"harbor", make_show("Sky Harbor Chronicles", "Sora no Minato Monogatari", 12, "FINISHED", 2022)},
      {"harbor2", make_show("Sky Harbor Chronicles Season 2", "Sora no Minato Monogatari 2nd Season", 12,
                            "RELEASING", 2024)},
      {"voyage", make_show("Pirate Voyage", "Kaizoku Kouro", std::nullopt, "RELEASING", 1999)},
  };
}

ReleaseFilter filter_for(const Anime& a, uint32_t episode) {
  return build_release_filter(a, {episode});
}

}  // namespace

// Without this lower limit, a table that was emptied or cut short would let the loops below pass
// with little or nothing checked.
TEST(ReleaseTitleTable, HasHundredsOfRows) { EXPECT_GE(load_rows().size(), 300u); }

TEST(ReleaseTitleTable, ResolutionAndAudioLabel) {
  for (const auto& r : load_rows()) {
    auto res = title_resolution(r.source.title);
    EXPECT_EQ(res.value_or(""), r.resolution) << r.source.title;
    EXPECT_EQ(audio_language_label(r.source.title), r.audio) << r.source.title;
  }
}

TEST(ReleaseTitleTable, BatchMarkers) {
  for (const auto& r : load_rows()) {
    // The title is lower-cased first because the batch check gets lower-case text. unicode_lower
    // also handles letters outside ASCII.
    EXPECT_EQ(is_batch_release(unicode_lower(r.source.title)), r.batch) << r.source.title;
  }
}

TEST(ReleaseTitleTable, StrictClassification) {
  auto all = shows();
  for (const auto& r : load_rows()) {
    // at() throws on a show key that is not in the map, so a typing error in the table fails the
    // test instead of testing an empty show.
    ReleaseFilter f = filter_for(all.at(r.show), r.wanted);
    EXPECT_EQ(classify_release(f, r.source, true), r.keep) << r.show << " ep " << r.wanted << ": " << r.source.title;
  }
}
