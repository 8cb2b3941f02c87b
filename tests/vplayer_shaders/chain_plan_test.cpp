// The chain plan (stages, saved-texture slots and when they are given back), the output formats
// of passes, the `random` uniform and the program keys; no GL needed.
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_frame.hpp"
#include "vplayer/shaders/shader_parser.hpp"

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
  // The binding rule's table: a bound stage name has its entry too (never filled: the stage's
  // picture is what binds), and a name is listed once.
  EXPECT_EQ(plan.slot_names, (std::vector<std::string>{"a", "b", "NATIVE"}));
  ASSERT_EQ(plan.stages[0].size(), 2u);
  ASSERT_EQ(plan.stages[1].size(), 1u);
  ASSERT_EQ(plan.stages[2].size(), 1u);
  const vp::ChainPlanEntry& first = plan.stages[0][0];
  EXPECT_EQ(first.save_slot, std::optional<size_t>(0));
  EXPECT_EQ(first.extra_slots, (std::vector<std::optional<size_t>>{1}));
  EXPECT_FALSE(plan.stages[0][1].save_slot.has_value());  // SAVE MAIN on a MAIN hook
  EXPECT_EQ(plan.stages[1][0].target, "PREKERNEL");
  EXPECT_EQ(plan.stages[1][0].release_after, std::vector<size_t>{1});  // NATIVE is bound, never saved
  EXPECT_EQ(plan.stages[2][0].release_after, std::vector<size_t>{0});
  EXPECT_TRUE(first.release_after.empty());
  EXPECT_EQ(plan.native_last_use, (std::optional<std::pair<int, size_t>>{{1, 0}}));
}

// A save that no later entry reads is given back right after the entry that made it, and one read
// before it is made is given back after it is made; "HOOKED" as a hook is the picture's "MAIN".
TEST(ChainPlan, UnreadSavesAndHookedHook) {
  vp::ShaderChain chain;
  chain.passes = vp::usershader_split_blocks(
                     "//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE unread\nx\n"           // 0: nobody reads it
                     "//!HOOK MAIN\n//!BIND HOOKED\n//!BIND late\nx\n"             // 1: reads before it exists
                     "//!HOOK HOOKED\n//!BIND HOOKED\n//!SAVE late\n//!SAVE2 x2\nx\n"  // 2: makes it, and x2
                     "//!HOOK HOOKED\n//!BIND HOOKED\n//!SAVE MAIN\nx\n"           // 3: replaces the picture
                     "//!HOOK MAIN\n//!BIND x2\nx\n",                              // 4: last reader of x2
                     "t")
                     .passes;
  const vp::ChainPlan plan = vp::plan_chain(chain);
  EXPECT_EQ(plan.slot_names, (std::vector<std::string>{"unread", "late", "x2"}));
  ASSERT_EQ(plan.stages[0].size(), 5u);
  const auto& e = plan.stages[0];
  EXPECT_EQ(e[0].release_after, std::vector<size_t>{0});
  EXPECT_TRUE(e[1].release_after.empty());
  EXPECT_EQ(e[2].release_after, std::vector<size_t>{1});
  EXPECT_EQ(e[4].release_after, std::vector<size_t>{2});
  EXPECT_EQ(e[2].target, "MAIN");
  EXPECT_EQ(e[2].save_slot, std::optional<size_t>(1));
  EXPECT_EQ(e[3].target, "MAIN");
  EXPECT_FALSE(e[3].save_slot.has_value());
  // The runner's text for the "HOOKED" pass is one the compile job builds ahead of the frame.
  bool built = false;
  for (const auto& src : vp::chain_program_sources(chain, vp::GlCaps{}, std::nullopt))
    built |= !src.compute && src.text == vp::user_pass_fragment_source(chain.prelude, chain.passes[2], e[2].target);
  EXPECT_TRUE(built);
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

TEST(ChainPlan, LumaDirectStart) {
  const std::string luma = "//!HOOK MAIN\n//!BIND MAIN\n//!COMPUTE 8 8\nvoid hook() { texelFetch(MAIN_raw, p, 0); }\n";
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {luma, true},
      {"//!HOOK MAIN\n//!BIND HOOKED\n//!COMPUTE 8 8\nvoid hook() { texelFetch(MAIN_raw, p, 0); }\n", true},
      {"//!HOOK MAIN\n//!BIND MAIN\nvec4 hook() { return texelFetch(MAIN_raw, p, 0); }\n", false},  // fragment
      {"//!HOOK MAIN\n//!BIND MAIN\n//!COMPUTE 8 8\nvoid hook() { MAIN_tex(MAIN_pos); }\n", false},
      {"//!HOOK NATIVE\n//!BIND MAIN\n//!COMPUTE 8 8\nvoid hook() { texelFetch(MAIN_raw, p, 0); }\n", false},
      {"//!HOOK MAIN\n//!BIND MAIN\n//!BIND NATIVE\n//!COMPUTE 8 8\nvoid hook() { texelFetch(MAIN_raw, p, 0); }\n",
       false},
      // Passes whose condition is false or unknown are passed over; the next one decides.
      {"//!HOOK MAIN\n//!BIND MAIN\n//!WHEN OUTPUT.w MAIN.w <\nx\n" + luma, true},
      {"//!HOOK MAIN\n//!BIND MAIN\n//!WHEN other.w\nx\n" + luma, true},
      {"//!HOOK MAIN\n//!BIND MAIN\n//!WHEN OUTPUT.w MAIN.w >\nx\n" + luma, false},
      {"//!HOOK SCALED\n//!BIND HOOKED\nx\n", false},  // nothing in the first stage
  };
  for (const auto& c : cases) {
    vp::ShaderChain chain;
    chain.passes = vp::usershader_split_blocks(c.text, "t").passes;
    EXPECT_EQ(vp::chain_luma_pass(chain, vp::plan_chain(chain), 640, 360, 1920, 1080).has_value(), c.want) << c.text;
  }
}

// Expected keys from an independent SipHash-1-3 over the same bytes (generation and pass as
// little-endian 64-bit words, the target, 0xFF, the variant byte).
TEST(ChainPlan, ProgramKeys) {
  EXPECT_EQ(vp::chain_program_key(1, 0, "MAIN", false), 14713353063013279198ULL);
  EXPECT_EQ(vp::chain_program_key(1, 0, "MAIN", true), 7888911669269491408ULL);
  EXPECT_EQ(vp::chain_program_key(3, 7, "PREKERNEL", true), 15533923195419586809ULL);
  // Each field alone makes another program.
  const uint64_t base = vp::chain_program_key(2, 1, "MAIN", false);
  for (uint64_t other : {vp::chain_program_key(3, 1, "MAIN", false), vp::chain_program_key(2, 2, "MAIN", false),
                         vp::chain_program_key(2, 1, "LUMA", false), vp::chain_program_key(2, 1, "MAIN", true)})
    EXPECT_NE(other, base);
}

}  // namespace
