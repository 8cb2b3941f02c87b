#include "platform/adapters.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint32_t kNvidia = 0x10de, kIntel = 0x8086, kAmd = 0x1002;

TEST(AdapterChoice, Table) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* what;
    std::vector<AdapterInfo> adapters;
    Opt primary, offload;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, std::nullopt},
      {"dGPU 8 GiB + iGPU of another vendor 128 MiB",
       {{8 * GiB, 0, kNvidia, "dgpu"}, {128 * MiB, 1, kIntel, "igpu"}}, "0", "1"},
      {"iGPU listed first", {{128 * MiB, 0, kIntel, "igpu"}, {8 * GiB, 1, kNvidia, "dgpu"}}, "1", "0"},
      {"only the dGPU", {{8 * GiB, 0, kNvidia, "dgpu"}}, "0", std::nullopt},
      {"equal memory: lower index", {{4 * GiB, 3, kAmd, "b"}, {4 * GiB, 1, kNvidia, "a"}}, "1",
       std::nullopt},
      {"most memory wins", {{2 * GiB, 0, kAmd, "a"}, {6 * GiB, 1, kAmd, "b"}}, "1", std::nullopt},
      {"exactly 1 GiB qualifies", {{GiB, 2, kAmd, "a"}}, "2", std::nullopt},
      {"nothing reaches 1 GiB", {{GiB - 1, 0, kAmd, "a"}, {0, 1, kIntel, "b"}}, std::nullopt,
       std::nullopt},
      {"same-vendor small adapter is not offloaded",
       {{8 * GiB, 0, kNvidia, "d"}, {256 * MiB, 1, kNvidia, "small"}}, "0", std::nullopt},
      {"least memory among other vendors, first on a tie",
       {{8 * GiB, 0, kNvidia, "d"}, {512 * MiB, 1, kIntel, "x"}, {256 * MiB, 2, kAmd, "y"},
        {256 * MiB, 3, kIntel, "z"}},
       "0", "2"},
      {"a second big adapter of another vendor is no offload",
       {{8 * GiB, 0, kNvidia, "d"}, {2 * GiB, 1, kAmd, "e"}}, "0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = choose_adapters(c.adapters);
    EXPECT_EQ(r.primary_adapter, c.primary);
    EXPECT_EQ(r.offload_adapter, c.offload);
  }
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(AdapterList, ReadsDrmCards) {
  test_support::TempDir dir("velmora-drm");
  const fs::path root = dir.path;
  write(root / "card0/device/vendor", "0x1002\n");
  write(root / "card0/device/device", "0x73bf\n");
  write(root / "card0/device/mem_info_vram_total", "17163091968\n");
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
  EXPECT_EQ(list[0].dedicated_video_memory, 17163091968ull);
  EXPECT_NE(list[0].name.find("0x1002:0x73bf"), std::string::npos) << list[0].name;
  EXPECT_EQ(list[1].index, 1u);
  EXPECT_EQ(list[1].dedicated_video_memory, 0u);

  auto choice = choose_adapters(list);
  EXPECT_EQ(choice.primary_adapter, std::optional<std::string>("0"));
  EXPECT_EQ(choice.offload_adapter, std::optional<std::string>("1"));

  EXPECT_TRUE(platform::enumerate_adapters(root / "missing").empty());
}

}  // namespace
}  // namespace velmora_anime
