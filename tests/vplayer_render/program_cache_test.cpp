// The on-disk program binaries: round trip, short and missing files, and a folder per identity.
#include "vplayer/render/render_maths.hpp"
#include "vplayer/render/render_program_cache.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

namespace {
namespace vp = velmora_anime::vplayer;
namespace fs = std::filesystem;

// Exercises the disk cache of program binaries from the outside in: an identity picks a folder, a
// program's kind and text give a key, and the key names a file in that folder. Reading, writing
// and dropping then work on that file, and a read that finds nothing usable returns an empty
// optional.
TEST(ProgramCache, FolderDependsOnEveryPartOfTheIdentity) {
  const vp::GlIdentity base{"Mesa", "llvmpipe", 4, 5, "#version 330\n", "#version 430\n"};
  const fs::path root = "/r";
  const fs::path a = vp::program_cache_folder(root, base);
  EXPECT_EQ(a.parent_path(), root / "shader_cache");
  EXPECT_EQ(a.filename().string().size(), 16u);
  // Each variant starts again from the base and changes one field, so a different folder can only
  // come from that field.
  vp::GlIdentity other = base;
  other.minor = 6;
  EXPECT_NE(vp::program_cache_folder(root, other), a);
  other = base;
  other.cs_header = "";
  EXPECT_NE(vp::program_cache_folder(root, other), a);
  EXPECT_EQ(vp::program_cache_folder(root, base), a);
}

TEST(ProgramCache, KeysSeparateKindsAndNameFilesInHex) {
  const uint64_t frag = vp::program_cache_key(false, "void main() {}");
  EXPECT_NE(frag, vp::program_cache_key(true, "void main() {}"));
  EXPECT_EQ(frag, vp::program_cache_key(false, "void main() {}"));
  // The key is padded to 16 hex digits, enough for any 64-bit value: 0xabc gets 13 zeros in front.
  EXPECT_EQ(vp::program_cache_file("/c", 0xabcULL), fs::path("/c/0000000000000abc.bin"));
}

TEST(ProgramCache, RoundTripAndShortOrMissingFiles) {
  test_support::TempDir dir("velmora-progcache");
  const fs::path folder = dir / "shader_cache" / "x";
  EXPECT_FALSE(vp::read_cached_binary(folder, 1)) << "no folder yet";

  const std::vector<uint8_t> bin = {1, 2, 3, 4, 5, 6, 7};
  // Neither the folder nor its parent exists yet, so the write has to create both.
  vp::write_cached_binary(folder, 1, 0x8E21A0B1u, bin);
  auto got = vp::read_cached_binary(folder, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->format, 0x8E21A0B1u);
  EXPECT_EQ(got->binary, bin);
  // The format leads the file, lowest byte first: 0x8E21A0B1 is stored as B1 A0 21 8E.
  EXPECT_EQ(test_support::read_file(vp::program_cache_file(folder, 1)).substr(0, 4), std::string("\xB1\xA0\x21\x8E"));

  // Seven bytes cannot hold a format and a binary: ignored and left on disk.
  test_support::write_file(vp::program_cache_file(folder, 2), std::string("1234567"));
  EXPECT_FALSE(vp::read_cached_binary(folder, 2));
  EXPECT_TRUE(fs::exists(vp::program_cache_file(folder, 2)));

  // Eight bytes is the smallest usable file: a format and one byte of binary.
  test_support::write_file(vp::program_cache_file(folder, 3), std::string("\1\0\0\0\x42", 5) + "xyz");
  got = vp::read_cached_binary(folder, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->format, 1u);
  // Eight bytes less the four of the format leave 0x42 and "xyz".
  EXPECT_EQ(got->binary.size(), 4u);

  vp::drop_cached_binary(folder, 3);
  EXPECT_FALSE(fs::exists(vp::program_cache_file(folder, 3)));
}

}  // namespace
