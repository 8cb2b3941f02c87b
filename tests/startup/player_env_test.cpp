/*
 * Checks the built-in list of four Anime4K presets and the search for a shader folder. The search
 * tests work in a temporary tree of their own: they pass candidate roots in order of preference to
 * discover_player_env and compare the folder and label it returns. Files are added between the
 * calls, so a later call also sees what earlier steps left behind and the order of the steps
 * matters.
 */
#include "player/player_env.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velmora_anime {
namespace {
namespace fs = std::filesystem;
using Files = std::vector<std::string>;

TEST(Anime4kPresets, FourModesWith1080LineLists) {
  // Both variables are removed first, so that values inherited from the shell cannot affect the
  // list compared below.
  unsetenv("VLM_MAX");
  unsetenv("VLM_MAX_LITE");
  auto p = anime4k_presets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (Anime4kPreset{"Mode A+A (Ultra HQ)", {"Velmora_A4K_Mode4_AA.glsl"}, 1}));
  EXPECT_EQ(p[1], (Anime4kPreset{"Mode Max (GPU heavy, best quality)",
                                 {"Velmora_Max_Lite.glsl", "Velmora_UL_Restore_FP16_CS.glsl",
                                  "Anime4K_Clamp_Highlights.glsl"},
                                 2}));
  EXPECT_EQ(p[2], (Anime4kPreset{"Mode Max Lite (same quality, fast GPU)", {"Velmora_Max_Lite.glsl"}, 3}));
  EXPECT_EQ(p[3], (Anime4kPreset{"Mode A+A Lite (same quality, <0.5% GPU)",
                                 {"Velmora_A4K_Mode4_AA_Lite.glsl"}, 4}));
}

class ShaderDiscovery : public ::testing::Test {
 protected:
  // The content is the same whatever the extension, so only the file name can tell a shader from
  // another file.
  void touch(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "//!HOOK MAIN\n";
  }
  test_support::TempDir dir_{"velmora-shaders"};
  // Initialised from dir_, so it has to stay declared after it.
  const fs::path root_ = dir_.path;
};

TEST_F(ShaderDiscovery, CandidateOrder) {
  auto c = shader_candidate_folders("/rt", fs::path("/opt/velmora/velmora_anime"), fs::path("/home/u/.config"));
  EXPECT_EQ(c, (std::vector<fs::path>{"/rt", "/opt/velmora/portable_config", "/opt/velmora",
                                      "/home/u/.config/mpv.net", "/home/u/.config/mpv"}));
  // Without the other two paths only the runtime folder is left to search.
  EXPECT_EQ(shader_candidate_folders("/rt", std::nullopt, std::nullopt), (std::vector<fs::path>{"/rt"}));
}

TEST_F(ShaderDiscovery, PresetFileFirstThenAnyGlsl) {
  const std::vector<fs::path> cand = {root_ / "runtime", root_ / "portable", root_ / "mpv"};
  auto none = discover_player_env(cand);
  EXPECT_EQ(none.shader_source_label, "built-in");
  EXPECT_FALSE(none.shader_dir);
  EXPECT_EQ(none.anime4k_presets.size(), 4u);

  // Only an unrelated .glsl file and no preset file anywhere: taken in the second pass.
  touch("portable/shaders/other.glsl");
  // This gives the first candidate a shaders folder with no .glsl in it, so the search has to pass
  // over it and reach portable.
  touch("runtime/shaders/readme.txt");
  auto second = discover_player_env(cand);
  EXPECT_EQ(second.shader_dir, root_ / "portable" / "shaders");
  EXPECT_EQ(second.shader_source_label, (root_ / "portable").string());

  // A later candidate with the preset file beats an earlier one with only other shaders.
  touch("mpv/shaders/Velmora_A4K_Mode4_AA.glsl");
  auto first = discover_player_env(cand);
  EXPECT_EQ(first.shader_dir, root_ / "mpv" / "shaders");

  // Nothing was created in the candidates that had no shaders folder.
  EXPECT_FALSE(fs::exists(root_ / "runtime" / "shaders" / "Velmora_A4K_Mode4_AA.glsl"));
}

}  // namespace
}  // namespace velmora_anime
