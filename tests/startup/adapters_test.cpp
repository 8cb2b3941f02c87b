/*
 * Checks how graphics adapters are read from a DRM-style folder tree and how a primary and an
 * offload adapter are chosen among them. Most cases write a small tree into a temporary folder,
 * run discovery on it and compare the chosen indexes, which come back as decimal strings. A tie
 * between two entries with the same index cannot be laid out as folders, so that case hands lists
 * straight to the pick functions.
 */
#include "platform/adapters.hpp"
#include "support/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024ull * 1024;
// MiB is 64 bits wide, so products such as 8 * GiB do not wrap as they would in 32 bits.
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint32_t kNvidia = 0x10de, kIntel = 0x8086, kAmd = 0x1002;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // code under test reads it. The folders must exist first because ofstream does not create them.
  std::ofstream(p) << text;
}

// A kernel DRM folder with one card per adapter: cardN with its PCI vendor and VRAM counter.
struct Card {
  uint32_t index;
  uint32_t vendor;
  uint64_t memory;
};
void write_cards(const fs::path& root, const std::vector<Card>& cards) {
  // Needed for the empty card list, which should test an existing folder without cards rather than
  // a missing one.
  fs::create_directories(root);
  for (const auto& c : cards) {
    const fs::path dev = root / ("card" + std::to_string(c.index)) / "device";
    // The width of 6 counts the "0x", so 0x10de is written as "0x10de", the form the hand-written
    // trees below use.
    write(dev / "vendor", fmt::format("{:#06x}\n", c.vendor));
    write(dev / "mem_info_vram_total", std::to_string(c.memory) + "\n");
  }
}

TEST(AdapterChoice, DiscoveryOverTheCardsItFinds) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* what;
    std::vector<Card> cards;
    Opt primary, offload;
  };
  // The primary is the adapter with the most memory, at least 1 GiB, and the lower index wins a
  // tie. The offload adapter needs a primary of another vendor and little memory of its own: 2 GiB
  // is already too much. In the four-card row, cards 2 and 3 tie at 256 MiB and beat card 1 with
  // 512 MiB, so "2" is expected.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt},
      {"dGPU 8 GiB + iGPU of another vendor 128 MiB", {{0, kNvidia, 8 * GiB}, {1, kIntel, 128 * MiB}}, "0", "1"},
      {"iGPU listed first", {{0, kIntel, 128 * MiB}, {1, kNvidia, 8 * GiB}}, "1", "0"},
      {"only the dGPU", {{0, kNvidia, 8 * GiB}}, "0", std::nullopt},
      {"equal memory: lower index", {{3, kAmd, 4 * GiB}, {1, kNvidia, 4 * GiB}}, "1", std::nullopt},
      {"most memory wins", {{0, kAmd, 2 * GiB}, {1, kAmd, 6 * GiB}}, "1", std::nullopt},
      {"exactly 1 GiB qualifies", {{2, kAmd, GiB}}, "2", std::nullopt},
      {"nothing reaches 1 GiB", {{0, kAmd, GiB - 1}, {1, kIntel, 0}}, std::nullopt, std::nullopt},
      {"same-vendor small adapter is not offloaded", {{0, kNvidia, 8 * GiB}, {1, kNvidia, 256 * MiB}}, "0",
       std::nullopt},
      {"least memory among other vendors, first on a tie",
       {{0, kNvidia, 8 * GiB}, {1, kIntel, 512 * MiB}, {2, kAmd, 256 * MiB}, {3, kIntel, 256 * MiB}}, "0", "2"},
      {"a second big adapter of another vendor is no offload", {{0, kNvidia, 8 * GiB}, {1, kAmd, 2 * GiB}}, "0",
       std::nullopt},
  };
  test_support::TempDir dir("velmora-drm-choice");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own numbered folder, otherwise cards of an earlier case would still be
    // found.
    const fs::path root = dir.path / std::to_string(n++);
    write_cards(root, c.cards);
    auto r = discover_adapters(root);
    EXPECT_EQ(r.primary_adapter, c.primary);
    EXPECT_EQ(r.offload_adapter, c.offload);
  }
}

// Two entries of one index cannot come from the kernel's list; the rule still settles them.
TEST(AdapterChoice, FullEqualityKeepsTheLaterAdapter) {
  // With memory and index both equal, the two functions settle the tie in opposite ways: the first
  // returns the later entry, the second the earlier one. The kNvidia argument is the primary's
  // vendor, which the offload adapter must not share.
  EXPECT_EQ(pick_dgpu_adapter({{4 * GiB, 1, kAmd, "a"}, {4 * GiB, 1, kAmd, "b"}})->name, "b");
  EXPECT_EQ(pick_igpu_adapter({{256 * MiB, 1, kIntel, "a"}, {256 * MiB, 1, kIntel, "b"}}, kNvidia)->name, "a");
}

TEST(AdapterList, ReadsDrmCards) {
  test_support::TempDir dir("velmora-drm");
  const fs::path root = dir.path;
  write(root / "card0/device/vendor", "0x1002\n");
  write(root / "card0/device/device", "0x73bf\n");
  write(root / "card0/device/mem_info_vram_total", "17163091968\n");
  // This card has no VRAM counter. It is still listed, with 0 bytes of memory, and can still
  // become the offload adapter.
  write(root / "card1/device/vendor", "0x8086\n");
  write(root / "card1/device/device", "0x9a49\n");
  write(root / "card0-HDMI-A-1/status", "connected\n");  // a connector, not an adapter
  fs::create_directories(root / "card2/device");         // no PCI vendor: virtual device
  write(root / "renderD128/device/vendor", "0x1002\n");
  write(root / "card16/device/vendor", "0x1002\n");  // past the 16-adapter limit

  auto list = platform::enumerate_adapters(root);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 0u);
  EXPECT_EQ(list[0].vendor_id, 0x1002u);
  // This is 16 GiB less 16 MiB, a value that would be cut off in a 32-bit field.
  EXPECT_EQ(list[0].dedicated_video_memory, 17163091968ull);
  EXPECT_NE(list[0].name.find("0x1002:0x73bf"), std::string::npos) << list[0].name;
  EXPECT_EQ(list[1].index, 1u);
  EXPECT_EQ(list[1].dedicated_video_memory, 0u);

  auto choice = discover_adapters(root);
  EXPECT_EQ(choice.primary_adapter, std::optional<std::string>("0"));
  EXPECT_EQ(choice.offload_adapter, std::optional<std::string>("1"));

  EXPECT_TRUE(platform::enumerate_adapters(root / "missing").empty());
}

}  // namespace
}  // namespace velmora_anime
