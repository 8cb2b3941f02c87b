// Every built-in program text compiles under glslangValidator behind each version preamble the
// renderer can pick (GLSL 1.50, 3.30 and 3.00 es), the gathering ones behind the gather extension
// line where the renderer puts it.
#include "vplayer/render/chain_runner.hpp"
#include "vplayer/render/render_direct.hpp"
#include "vplayer/render/render_programs.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <span>
#include <string>

namespace {
namespace vp = velmora_anime::vplayer;

struct Checked {
  bool ok = false;
  std::string log;
};

Checked validate(const test_support::TempDir& dir, std::string_view stage, const std::string& text) {
  const auto src = dir / ("program." + std::string(stage));
  const auto log = dir / "log.txt";
  test_support::write_file(src, text);
  const std::string cmd = "glslangValidator " + src.string() + " > " + log.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  return {rc == 0, test_support::read_file(log)};
}

TEST(BuiltinPrograms, ValidateAtEveryVersion) {
  ASSERT_EQ(std::system("command -v glslangValidator > /dev/null"), 0)
      << "glslangValidator is missing (Debian package glslang-tools, see scripts/install-deps.sh)";
  test_support::TempDir dir("velmora-glsl");
  struct Text {
    const char* name;
    const std::string& text;
    bool gather;
  };
  const Text programs[] = {{"convert", vp::convert_program_text(), false}, {"direct", vp::direct_program_text(), false},
                  {"sep", vp::sep_program_text(), false},         {"blit", vp::blit_program_text(), false},
                  {"cr", vp::cr_program_text(), true},            {"aa", vp::aa_program_text(), true},
                  {"aa-lite", vp::aa_lite_program_text(), true},  {"blit-plain", vp::blit_program_text(true), false}};
  // Builds for one plane kind and transfer, direction and tap count.
  const std::string convert_nv12_pq = vp::convert_program_text(1, 1), convert_rgb = vp::convert_program_text(3, 0),
                    direct_planar_hlg = vp::direct_program_text(0, 2),
                    direct_plain = vp::direct_program_text(0, 0, 1), sep_v3 = vp::sep_program_text(false, 3),
                    sep_h2_luma = vp::sep_program_text(true, 2, true), down_nv12 = vp::down_program_text(1, 2),
                    down_planar = vp::down_program_text(0, 3), down_nv12_chroma = vp::down_program_text(1, 4, 2),
                    across_nv12 = vp::chroma_across_program_text(1, 2),
                    across_planar = vp::chroma_across_program_text(0, 3);
  const Text built_for[] = {{"convert nv12 pq", convert_nv12_pq, true},
                   {"convert rgb", convert_rgb, true},
                   {"direct planar hlg", direct_planar_hlg, false},
                   {"direct plain", direct_plain, false},
                   {"sep vertical 3 taps", sep_v3, false},
                   {"sep horizontal 2 taps, luma", sep_h2_luma, false},
                   {"down nv12 2 taps", down_nv12, false},
                   {"down planar 3 taps", down_planar, false},
                   {"down nv12 4 taps, chroma 2 taps", down_nv12_chroma, false},
                   {"chroma across nv12 2 taps", across_nv12, false},
                   {"chroma across planar 3 taps", across_planar, false}};
  for (std::string_view pre : {vp::kPreambleGl32, vp::kPreambleGl33, vp::kPreambleGles}) {
    const std::string version(pre.substr(0, pre.find('\n')));
    Checked v = validate(dir, "vert", std::string(pre) + std::string(vp::kVertexText));
    EXPECT_TRUE(v.ok) << version << " vertex:\n" << v.log;
    for (std::span<const Text> list : {std::span<const Text>(programs), std::span<const Text>(built_for)}) {
      for (const auto& p : list) {
        const std::string text = p.gather ? vp::with_gather_extension(pre, p.text) : p.text;
        Checked f = validate(dir, "frag", std::string(pre) + text);
        EXPECT_TRUE(f.ok) << version << " " << p.name << ":\n" << f.log;
      }
    }
  }
}

// aa-lite in half precision: its neighbourhood and edge arithmetic keep to the half type's rules
// (no silent narrowing from single precision), checked behind glslang's explicit half extension,
// which stands in for the one the renderer asks of the driver.
TEST(BuiltinPrograms, AaLiteValidatesInHalfPrecision) {
  ASSERT_EQ(std::system("command -v glslangValidator > /dev/null"), 0);
  test_support::TempDir dir("velmora-glsl-fp16");
  const std::string pre =
      "#version 450\n#extension GL_EXT_shader_explicit_arithmetic_types_float16 : enable\n#define VELMORA_FP16 1\n";
  Checked f = validate(dir, "frag", pre + vp::aa_lite_program_text());
  EXPECT_TRUE(f.ok) << f.log;
}

// The texts built around a single user pass: the direct fragment text (presenting and luma-output
// variants, with gathers where the header allows them) and the chain text of the same pass behind
// every vertex/fragment header, and the luma compute text behind the compute header the renderer
// prefers.
TEST(BuiltinPrograms, SinglePassTextsValidate) {
  test_support::TempDir dir("velmora-glsl-direct");
  vp::ParsedShader fragment = vp::usershader_split_blocks(
      "//!PARAM strength\n//!TYPE float\n0.5\n"
      "//!DESC restore\n//!HOOK MAIN\n//!BIND HOOKED\n"
      "vec4 hook() {\n"
      "  ivec2 p = ivec2(HOOKED_pos * HOOKED_size);\n"
      "  vec4 q = vz_luma4(p);\n"
      "  float l = mix(vz_luma(p), dot(q, vec4(0.25)), strength);\n"
      "  return vec4(vec3(l) + vz_chroma(HOOKED_pos), 1.0);\n"
      "}\n",
      "restore.glsl");
  ASSERT_EQ(fragment.passes.size(), 1u);
  for (std::string_view pre : {vp::kPreambleGl32, vp::kPreambleGl33, vp::kPreambleGles}) {
    const bool gather = pre.find(" es") == std::string_view::npos;
    for (bool luma_out : {false, true}) {
      const std::string text = vp::direct_pass_fragment_source(fragment.prelude, fragment.passes[0], gather, luma_out);
      Checked f = validate(dir, "frag", std::string(pre) + text);
      EXPECT_TRUE(f.ok) << pre.substr(0, pre.find('\n')) << (luma_out ? " luma output" : " presenting") << ":\n"
                        << f.log;
    }
    // The same pass in a chain reads luma from the hooked picture.
    for (std::string_view target : {"MAIN", "PREKERNEL"}) {
      Checked f = validate(dir, "frag", std::string(pre) + vp::user_pass_fragment_source(fragment.prelude,
                                                                                           fragment.passes[0], target));
      EXPECT_TRUE(f.ok) << pre.substr(0, pre.find('\n')) << " chain pass on " << target << ":\n" << f.log;
    }
  }
  vp::ParsedShader compute = vp::usershader_split_blocks(
      "//!DESC line (AA-Lite)\n//!HOOK MAIN\n//!BIND HOOKED\n//!COMPUTE 8 8\n"
      "void vz_luma_cs() {\n"
      "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
      "  vec4 q = vz_luma4_y((vec2(p) + 1.0) * MAIN_pt);\n"
      "  imageStore(out_luma, p, vec4(0.5 * vz_luma_y(p) + 0.125 * dot(q, vec4(1.0))));\n"
      "}\n",
      "line.glsl");
  ASSERT_EQ(compute.passes.size(), 1u);
  for (GLenum format : {GLenum(GL_R8), GLenum(GL_R16)}) {
    const std::string text = vp::luma_cs_compute_source(compute.prelude, compute.passes[0], format);
    EXPECT_NE(text.find("local_size_x = 8, local_size_y = 8"), std::string::npos);
    Checked c = validate(dir, "comp", "#version 430\n" + text);
    EXPECT_TRUE(c.ok) << c.log;
  }
}

// The aa programs' `is_sr`: luma at the output size, at least as large both ways, or smaller.
TEST(BuiltinPrograms, AaResolutionCase) {
  struct Case {
    int lw, lh, w, h, want;
  } cases[] = {{1920, 1080, 1920, 1080, 0}, {3840, 2160, 1920, 1080, 1}, {1920, 1080, 1920, 1079, 1},
               {960, 540, 1920, 1080, 2},   {1920, 1000, 1920, 1080, 2}, {2000, 1000, 1920, 1080, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(vp::aa_is_sr(c.lw, c.lh, c.w, c.h), c.want) << c.lw << "x" << c.lh << " -> " << c.w << "x" << c.h;
}

// Image-format qualifiers of the compute texts (the luma pictures among them) and the output
// format a pass asks for: by FORMAT, else by its component count.
TEST(BuiltinPrograms, FormatNames) {
  const std::pair<GLenum, const char*> qualifiers[] = {
      {GL_RGBA8, "rgba8"}, {GL_RGB10_A2, "rgb10_a2"}, {GL_R8, "r8"},   {GL_R16, "r16"},
      {GL_RG8, "rg8"},     {GL_R16F, "r16f"},         {GL_RG16F, "rg16f"}, {GL_R11F_G11F_B10F, "r11f_g11f_b10f"},
      {GL_RGBA16F, "rgba16f"}, {GL_RGBA32F, "rgba16f"}};
  for (auto [format, name] : qualifiers) EXPECT_EQ(vp::gl_image_format_name(format), name) << std::hex << format;
  struct Case {
    std::optional<std::string> format;
    uint32_t components;
    GLenum want;
  } cases[] = {{"rgb10_a2", 4, GL_RGB10_A2}, {"r8", 4, GL_R8}, {"rgba16f", 1, GL_RGBA16F},
               {"bgra8", 1, GL_R16F},         {std::nullopt, 2, GL_RG16F}, {std::nullopt, 3, GL_RGBA16F}};
  for (const Case& c : cases) {
    vp::UserShaderPass pass;
    pass.format = c.format;
    pass.components = c.components;
    EXPECT_EQ(vp::user_pass_format(pass), c.want) << c.format.value_or("-") << " " << c.components;
  }
}

}  // namespace
