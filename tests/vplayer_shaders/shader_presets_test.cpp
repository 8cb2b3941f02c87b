// The upscaling modes: file lists by height and from the environment, variants, the
// half-precision rewrite, texture renaming across files, the carried shader files and the chain
// cache. Every carried pass compiles under glslangValidator.
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_direct.hpp"
#include "vplayer/shaders/shader_parser.hpp"
#include "vplayer/shaders/shader_presets.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
namespace vp = velmora_anime::vplayer;

// Adds the ".glsl" ending to bare names, so that expected lists compare equal to the file names
// the mode functions return.
std::vector<std::string> g(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(n) + ".glsl");
  return out;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" in "aaa" gives
// 2.
size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Anime4kModes, ListsByHeightAndLabels) {
  // The vectors are compared element by element, so both the order and the repeats matter: the
  // restore, clamp and upscale files each stand twice in this list.
  const auto max_small = g({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Velmora_UL_Upscale_SS_FP16_CS",
                            "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights", "Velmora_UL_Upscale_SS_FP16_CS"});
  const auto max_mid = g({"Velmora_Max_Lite", "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights"});
  const auto max_big = g({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Anime4K_Clamp_Highlights"});
  const auto lite_small = g({"Anime4K_Clamp_Highlights", "Velmora_UL_Restore_FP16_CS", "Velmora_UL_Upscale_SS_FP16_CS",
                             "Velmora_UL_Restore_FP16_CS", "Velmora_UL_Upscale_SS_FP16_CS"});
  const auto lite_mid = g({"Velmora_Max_Lite"});
  const auto lite_big = g({"Anime4K_Clamp_Highlights", "Velmora_VL_Restore_FP16_CS"});
  // The heights sit on both sides of each switch: 1 to 899 takes the small list, 900 to 1440 the
  // middle one and 1441 upwards the big one. A height of 0 or below takes the middle list, not the
  // small one.
  struct Case {
    int32_t h;
    // These are references to the vectors above, so the lists must be named locals that outlive
    // the table.
    const std::vector<std::string>&max, &lite;
  } cases[] = {{0, max_mid, lite_mid},      {-5, max_mid, lite_mid},     {1, max_small, lite_small},
               {720, max_small, lite_small}, {899, max_small, lite_small}, {900, max_mid, lite_mid},
               {1080, max_mid, lite_mid},    {1440, max_mid, lite_mid},    {1441, max_big, lite_big},
               {2160, max_big, lite_big}};
  for (const Case& c : cases) {
    EXPECT_EQ(vp::anime4k_mode_label("2", c.h), std::pair(c.max, std::string("Anime4K 2 · Mode Max"))) << c.h;
    EXPECT_EQ(vp::anime4k_mode_label("3", c.h), std::pair(c.lite, std::string("Anime4K 3 · Mode Max Lite"))) << c.h;
  }
  EXPECT_EQ(vp::anime4k_mode_label("1", 1080),
            std::pair(g({"Velmora_A4K_Mode4_AA"}), std::string("Anime4K 1 · Mode A+A (Ultra HQ)")));
  EXPECT_EQ(vp::anime4k_mode_label("4", 1080),
            std::pair(g({"Velmora_A4K_Mode4_AA_Lite"}), std::string("Anime4K 4 · Mode A+A Lite")));
  // A key that is not a known mode gives an empty list and the label "Off". The last entry shows
  // that a menu-like text is not accepted in place of the bare digit.
  for (const char* off : {"off", "", "5", "Mode A+A (Ctrl+1)"})
    EXPECT_EQ(vp::anime4k_mode_label(off, 1080), std::pair(std::vector<std::string>{}, std::string("Off"))) << off;

  // The variables replace the lists at every height: empty pieces skipped, the rest not trimmed.
  ::setenv("VLM_MAX", ";a;; b ;", 1);
  ::setenv("VLM_MAX_LITE", "", 1);
  // ";a;; b ;" splits into "", "a", "", " b " and "". The three empty pieces drop out, while " b "
  // keeps both spaces and becomes " b .glsl".
  EXPECT_EQ(vp::preset_max_files(720), (std::vector<std::string>{"a.glsl", " b .glsl"}));
  EXPECT_EQ(vp::preset_max_files(0), vp::preset_max_files(2160));
  // A variable that is set but empty counts as an empty list. It does not fall back to the
  // built-in one, so only unsetting it brings that back.
  EXPECT_EQ(vp::preset_max_lite_files(2160), std::vector<std::string>{});
  ::setenv("VLM_MAX_LITE", "x\xff", 1);  // not valid text: ignored
  // The byte 0xFF cannot occur in UTF-8, so the whole value is passed over, including its readable
  // "x", and the list for the height applies again.
  EXPECT_EQ(vp::preset_max_lite_files(2160), lite_big);
  ::unsetenv("VLM_MAX");
  ::unsetenv("VLM_MAX_LITE");
  // The built-in list returns as soon as the variable is gone, so the environment must be read on
  // each call and not remembered. The unsetting also matters to the later tests of this process,
  // which read the same two variables.
  EXPECT_EQ(vp::preset_max_files(720), max_small);
}

TEST(Anime4kModes, VariantsOfCarriedFiles) {
  using V = vp::ShaderVariant;
  // The three flags follow the parts taken out of the name: first Lite, then SS, then FP16.
  // "Velmora_UL_Upscale_SS_FP16_CS" loses "_SS" and "_FP16", which leaves the carried
  // "Velmora_UL_Upscale_CS" with the last two flags set.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"Velmora_UL_Upscale_SS_FP16_CS.glsl", V{"Velmora_UL_Upscale_CS.glsl", false, true, true}},
      {"Velmora_UL_Restore_FP16_CS.glsl", V{"Velmora_UL_Restore_CS.glsl", false, false, true}},
      {"Velmora_VL_Restore_Lite_CS.glsl", V{"Velmora_VL_Restore_CS.glsl", true, false, false}},
      {"Velmora_VL_Upscale_SS_CS.glsl", V{"Velmora_VL_Upscale_CS.glsl", false, true, false}},
      {"Anime4K_Upscale_CNN_x2_M_SS.glsl", V{"Anime4K_Upscale_CNN_x2_M.glsl", false, true, false}},
      {"Velmora_XX_Restore_FP16_CS.glsl", std::nullopt},  // base not carried
      {"Velmora_UL_Restore_CS.glsl", std::nullopt},        // carried itself, not a variant
      {"Other.glsl", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(vp::shader_file_variant(name), want) << name;
}

TEST(Anime4kModes, HalfPrecisionRewrite) {
  // Three blocks, of which only the middle one has a COMPUTE directive. The vec4 lines in blocks a
  // and c are there to show that fragment passes come through unchanged.
  const std::string in =
      "//!DESC a\n"
      "//!HOOK MAIN\n"
      "vec4 hook() { return vec4(1.0); }\n"
      "//!DESC b\n"
      "//!COMPUTE 8 8\n"
      "  vec4 r = vec4(1.0, -2, 0.5, 0);\n"
      "  r += mat4(1,0,0,0, 0,1,0,0, 0,0,0,0, 0,0,0,1) * v;\n"
      "  r += mat4(1,2,3) * v;\n"
      "shared vec4 tile[4];\n"
      "  vec4 z = vec4(0.0);\n"
      "  vec4 t = texelFetch(MAIN_raw, p, 0);  \n"
      "  imageStore(out_image, p, r );\n"
      "//!DESC c\n"
      "vec4 q = vec4(0.0);\n";
  const std::string out = vp::shader_fp16_rewrite(in);
  // 0x3c00 is 1.0 in binary16. unpackHalf2x16 takes its first component from the low 16 bits and
  // its second from the high 16, so a one in the low half of the first word is (1, 0, 0, 0).
  const std::string h1 = "H4(" + std::to_string(0x3c00) + "u,0u)";  // (1, 0, 0, 0)
  // Shifted by 16 the same bits land in the second component, which gives (0, 1, 0, 0).
  const std::string h2 = "H4(" + std::to_string(0x3c00u << 16) + "u,0u)";
  // The second word holds components three and four, so its high half gives (0, 0, 0, 1).
  const std::string h4 = "H4(0u," + std::to_string(0x3c00u << 16) + "u)";
  // A matrix times a vector is the sum of its columns scaled by x, y, z and w, so one mat4 line
  // becomes one line per column. The third column is all zero and yields no line, hence no "v.z".
  // In the first constant 1.0 and -2 pack as 0x3c00 | 0xc000 << 16, and 0.5 and 0 as 0x3800.
  // Fetched texels are narrowed to F4, and the value given to imageStore is widened back to vec4.
  const std::string want =
      "//!DESC a\n//!HOOK MAIN\nvec4 hook() { return vec4(1.0); }\n//!DESC b\n//!COMPUTE 8 8\n"
      "#ifdef VELMORA_FP16\n#define F4 f16vec4\n#define H4(a,b) f16vec4(unpackHalf2x16(a),unpackHalf2x16(b))\n#else\n"
      "#define F4 vec4\n#define H4(a,b) vec4(unpackHalf2x16(a),unpackHalf2x16(b))\n#endif\n"
      "  F4 r = H4(" + std::to_string(0x3c00u | (0xc000u << 16)) + "u," + std::to_string(0x3800u) + "u);\n"
      "  r += " + h1 + " * v.x;\n"
      "  r += " + h2 + " * v.y;\n"
      "  r += " + h4 + " * v.w;\n"
      "  r += mat4(1,2,3) * v;\n"  // not 16 values: left as it is
      "shared F4 tile[4];\n"
      "  F4 z = H4(0u,0u);\n"
      "  F4 t = F4(texelFetch(MAIN_raw, p, 0));\n"
      "  imageStore(out_image, p, vec4(r));\n"
      "//!DESC c\nvec4 q = vec4(0.0);\n";
  EXPECT_EQ(out, want);
}

TEST(Anime4kModes, RenamesSavedTexturesPerFile) {
  // Names that merely resemble the saved one are mixed in: a longer name (conv2d_tfx), an unknown
  // suffix (conv2d_tf_other) and a prefix (xconv2d_tf). A plain text replacement would damage all
  // three.
  const std::string text =
      "//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE conv2d_tf\n//!SAVE2 conv2d_tf1\n"
      "vec4 hook() { return conv2d_tf_tex(conv2d_tf_pos) + conv2d_tf_texOff(1) + conv2d_tf1_pt.x"
      " + conv2d_tfx + conv2d_tf_other + xconv2d_tf; }\n"
      "//!HOOK MAIN\n//!BIND conv2d_tf\n//!BIND conv2d_tf1\n";
  // The 1 is the file's index and becomes the "F1_" prefix. It reaches the SAVE line, the later
  // BIND and the uses in code with the suffixes _tex, _pos and _texOff. The texture of the
  // numbered SAVE2 directive keeps its name everywhere, including in conv2d_tf1_pt.
  EXPECT_EQ(vp::shader_rename_saves(text, 1),
            "//!HOOK MAIN\n//!BIND HOOKED\n//!SAVE F1_conv2d_tf\n//!SAVE2 conv2d_tf1\n"
            "vec4 hook() { return F1_conv2d_tf_tex(F1_conv2d_tf_pos) + F1_conv2d_tf_texOff(1) + conv2d_tf1_pt.x"
            " + conv2d_tfx + conv2d_tf_other + xconv2d_tf; }\n"
            "//!HOOK MAIN\n//!BIND F1_conv2d_tf\n//!BIND conv2d_tf1\n");
  // MAIN is the picture that passes hand on to each other, so it must keep its name. With a
  // prefix, the passes hooked on MAIN would no longer see the result.
  EXPECT_EQ(vp::shader_rename_saves("//!SAVE MAIN\nMAIN_tex", 0), "//!SAVE MAIN\nMAIN_tex");
}

// The restoration pack carries exactly the weight lines the CUDA mode lifts from it.
TEST(CarriedShaders, RestorePackHasTheLiftedLayout) {
  // The string has to stay alive as a local, because the blocks below are views into it.
  const std::string text = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  std::vector<std::string_view> blocks;
  // Each block runs from one "//!DESC " to just before the next, and the last one to the end of
  // the text. Once no further marker is found, "at" becomes npos and the loop ends.
  for (size_t at = text.find("//!DESC "); at != std::string::npos;) {
    size_t next = text.find("//!DESC ", at + 1);
    blocks.push_back(std::string_view(text).substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(blocks.size(), 9u);
  for (size_t b = 0; b < 8; ++b) {
    // The first block has 27 matrices and the seven after it 162 each. The counts are exact, so
    // adding or merging a single weight line in the pack fails here.
    EXPECT_EQ(occurrences(blocks[b], "mat4("), b == 0 ? 27u : 162u) << b;
    EXPECT_EQ(occurrences(blocks[b], "= vec4("), 3u) << b;
  }
  EXPECT_EQ(occurrences(blocks[8], "mat4("), 30u);
  // The output block has no "= vec4(" count of its own; its constant is added onto the result
  // instead of starting it.
  EXPECT_EQ(occurrences(blocks[8], "result += vec4("), 1u);
  // The same text now goes through the real parser, which must find the nine passes that the plain
  // marker search found.
  vp::ParsedShader s = vp::usershader_split_blocks(text, "r");
  ASSERT_EQ(s.passes.size(), 9u);
  EXPECT_EQ(s.passes[3].description, "Velmora-UL-Restore-CS-L3");
  EXPECT_EQ(s.passes[3].save, "conv2d_3_tf");
  // The value of a plain SAVE goes to "save", while those of numbered directives are gathered here
  // in order.
  EXPECT_EQ(s.passes[3].extra_saves, (std::vector<std::string>{"conv2d_3_tf1", "conv2d_3_tf2"}));
  // The output pass names no texture to save, and the parser leaves that empty instead of filling
  // in a default name.
  EXPECT_FALSE(s.passes[8].save.has_value());
}

// What one pack must look like after parsing. "compute" is how many of its passes are compute
// passes, and the last description shows that the split reached the end of the file.
struct PackShape {
  const char* file;
  size_t passes;
  size_t compute;
  const char* last_desc;
};

std::string fragment_text(const vp::ParsedShader& s, const vp::UserShaderPass& p) {
  std::string t = "#version 330\nin vec2 v_uv;\nout vec4 frag_color;\n";
  vp::usershader_uniform_preamble(t, s.prelude, p, p.hooks[0], false);
  return t + "#line 1\n" + p.body + "\nvoid main() { frag_color = hook(); }\n";
}

TEST(CarriedShaders, EveryPackParsesAndCompiles) {
  // Checked first, since without the tool every later compile would fail and look like a broken
  // shader.
  ASSERT_EQ(std::system("command -v glslangValidator > /dev/null"), 0) << "glslangValidator is missing";
  // The last two names are not carried under that name but built from a base file, so they must
  // end with the base's last description.
  const PackShape packs[] = {
      {"Velmora_A4K_Mode4_AA.glsl", 3, 3, "Velmora-Mode4-AA-v4-3xSR-CS"},
      {"Velmora_A4K_Mode4_AA_Lite.glsl", 3, 2, "Velmora-Mode4-AA-Lite-3xSR-CS"},
      {"Anime4K_Clamp_Highlights.glsl", 3, 0, "Anime4K-Clamp-Highlights"},
      {"Anime4K_Upscale_CNN_x2_M.glsl", 9, 0, "Anime4K-Upscale-CNN-x2-(M)-Depth-to-Space"},
      {"Velmora_UL_Restore_CS.glsl", 9, 9, "Velmora-UL-Restore-CS-Out"},
      {"Velmora_UL_Upscale_CS.glsl", 9, 9, "Velmora-UL-Upscale-CS-Out"},
      {"Velmora_VL_Restore_CS.glsl", 9, 9, "Velmora-VL-Restore-CS-Out"},
      {"Velmora_VL_Upscale_CS.glsl", 9, 9, "Velmora-VL-Upscale-CS-Out"},
      {"Velmora_UL_Restore_FP16_CS.glsl", 9, 9, "Velmora-UL-Restore-CS-Out"},
      {"Velmora_UL_Upscale_SS_FP16_CS.glsl", 9, 9, "Velmora-UL-Upscale-CS-Out"},
  };
  test_support::TempDir dir("velmora-packs");
  // The stage doubles as the file extension, from which glslangValidator works out the kind of
  // shader: "p.comp" or "p.frag". Each call overwrites the source and the log of the one before,
  // so the log has to be returned as text.
  auto validate = [&dir](const std::string& text, const char* stage) {
    const auto src = dir / (std::string("p.") + stage);
    test_support::write_file(src, text);
    const std::string cmd = "glslangValidator " + src.string() + " > " + (dir / "log").string() + " 2>&1";
    // The arguments of one call may be evaluated in any order, so running the tool inside the pair
    // could read the log before it was written.
    const bool ok = std::system(cmd.c_str()) == 0;  // before the log is read
    return std::pair(ok, test_support::read_file(dir / "log"));
  };
  for (const PackShape& pack : packs) {
    SCOPED_TRACE(pack.file);
    std::string text;
    // A variant is assembled here from its base in two steps, the lowered guard first and then the
    // half-precision rewrite; a carried file is used as it is.
    if (auto v = vp::shader_file_variant(pack.file)) {
      text = *vp::embedded_shader_file(v->base);
      if (v->supersampling) {
        // Both strings are 9 characters long, so the replacement keeps the text's length. The
        // search can resume at the same position because the new text no longer matches.
        for (size_t at = text.find("/ 1.200 >"); at != std::string::npos; at = text.find("/ 1.200 >", at))
          text.replace(at, 9, "/ 0.900 >");
      }
      // Both variants in the table are half-precision ones, so the rewrite needs no condition
      // here.
      text = vp::shader_fp16_rewrite(text);
    } else {
      text = *vp::embedded_shader_file(pack.file);
    }
    vp::ParsedShader s = vp::usershader_split_blocks(text, pack.file);
    // This has to stop the test on failure, since back() below needs at least one pass.
    ASSERT_EQ(s.passes.size(), pack.passes);
    EXPECT_EQ(s.passes.back().description, pack.last_desc);
    size_t compute = 0;
    for (const auto& p : s.passes) {
      // The flag adds 1 for a compute pass and 0 for any other.
      compute += p.compute;
      // Picks how a pass is compiled. The luma compute passes must be tested before the general
      // compute case, which would take them too and expect them to compile with the chain's text.
      if (p.compute && p.body.find("vz_luma_cs") != std::string::npos) {
        // A luma pass compiles in the luma compute text, and refuses the chain road's with its reason.
        auto [ok, log] = validate("#version 430\n" + vp::luma_cs_compute_source(s.prelude, p, GL_R8), "comp");
        EXPECT_TRUE(ok) << p.description << "\n" << log;
        std::string chain = "#version 430\n";
        vp::usershader_compute_text(chain, s.prelude, p, p.hooks[0], "r8", p.threads_w, p.threads_h, false);
        auto [chain_ok, chain_log] = validate(chain, "comp");
        EXPECT_FALSE(chain_ok) << p.description;
        // A failed compile alone could just as well be a typing error; the message in the log
        // shows that the pass was refused for the intended reason.
        EXPECT_NE(chain_log.find("luma path only"), std::string::npos) << chain_log;
      } else if (p.compute) {
        // GLSL has compute shaders from version 4.30 on, while the fragment passes are checked
        // against 3.30.
        std::string prog = "#version 430\n";
        vp::usershader_compute_text(prog, s.prelude, p, p.hooks[0], "rgba16f", p.threads_w, p.threads_h, false);
        auto [ok, log] = validate(prog, "comp");
        EXPECT_TRUE(ok) << p.description << "\n" << log;
      } else if (p.body.find("vz_luma") != std::string::npos) {
        // A pass on luma compiles on the chain road and on the frame's planes.
        for (const std::string& t : {vp::user_pass_fragment_source(s.prelude, p, "MAIN"),
                                     vp::direct_pass_fragment_source(s.prelude, p, true, false)}) {
          // The version line is put in front here because it must come before anything else in a
          // GLSL text, and the two builders return theirs without one.
          auto [ok, log] = validate("#version 330\n" + t, "frag");
          EXPECT_TRUE(ok) << p.description << "\n" << log;
        }
      } else {
        auto [ok, log] = validate(fragment_text(s, p), "frag");
        EXPECT_TRUE(ok) << p.description << "\n" << log;
      }
    }
    EXPECT_EQ(compute, pack.compute);
  }
}

TEST(ChainBuilder, BuildsFromCarriedFilesAndCaches) {
  // Mode Max of a small source: six files with supersampled and half-precision variants and
  // repeated names.
  vp::ShaderChainPtr a = vp::anime4k_build_chain("2", 720, {});
  ASSERT_EQ(a->source_names.size(), 6u);
  EXPECT_EQ(a->label, "Anime4K 2 · Mode Max");
  // 3 + 9 + 9 + 9 + 3 + 9 passes; the second restore's first save carries file index 3.
  ASSERT_EQ(a->passes.size(), 42u);
  // In a list of several files each saved name gets its file's position as a prefix, so the first
  // file's passes carry F0_.
  EXPECT_EQ(a->passes[0].save, "F0_STATSMAX");
  EXPECT_EQ(a->passes[3].save, "F1_conv2d_tf");
  EXPECT_EQ(a->passes[3].extra_saves, (std::vector<std::string>{"conv2d_tf1", "conv2d_tf2"}));
  // The restore file stands at positions 1 and 3 of the list. Its second copy starts at pass 3 + 9
  // + 9 = 21, and the differing prefix keeps the two copies from sharing their first saved
  // texture.
  EXPECT_EQ(a->passes[21].save, "F3_conv2d_tf");
  // Supersampling lowered the guard of the upscale passes.
  ASSERT_TRUE(a->passes[12].when);
  // Pass 12 = 3 + 9 is the first one of the upscale file. Its guard carries 0.9 in place of the
  // base file's 1.200.
  EXPECT_EQ(a->passes[12].when->at(3), vp::ExprToken(0.9));
  EXPECT_NE(a->passes[3].body.find("H4("), std::string::npos);

  // The same request again. Content is compared and not the pointer, so this holds whether the
  // passes were kept or built anew.
  vp::ShaderChainPtr b = vp::anime4k_build_chain("2", 720, {});
  ASSERT_EQ(b->passes.size(), a->passes.size());
  for (size_t i = 0; i < a->passes.size(); ++i) EXPECT_EQ(b->passes[i].body, a->passes[i].body);

  // Two modes with one file list share the cached passes under their own labels.
  ::setenv("VLM_MAX_LITE", "Anime4K_Clamp_Highlights;Velmora_VL_Restore_FP16_CS", 1);
  // The variable names the same two files that mode 3 takes by itself above 1440 lines. The chain
  // at 720 and the one at 2160 below therefore reach one file list by two ways.
  vp::ShaderChainPtr c = vp::anime4k_build_chain("3", 720, {});
  ::unsetenv("VLM_MAX_LITE");
  vp::ShaderChainPtr d = vp::anime4k_build_chain("3", 2160, {});
  EXPECT_EQ(c->label, "Anime4K 3 · Mode Max Lite");
  EXPECT_EQ(d->passes.size(), c->passes.size());

  vp::ShaderChainPtr off = vp::anime4k_build_chain("off", 720, {});
  // Off is still a chain object, with a label and no passes, and not a null pointer.
  EXPECT_EQ(off->label, "Off");
  EXPECT_TRUE(off->passes.empty());

  vp::ShaderChainPtr net = vp::anime4k_build_chain("3", 1080, {});
  ASSERT_EQ(net->source_names, std::vector<std::string>{"Velmora_Max_Lite.glsl"});
  EXPECT_EQ(net->passes.size(), 20u);
  EXPECT_EQ(net->passes[0].save, "vz0_0");  // one file: no renaming
  ASSERT_TRUE(net->weights);
  // There is one entry per pass, 20 for 20, so a pass index can be used directly as a range index.
  EXPECT_EQ(net->buffer_ranges.size(), 20u);

  // The generated file after another: ranges stay aligned with the pass indexes.
  ::setenv("VLM_MAX", "Anime4K_Clamp_Highlights;Velmora_Max_Lite", 1);
  vp::ShaderChainPtr after = vp::anime4k_build_chain("2", 1080, {});
  ::unsetenv("VLM_MAX");
  // 3 passes of the clamp file and 20 of the generated one.
  ASSERT_EQ(after->passes.size(), 23u);
  ASSERT_EQ(after->buffer_ranges.size(), 23u);
  // The clamp passes use no weights but still need an entry each. Without these empty ones the
  // generated passes would read the ranges of their neighbours.
  EXPECT_TRUE(after->buffer_ranges[2].empty());
  // Index 3 is the first generated pass, and its range equals that of the chain where the file
  // stands alone: moving a pass back does not change its range.
  EXPECT_EQ(after->buffer_ranges[3], net->buffer_ranges[0]);
}

TEST(ChainBuilder, OverrideAndShaderFolders) {
  test_support::TempDir dir("velmora-chain");
  // The order of the two folders matters: the shader folder comes first and the override folder
  // second.
  vp::ChainFolders folders{dir / "shaders", dir / "override"};
  // The override carries the base file's name, although the list asks for the supersampled
  // half-precision variant. It has to replace the base text before the variant's edits are
  // applied.
  test_support::write_file(dir / "override" / "Velmora_VL_Upscale_CS.glsl",
                           "//!DESC mine\n//!HOOK MAIN\n//!WHEN OUTPUT.w MAIN.w / 1.200 > OUTPUT.h MAIN.h / 1.200 > *\n"
                           "//!COMPUTE 8 8\nvec4 x = vec4(1, 2, 3, 4);\n");
  ::setenv("VLM_MAX", "Velmora_VL_Upscale_SS_FP16_CS", 1);
  vp::ShaderChainPtr over = vp::anime4k_build_chain("2", 720, folders);
  // One pass in place of the nine of the carried pack shows that the override was used.
  ASSERT_EQ(over->passes.size(), 1u);
  EXPECT_EQ(over->passes[0].description, "mine");
  // The guard reads as OUTPUT.w, MAIN.w, /, 1.200 and so on, so token 3 is the first threshold. It
  // has become 0.9, which shows that the override is edited like a carried base.
  EXPECT_EQ(over->passes[0].when->at(3), vp::ExprToken(0.9));
  EXPECT_NE(over->passes[0].body.find("F4 x = H4("), std::string::npos);

  // A name that is neither carried nor a variant: the whole list comes from the shader folder.
  test_support::write_file(dir / "shaders" / "custom.glsl", "//!HOOK MAIN\nvec4 hook() { return vec4(0.0); }\n");
  // This copy has two hooks and so two passes, where the carried file of that name has three. The
  // total below tells the two apart: 1 + 2 = 3 from the folder, against 1 + 3 = 4 with the carried
  // text.
  test_support::write_file(dir / "shaders" / "Anime4K_Clamp_Highlights.glsl", "//!HOOK OUTPUT\nx\n//!HOOK MAIN\ny\n");
  ::setenv("VLM_MAX", "custom;Anime4K_Clamp_Highlights;gone", 1);
  // Has to exist before the build, as the warning about the missing file is logged during it.
  test_support::LogCapture log(rt::log::Level::warn);
  vp::ShaderChainPtr user = vp::anime4k_build_chain("2", 720, folders);
  // The missing "gone.glsl" is skipped and left out of the names, and the remaining files still
  // form a chain.
  EXPECT_EQ(user->source_names, (std::vector<std::string>{"custom.glsl", "Anime4K_Clamp_Highlights.glsl"}));
  EXPECT_EQ(user->passes.size(), 3u);
  EXPECT_TRUE(log.contains("anime4k: 1 of 3 shader files missing in " + (dir / "shaders").string()));

  ::setenv("VLM_MAX", "custom2", 1);
  vp::ShaderChainPtr none = vp::anime4k_build_chain("2", 720, {});
  // With no folder given there is nowhere to look for an unknown name. The result is an empty
  // chain whose label tells this case from a plain "Off".
  EXPECT_EQ(none->label, "Off (no shader dir)");
  EXPECT_TRUE(none->passes.empty());

  // The player's builder reads the shader folder it was made with.
  test_support::write_file(dir / "shaders" / "custom2.glsl", "//!HOOK MAIN\nvec4 hook() { return vec4(1.0); }\n");
  // The variable must still be set here, since the builder takes the list for mode 2 from it; it
  // is unset only after the build.
  vp::ShaderChainPtr built = vp::anime4k_chain_builder(dir / "shaders")->build("2", 720);
  ::unsetenv("VLM_MAX");
  // The two escaped bytes are the middle dot in UTF-8, the same character the labels above have
  // typed directly.
  EXPECT_EQ(built->label, "Anime4K 2 \xC2\xB7 Mode Max");
  EXPECT_EQ(built->source_names, (std::vector<std::string>{"custom2.glsl"}));
}

}  // namespace
