// The chain plan (stages, saved-texture slots and when they are given back), the output formats
// of passes and the `random` uniform; no GL needed.
#include "vplayer/chain_runner.hpp"
#include "vplayer/shader_parser.hpp"

#include <gtest/gtest.h>

namespace {
namespace vp = velmora_anime::vplayer;

TEST(ChainPlan, StagesSlotsAndReleases) {
  vp::ShaderChain chain;
  chain.passes = vp::usershader_split_blocks(
                     "//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE a\n//!SAVE2 b\nx\n"       // 0: writes a, b
                     "//!HOOK OUTPUT\n//!BIND HOOKED\n//!BIND a\nx\n"                 // 1: last reader of a
                     "//!HOOK PREKERNEL\n//!HOOK LUMA\n//!BIND b\n//!BIND NATIVE\nx\n"  // 2: b; LUMA is no stage
                     "//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE MAIN\nx\n",              // 3: replaces the picture
                     "t")
                     .passes;
  const vp::ChainPlan plan = vp::plan_chain(chain);
  EXPECT_EQ(plan.slot_names, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(plan.stages[0].size(), 2u);
  ASSERT_EQ(plan.stages[1].size(), 1u);
  ASSERT_EQ(plan.stages[2].size(), 1u);
  const vp::ChainPlanEntry& first = plan.stages[0][0];
  EXPECT_EQ(first.save_slot, std::optional<size_t>(0));
  EXPECT_EQ(first.extra_slots, (std::vector<std::optional<size_t>>{1}));
  EXPECT_FALSE(plan.stages[0][1].save_slot.has_value());  // SAVE MAIN on a MAIN hook
  EXPECT_EQ(plan.stages[1][0].target, "PREKERNEL");
  EXPECT_EQ(plan.stages[1][0].release_after, std::vector<size_t>{1});
  EXPECT_EQ(plan.stages[2][0].release_after, std::vector<size_t>{0});
  EXPECT_TRUE(first.release_after.empty());
  EXPECT_EQ(plan.native_last_use, (std::optional<std::pair<int, size_t>>{{1, 0}}));
}

TEST(ChainPlan, PassFormatsAndRandom) {
  auto pass = [](const char* text) { return vp::usershader_split_blocks(text, "t").passes.at(0); };
  const std::pair<const char*, GLenum> formats[] = {
      {"//!HOOK MAIN\n", GL_RGBA16F},
      {"//!HOOK MAIN\n//!COMPONENTS 1\n", GL_R16F},
      {"//!HOOK MAIN\n//!COMPONENTS 2\n", GL_RG16F},
      {"//!HOOK MAIN\n//!COMPONENTS 3\n", GL_RGBA16F},
      {"//!HOOK MAIN\n//!FORMAT R8\n//!COMPONENTS 2\n", GL_R8},
      {"//!HOOK MAIN\n//!FORMAT rgb10_a2\n", GL_RGB10_A2},
      {"//!HOOK MAIN\n//!FORMAT bgra8\n//!COMPONENTS 1\n", GL_R16F},
  };
  for (auto [text, want] : formats) EXPECT_EQ(vp::user_pass_format(pass(text)), want) << text;
  EXPECT_EQ(vp::gl_image_format_name(GL_R11F_G11F_B10F), "r11f_g11f_b10f");

  const std::pair<uint64_t, float> randoms[] = {{0, 0.0f}, {1, 0.761f}, {2, 0.522f}, {3, 0.283f}};
  for (auto [n, want] : randoms) EXPECT_FLOAT_EQ(vp::chain_random(n), want) << n;
}

}  // namespace
