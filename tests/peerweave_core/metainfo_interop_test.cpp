// Torrents made by real tools parse to what libtorrent's own parser reports about them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "libpeerweave-core/bencode.hpp"
#include "libpeerweave-core/magnet.hpp"
#include "libpeerweave-core/metainfo.hpp"
#include "support/files.hpp"

namespace libpeerweave {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// Generates the torrents once for the whole suite and shares the folder and the parsed report
// through static members. The tests only read these: the tampering test changes a decoded copy in
// memory, so the order of the tests does not matter.
class MetainfoInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<test_support::TempDir>("peerweave-metainfo");
    dir_ = temp_->path;
    // VELMORA_SOURCE_DIR must be set to the source tree, because the generator script is looked up
    // below it.
    std::string script = std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/tests/peerweave_core/make_torrents.py";
    // The script gets the output folder as its argument, and the shell sends its standard output
    // to report.json, so that output must be pure JSON for the parse below.
    std::string cmd = "/usr/bin/python3 " + script + " " + dir_.string() + " > " + (dir_ / "report.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    report_ = nlohmann::json::parse(read_file(dir_ / "report.json"));
  }
  static void TearDownTestSuite() { temp_.reset(); }

  static inline std::unique_ptr<test_support::TempDir> temp_;
  static inline fs::path dir_;
  static inline nlohmann::json report_;
};

TEST_F(MetainfoInterop, SameInfoHashPiecesAndFilesAsLibtorrent) {
  // A fixed count stops the loops from passing with nothing to check, should the script produce
  // fewer torrents.
  ASSERT_EQ(report_.size(), 4u);
  for (const auto& t : report_) {
    SCOPED_TRACE(t["file"].get<std::string>());
    auto bytes = read_file(t["file"].get<std::string>());
    auto parsed = parse_torrent_file(as_bytes(bytes));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    const auto& info = parsed->info;
    EXPECT_EQ(parsed->info_hash.to_hex(), t["info_hash"].get<std::string>());
    EXPECT_EQ(info.lengths.total_pieces(), t["num_pieces"].get<std::uint32_t>());
    EXPECT_EQ(info.piece_length, t["piece_length"].get<std::uint32_t>());
    EXPECT_EQ(info.total_length(), t["total_size"].get<std::uint64_t>());
    EXPECT_EQ(parsed->trackers().size(), 1u);
    const auto& files = t["files"];
    ASSERT_EQ(info.files.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      // libtorrent shows multi-file paths below the torrent's name.
      std::string path = info.multi_file ? *info.name : "";
      // Parts are joined with a slash, but none goes in front when the path is still empty, so a
      // single-file torrent gives just its own file name.
      for (const auto& part : info.files[i].path) path += (path.empty() ? "" : "/") + part;
      EXPECT_EQ(path, files[i]["path"].get<std::string>());
      EXPECT_EQ(info.files[i].length, files[i]["size"].get<std::uint64_t>());
      EXPECT_EQ(info.files[i].is_padding(), files[i]["pad"].get<bool>());
    }
  }
}

TEST_F(MetainfoInterop, MagnetsFromLibtorrentAndTransmission) {
  for (const auto& t : report_) {
    // Each link must lead to the same v1 hash, name and single tracker as the torrent it was made
    // from.
    for (const auto& link : t["magnets"]) {
      SCOPED_TRACE(link.get<std::string>());
      auto m = parse_magnet(link.get<std::string>());
      ASSERT_TRUE(m.ok()) << m.error().message;
      // Checked before the dereference below, since a link can parse without a v1 hash.
      ASSERT_TRUE(m->info_hash);
      EXPECT_EQ(m->info_hash->to_hex(), t["info_hash"].get<std::string>());
      EXPECT_EQ(m->name, t["name"].get<std::string>());
      EXPECT_EQ(m->trackers.size(), 1u);
    }
  }
}

TEST_F(MetainfoInterop, TamperedHybridPieceLayersAreRefused) {
  auto bytes = read_file(dir_ / "lt_hybrid_multi.torrent");
  auto v = bencode::decode(as_bytes(bytes));
  ASSERT_TRUE(v.ok());
  // This and the reference to the entry below point into the decoded tree, so assigning through
  // them changes what encode(*v) writes later.
  auto& layers = v->dict().at("piece layers").dict();
  ASSERT_FALSE(layers.empty());
  auto& layer = layers.begin()->second;
  std::string changed = layer.bytes();
  // Flipping one bit keeps the length the same, so the size check passes and the failure has to
  // come from the root hash mismatch.
  changed[0] = static_cast<char>(changed[0] ^ 1);
  layer = changed;
  auto tampered = bencode::encode(*v);
  auto r = parse_torrent_file(as_bytes(tampered));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), MetainfoError::Kind::V2PieceLayersRootMismatch);

  // The layer is now one byte short and still carries the flipped bit. Expecting the size error
  // therefore also fixes the order: the length is checked before the root is computed.
  changed.pop_back();
  layer = changed;
  r = parse_torrent_file(as_bytes(bencode::encode(*v)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), MetainfoError::Kind::V2PieceLayersWrongSize);
}

}  // namespace
}  // namespace libpeerweave
