// Our hash check finds exactly the pieces libtorrent finds, for intact, damaged and incomplete data
// of torrents made by libtorrent (pad files, an empty file) and transmission-create (pieces that
// span files).
#include "interop_support.hpp"
#include "initial_check.hpp"

namespace engine_test {
namespace {

// Runs the initial check and libtorrent over the same folder and compares the piece indexes each
// accepts. ours() parses the torrent, opens its files through the filesystem storage and turns the
// resulting bitfield into a list like the one libtorrent_pieces() returns. Every scenario is
// applied to every torrent prepared by the base fixture.
class CheckInterop : public Made {
 protected:
  std::vector<int> ours(const MadeTorrent& t, const fs::path& save) {
    auto parsed = parse_torrent_file(as_bytes(t.bytes));
    EXPECT_TRUE(parsed.ok());
    auto meta = make_torrent_metadata(parsed->info_hash, parsed->info, parsed->info_bytes, t.bytes);
    EXPECT_TRUE(meta.ok());
    auto storage = FilesystemStorageFactory().create_and_init({save / t.name, true}, **meta);
    EXPECT_TRUE(storage.ok());
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> pause{false};
    auto r = initial_check_pieces({**meta, **storage}, progress, pause, nullptr);
    EXPECT_TRUE(r.ok());
    // Progress has to reach the full length for damaged and missing data too: it counts what was
    // checked, not what was valid.
    EXPECT_EQ(progress.load(), (*meta)->total_length());
    std::vector<int> out;
    r->for_each_one([&](std::size_t i) {
      if (i < t.pieces) out.push_back(static_cast<int>(i));
    });
    return out;
  }
  // XOR with a nonzero value always changes the byte. Reading moves the position on, so the write
  // seeks back first.
  static void flip(const fs::path& p, std::uint64_t at) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x5a));
  }
};

TEST_F(CheckInterop, SameVerdictAsLibtorrent) {
  ASSERT_EQ(torrents_.size(), 2u);
  struct Scenario {
    std::string name;
    std::function<void(const fs::path&)> damage;
    bool expect_all;
  };
  const std::vector<Scenario> scenarios = {
      {"intact", [](const fs::path&) {}, true},
      {"flipped byte", [](const fs::path& d) { flip(d / "lt" / "ep01.mkv", 150000); flip(d / "tr" / "b.bin", 33000); }, false},
      {"byte at a file's start", [](const fs::path& d) { flip(d / "lt" / "ep02.mkv", 0); flip(d / "tr" / "b.bin", 0); }, false},
      {"missing file", [](const fs::path& d) { fs::remove(d / "lt" / "ep02.mkv"); fs::remove(d / "tr" / "a.bin"); }, false},
      {"short file", [](const fs::path& d) { fs::resize_file(d / "lt" / "ep01.mkv", 100000); fs::resize_file(d / "tr" / "c" / "d.bin", 5); }, false},
  };
  for (const auto& s : scenarios) {
    for (const auto& t : torrents_) {
      SCOPED_TRACE(s.name + " / " + t.name);
      // Each pair gets a new copy, or damage would pile up across scenarios.
      auto save = copy_data();
      s.damage(save);
      auto got = ours(t, save);
      auto expected = libtorrent_pieces(t, save);
      EXPECT_EQ(got, expected);
      // Equal lists could both be empty, so the count is checked as well.
      if (s.expect_all) EXPECT_EQ(got.size(), t.pieces);
      else EXPECT_LT(got.size(), t.pieces);
    }
  }
}

}  // namespace
}  // namespace engine_test
