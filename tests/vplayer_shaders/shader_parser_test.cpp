// The hook-block parser: directives, expressions and malformed input, cross-checked with
// libplacebo's parser of the same format; the compute text it builds compiles under glslangValidator.
#include "vplayer/render/render_seam.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <libplacebo/dummy.h>
#include <libplacebo/log.h>
#include <libplacebo/shaders/custom.h>

#include <cmath>
#include <map>
#include <random>

namespace {
namespace vp = velmora_anime::vplayer;

vp::ParsedShader parse(std::string_view text) { return vp::usershader_split_blocks(text, "t.glsl"); }

// Several tests share this text: one checks its fields, the fuzz test cuts it up, and the
// libplacebo test replaces four exact pieces of it. A change here has to keep those pieces.
const char* kTwoPasses =
    "// a leading comment is ignored\n"
    "//!DESC first pass\n"
    "//!HOOK MAIN\n"
    "//!BIND HOOKED\n"
    "//!SAVE conv\n"
    "//!WIDTH MAIN.w 2 *\n"
    "//!HEIGHT MAIN.height 2 *\n"
    "//!COMPONENTS 3\n"
    "vec4 hook() { return HOOKED_tex(HOOKED_pos); }\n"
    "\n"
    "  //!desc second\n"
    "//!hook PREKERNEL\n"
    "//!HOOK main\n"
    "//!BIND conv\n"
    "//!BIND MAIN\n"
    "//!WHEN OUTPUT.w MAIN.w / 1.2 >\n"
    "//!FORMAT RGBA16F\n"
    "//!COMPUTE 32 32 8 0\n"
    "void hook() { }\n";

TEST(UserShaderParser, SplitsBlocksAndReadsDirectives) {
  vp::ParsedShader s = parse(kTwoPasses);
  ASSERT_EQ(s.passes.size(), 2u);
  const vp::UserShaderPass& a = s.passes[0];
  EXPECT_EQ(a.description, "first pass");
  EXPECT_EQ(a.hooks, std::vector<std::string>{"MAIN"});
  EXPECT_EQ(a.binds, std::vector<std::string>{"HOOKED"});
  EXPECT_EQ(a.save, "conv");
  EXPECT_EQ(a.components, 3u);
  EXPECT_FALSE(a.compute);
  // The blank line still belongs to the first body. The block ends at the next directive, which is
  // recognised despite the spaces in front of it.
  EXPECT_EQ(a.body, "vec4 hook() { return HOOKED_tex(HOOKED_pos); }\n\n");
  EXPECT_EQ(a.source_name, "t.glsl");
  auto sizes = [](std::string_view n) -> std::optional<std::pair<double, double>> {
    if (n == "MAIN") return std::pair{1280.0, 720.0};
    if (n == "OUTPUT") return std::pair{1920.0, 1080.0};
    return std::nullopt;
  };
  EXPECT_EQ(vp::usershader_eval_rpn(*a.width, sizes), 2560.0);
  EXPECT_EQ(vp::usershader_eval_rpn(*a.height, sizes), 1440.0);

  // Lower-case keys count as upper case; values keep their case.
  const vp::UserShaderPass& b = s.passes[1];
  EXPECT_EQ(b.description, "second");
  EXPECT_EQ(b.hooks, (std::vector<std::string>{"PREKERNEL", "main"}));
  EXPECT_EQ(b.binds, (std::vector<std::string>{"conv", "MAIN"}));
  // FORMAT is an exception to the rule that values keep their case: RGBA16F comes out in lower
  // case.
  EXPECT_EQ(b.format, "rgba16f");
  EXPECT_FALSE(b.save.has_value());
  EXPECT_EQ(vp::usershader_eval_rpn(*b.when, sizes), 1.0);
  EXPECT_TRUE(b.compute);
  // The thread count given as 0 is raised to 1, as a work group can't have a zero size.
  EXPECT_EQ(std::tie(b.block_w, b.block_h, b.threads_w, b.threads_h), std::tuple(32u, 32u, 8u, 1u));
}

TEST(UserShaderParser, BlockKindsAndFieldDefaults) {
  struct Case {
    const char* name;
    const char* text;
    size_t passes;
    const char* prelude;
    // check gets the first pass only, so a case that expects no pass must leave it null.
    std::function<void(const vp::UserShaderPass&)> check;
  };
  // A PARAM block makes no pass but a define in the prelude, from the first body line that isn't
  // blank, trimmed: 0.5 in the second case, while the 1 after it is ignored. With no such line the
  // value is 0.
  const Case cases[] = {
      {"DESC and BIND without HOOK", "//!DESC x\n//!BIND MAIN\nbody\n", 0, "", nullptr},
      {"PARAM with a padded body", "//!PARAM strength\n\n   0.5  \n1\n", 0, "#define strength (0.5)\n", nullptr},
      {"PARAM with an empty body", "//!PARAM  k \n", 0, "#define k (0)\n", nullptr},
      {"TEXTURE block skipped", "//!TEXTURE lut\n//!SIZE 4 4\n00ff\n//!HOOK MAIN\nx\n", 1, "", nullptr},
      {"COMPUTE 16 8", "//!HOOK MAIN\n//!COMPUTE 16 8\n", 1, "",
       [](const vp::UserShaderPass& p) {
         EXPECT_TRUE(p.compute);
         // With only two numbers, the thread counts are taken from the block size.
         EXPECT_EQ(std::tie(p.block_w, p.block_h, p.threads_w, p.threads_h), std::tuple(16u, 8u, 16u, 8u));
       }},
      {"COMPUTE 0 0 makes ones", "//!HOOK MAIN\n//!COMPUTE 0 0\n", 1, "",
       [](const vp::UserShaderPass& p) {
         EXPECT_EQ(std::tie(p.block_w, p.block_h, p.threads_w, p.threads_h), std::tuple(1u, 1u, 1u, 1u));
       }},
      {"COMPUTE with one number", "//!HOOK MAIN\n//!COMPUTE 16\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_FALSE(p.compute); }},
      {"COMPUTE with three numbers and junk", "//!HOOK MAIN\n//!COMPUTE 16 x 8 -1 4\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_FALSE(p.compute); }},
      {"COMPONENTS with a plus", "//!HOOK MAIN\n//!COMPONENTS +2\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_EQ(p.components, 2u); }},
      {"COMPONENTS not a number", "//!HOOK MAIN\n//!COMPONENTS two\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_EQ(p.components, 4u); }},
      {"COMPONENTS past 32 bits", "//!HOOK MAIN\n//!COMPONENTS 4294967296\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_EQ(p.components, 4u); }},
      {"SAVE2 empty and SAVE3 set", "//!HOOK MAIN\n//!SAVE a\n//!SAVE2\n//!SAVE3  c \n//!SAVE8 h\n", 1, "",
       [](const vp::UserShaderPass& p) {
         EXPECT_EQ(p.save, "a");
         // An empty numbered SAVE is dropped and the others close up in order, so an index in
         // extra_saves doesn't tell which SAVE key a name came from. Plain SAVE differs: left
         // empty, it is kept as an empty name.
         EXPECT_EQ(p.extra_saves, (std::vector<std::string>{"c", "h"}));
       }},
      {"empty SAVE is a name, not absent", "//!HOOK MAIN\n//!SAVE\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_EQ(p.save, ""); }},
      {"first of repeated keys wins", "//!HOOK MAIN\n//!DESC one\n//!DESC two\n//!SAVE s1\n//!SAVE s2\n", 1, "",
       [](const vp::UserShaderPass& p) {
         EXPECT_EQ(p.description, "one");
         EXPECT_EQ(p.save, "s1");
       }},
      {"bad expression pieces dropped", "//!HOOK MAIN\n//!WIDTH MAIN.q MAIN.w foo 2 / ^\n", 1, "",
       [](const vp::UserShaderPass& p) {
         auto r = [](std::string_view) { return std::optional(std::pair{100.0, 50.0}); };
         // MAIN.q, foo and ^ are unknown and dropped one by one, which leaves MAIN.w, 2 and /. The
         // width 100 then gives 50.
         EXPECT_EQ(p.width->size(), 3u);
         EXPECT_EQ(vp::usershader_eval_rpn(*p.width, r), 50.0);
       }},
      {"directive lines after body start a new block", "//!HOOK MAIN\na\n//!HOOK MAIN\nb\n", 2, "", nullptr},
      {"\"//!\" alone is a directive with an empty key", "//!HOOK MAIN\n//!\nx\n", 1, "", nullptr},
      {"\"//\" is a body line", "//!HOOK MAIN\n//\n", 1, "",
       [](const vp::UserShaderPass& p) { EXPECT_EQ(p.body, "//\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before parse runs, and a fresh one for each case keeps a warning
    // from counting in the next.
    test_support::LogCapture log(rt::log::Level::warn);
    vp::ParsedShader s = parse(c.text);
    ASSERT_EQ(s.passes.size(), c.passes);
    EXPECT_EQ(s.prelude, c.prelude);
    if (c.check) c.check(s.passes[0]);
    EXPECT_EQ(log.contains("user shader t.glsl: TEXTURE blocks unsupported, skipped"),
              std::string_view(c.text).find("TEXTURE") != std::string_view::npos);
  }
}

TEST(UserShaderParser, EvaluatesExpressions) {
  // Returns a resolver with its own copy of out_w, so each case can set its own output width at
  // 16:9. Names it doesn't know give nullopt, which makes the evaluation fail, as with FOO.w.
  auto sizes = [](double out_w) {
    return [out_w](std::string_view n) -> std::optional<std::pair<double, double>> {
      if (n == "MAIN") return std::pair{1280.0, 720.0};
      if (n == "OUTPUT") return std::pair{out_w, out_w * 9 / 16};
      if (n == "conv.a") return std::pair{640.0, 360.0};
      return std::nullopt;
    };
  };
  const double nan = std::nan("");
  // Evaluation works on a stack and returns its top, so "2 3" gives 3. Division or remainder by
  // zero gives 0, % keeps the sign of the left operand, and = takes 720.0000000001 as equal to
  // 720. The stack holds 16 values: sixteen ones pass, and a seventeenth number or size makes the
  // evaluation fail.
  struct Case {
    const char* expr;
    double out_w;
    double want;  // NaN: the evaluation fails
  } cases[] = {
      {"OUTPUT.w MAIN.w / 1.2 >", 1920, 1},
      {"OUTPUT.w MAIN.w / 1.2 >", 1440, 0},
      {"MAIN.width 2 *", 0, 2560},
      {"conv.a.h 2 *", 0, 720},  // the name ends at the last dot
      {"1 0 /", 0, 0},
      {"5 0 %", 0, 0},
      {"-7 3 %", 0, -1},
      {"2 3", 0, 3},
      {"MAIN.w 1280 <=", 0, 1},
      {"MAIN.w 1280 >=", 0, 1},
      {"MAIN.w 1280 !=", 0, 0},
      {"MAIN.h 720 ==", 0, 1},
      {"MAIN.h 720.0000000001 =", 0, 1},
      {"0 !", 0, 1},
      {"3 !", 0, 0},
      // The negation goes on with the rest of the expression.
      {"0 ! 2 *", 0, 2},
      {"MAIN.w 1280 = ! 5 +", 0, 5},
      {"1e1 +2 -", 0, 8},
      {"1 2 <", 0, 1},
      {"", 0, nan},
      {"1 +", 0, nan},
      {"!", 0, nan},
      {"FOO.w", 0, nan},
      {"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", 0, 1},
      {"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", 0, nan},
      {"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 MAIN.w", 0, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto got = vp::usershader_eval_rpn(vp::usershader_parse_rpn(c.expr), sizes(c.out_w));
    if (std::isnan(c.want)) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_DOUBLE_EQ(*got, c.want);
    }
  }
}

TEST(UserShaderParser, HookStagesAndCustomSaves) {
  // {} stands for nullopt: LUMA and CHROMA aren't accepted as hook stages, and neither is MAIN in
  // lower case. So the name main, which the parser keeps in hooks, matches no stage here.
  const std::map<std::string, std::optional<int>> stages = {
      {"RGB", 0},       {"MAIN", 0},      {"NATIVE", 0},     {"HOOKED", 0},     {"LINEAR", 1},
      {"PREKERNEL", 1}, {"SIGMOIDAL", 1}, {"SCALED", 2},     {"POSTKERNEL", 2}, {"OUTPUT", 2},
      {"LUMA", {}},     {"main", {}},     {"CHROMA", {}}};
  for (const auto& [name, want] : stages) EXPECT_EQ(vp::usershader_hook_stage(name), want) << name;

  // The function takes what follows //!SAVE at the start of a line, leading blanks aside, and
  // trims it. SAVE2 therefore yields "2 conv2d_tf" and SAVEx yields "x". Empty names and the names
  // MAIN and LUMA are left out, as is a line where other text comes before the marker.
  EXPECT_EQ(vp::usershader_custom_saves("//!SAVE conv2d_tf\n  //!SAVE2 conv2d_tf \n//!SAVE MAIN\n//!SAVE\n"
                                        "//!SAVE LUMA\nx //!SAVE no\n//!SAVEx\n"),
            (std::vector<std::string>{"conv2d_tf", "2 conv2d_tf", "x"}));
}

TEST(UserShaderParser, MalformedInputNeverCrashes) {
  // Hand-picked shapes first, then random cuts and byte flips of a valid text.
  std::vector<std::string> inputs = {
      "", "\n", "//!", "//!\n//!\n", "//!HOOK", "//!HOOK\n", "   \t//!HOOK MAIN", "//!HOOK MAIN\r\n//!BIND\r\n",
      "//!HOOK MAIN\n//!WIDTH\n//!HEIGHT . .w .h w.\n//!WHEN ! ! !\n", "//!COMPUTE 99999999999 1\n//!HOOK MAIN\n",
      std::string("//!HOOK MA\0IN\n\xff\xfe", 16), "//!PARAM\n", "//!TEXTURE\n//!PARAM p\n",
      "//!HOOK MAIN\n//!COMPONENTS 4294967296\n", "//!HOOK MAIN\n//!WHEN nan inf -inf + *\n"};
  std::mt19937 rng(1234);
  const std::string base = kTwoPasses;
  for (int i = 0; i < 400; ++i) {
    // The start is within the text and the length may run past the end, where substr stops. A
    // length of 0 gives an empty string, which the loop below must skip to avoid a remainder by
    // zero.
    std::string s = base.substr(rng() % base.size(), rng() % base.size());
    for (int k = 0; k < 4; ++k)
      if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    inputs.push_back(std::move(s));
  }
  // Each name resolves to a size here, so a reference doesn't stop the evaluation early and the
  // arithmetic behind it runs as well.
  auto any = [](std::string_view) { return std::optional(std::pair{3.0, 5.0}); };
  for (const std::string& in : inputs) {
    vp::ParsedShader s = vp::usershader_split_blocks(in, "fuzz");
    for (const auto& p : s.passes) {
      // Whatever the input, a pass must come with at least one hook, and a compute pass with no
      // zero in its block or thread sizes.
      EXPECT_FALSE(p.hooks.empty());
      for (const auto* e : {&p.width, &p.height, &p.when}) {
        if (*e) (void)vp::usershader_eval_rpn(**e, any);
      }
      if (p.compute) {
        EXPECT_TRUE(p.block_w && p.block_h && p.threads_w && p.threads_h);
      }
    }
  }
  auto e = vp::usershader_parse_rpn("nan inf -inf + *");
  EXPECT_EQ(e.size(), 5u);
}

// libplacebo reads the same format: every text it accepts hooks the same stages in our parse.
TEST(UserShaderParser, AgreesWithLibplaceboOnHookedStages) {
  pl_log_params log_params = pl_log_default_params;
  log_params.log_cb = pl_log_color;
  log_params.log_level = PL_LOG_WARN;
  pl_log log = pl_log_create(PL_API_VER, &log_params);
  // The dummy GPU needs no device. Compute and GLSL 450 are switched on because two of the texts
  // hold a COMPUTE pass.
  pl_gpu_dummy_params params = pl_gpu_dummy_default_params;
  params.glsl.compute = true;
  params.glsl.version = 450;
  pl_gpu gpu = pl_gpu_dummy_create(log, &params);
  ASSERT_NE(gpu, nullptr);
  const std::map<std::string, unsigned> pl_stage = {
      {"RGB", PL_HOOK_RGB},          {"MAIN", PL_HOOK_RGB},
      {"NATIVE", PL_HOOK_NATIVE},    {"LINEAR", PL_HOOK_LINEAR},
      {"SIGMOID", PL_HOOK_SIGMOID},  {"PREKERNEL", PL_HOOK_PRE_KERNEL},
      {"POSTKERNEL", PL_HOOK_POST_KERNEL}, {"SCALED", PL_HOOK_SCALED},
      {"OUTPUT", PL_HOOK_OUTPUT}};
  // Lower-case keys are our leniency and FORMAT on a pass our extension; libplacebo wants neither.
  std::string two = kTwoPasses;
  // Each piece must occur in kTwoPasses: if find returned npos, replace would throw. Only the
  // first match of a piece is changed.
  for (auto [from, to] : {std::pair{"//!desc", "//!DESC"}, {"//!hook", "//!HOOK"}, {"HOOK main", "HOOK MAIN"},
                          {"//!FORMAT RGBA16F\n", ""}})
    two.replace(two.find(from), std::strlen(from), to);
  const char* texts[] = {
      two.c_str(),
      "//!HOOK OUTPUT\n//!BIND HOOKED\n//!DESC out\nvec4 hook() { return HOOKED_tex(HOOKED_pos); }\n",
      "//!HOOK LINEAR\n//!HOOK SCALED\n//!BIND HOOKED\n"
      "//!WHEN HOOKED.w 100 > !\nvec4 hook() { return 1.5 * HOOKED_tex(HOOKED_pos); }\n",
      "//!HOOK NATIVE\n//!BIND HOOKED\n//!SAVE a\n//!WIDTH HOOKED.w 3 %\n//!COMPONENTS 1\n"
      "vec4 hook() { return vec4(1.0); }\n\n"
      "//!HOOK POSTKERNEL\n//!BIND a\n//!BIND HOOKED\n//!COMPUTE 16 16\n"
      "void hook() { imageStore(out_image, ivec2(gl_GlobalInvocationID.xy), a_tex(a_pos)); }\n",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const pl_hook* hook = pl_mpv_user_shader_parse(gpu, t, std::strlen(t));
    ASSERT_NE(hook, nullptr) << "libplacebo rejects a text we rely on";
    // The bits from all hooks of all passes are joined, as libplacebo reports one mask for the
    // whole text. LINEAR and SCALED in the third text give two bits.
    unsigned ours = 0;
    for (const auto& p : parse(t).passes)
      for (const auto& h : p.hooks) {
        std::string upper = h;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (pl_stage.count(upper)) ours |= pl_stage.at(upper);
      }
    EXPECT_EQ(ours, static_cast<unsigned>(hook->stages));
    pl_mpv_user_shader_destroy(&hook);
  }
  // The GPU was created with this log, so it is destroyed first.
  pl_gpu_dummy_destroy(&gpu);
  pl_log_destroy(&log);
}

TEST(UserShaderParser, ComputeTextCompilesAndAliasesHooked) {
  ASSERT_EQ(std::system("command -v glslangValidator > /dev/null"), 0) << "glslangValidator is missing";
  // The body uses PREKERNEL_size although only HOOKED and MAIN are bound. That compiles because
  // HOOKED is bound under the name of the current stage, and the HOOKED_ names are defined as
  // aliases of it.
  vp::ParsedShader s = parse(
      "//!PARAM gain\n0.5\n"
      "//!HOOK PREKERNEL\n//!BIND HOOKED\n//!BIND MAIN\n//!SAVE a\n//!SAVE2 b\n//!COMPUTE 16 16 8 8\n"
      "void hook() {\n"
      "  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n"
      "  vec4 c = texelFetch(MAIN_raw, p, 0) + HOOKED_texOff(vec2(1.0)) * gain;\n"
      "  imageStore(out_image, p, c);\n"
      "  imageStore(out_image1, p, c * PREKERNEL_size.x);\n"
      "}\n");
  ASSERT_EQ(s.passes.size(), 1u);
  test_support::TempDir dir("velmora-usershader");
  for (bool direct : {false, true}) {
    std::string text = "#version 430\n";
    vp::usershader_compute_text(text, s.prelude, s.passes[0], "PREKERNEL", "rgba16f", 8, 8, direct);
    EXPECT_NE(text.find("#define HOOKED_texOff PREKERNEL_texOff\n"), std::string::npos);
    EXPECT_NE(text.find("writeonly uniform image2D out_image1;"), std::string::npos);
    // In direct mode the fetch from MAIN_raw must be rewritten, and in the other mode it must stay
    // as written; the equality checks both.
    EXPECT_EQ(text.find("texelFetch(MAIN_raw,") == std::string::npos, direct);
    test_support::write_file(dir / "p.comp", text);
    const std::string cmd = "glslangValidator " + (dir / "p.comp").string() + " > " + (dir / "log").string() + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << test_support::read_file(dir / "log") << text;
  }
}

TEST(UserShaderParser, LoadChainSkipsUnreadableFiles) {
  test_support::TempDir dir("velmora-usershader");
  test_support::write_file(dir / "a.glsl", "//!PARAM p\n2\n//!HOOK MAIN\nx\n");
  test_support::write_file(dir / "b.glsl", "//!HOOK OUTPUT\ny\n//!HOOK MAIN\nz\n");
  // The byte 0xe9 followed by a line end isn't valid UTF-8, so this file has to be refused
  // although its directives are plain ASCII.
  test_support::write_file(dir / "latin1.glsl", "//!HOOK MAIN\n// caf\xe9\nw\n");
  test_support::LogCapture log(rt::log::Level::warn);
  // The third entry is the directory itself. Each of the three bad entries costs one warning and
  // the chain goes on with the next, so a.glsl and b.glsl keep their order.
  vp::ShaderChain c = vp::usershader_load_chain(
      std::vector<std::filesystem::path>{dir / "a.glsl", dir / "missing.glsl", dir.path, dir / "latin1.glsl",
                                         dir / "b.glsl"},
      "L");
  EXPECT_EQ(c.label, "L");
  EXPECT_EQ(c.source_names, (std::vector<std::string>{"a.glsl", "b.glsl"}));
  // One pass comes from a.glsl and two from b.glsl, while the PARAM becomes a define in the
  // chain's prelude, not a pass.
  ASSERT_EQ(c.passes.size(), 3u);
  EXPECT_EQ(c.passes[2].source_name, "b.glsl");
  EXPECT_EQ(c.prelude, "#define p (2)\n");
  EXPECT_EQ(log.count("shader "), 3u);
  EXPECT_TRUE(log.contains("missing.glsl: No such file or directory"));
  EXPECT_TRUE(log.contains("latin1.glsl: stream did not contain valid UTF-8"));
  EXPECT_TRUE(c.buffer_ranges.empty());
  EXPECT_FALSE(c.weights);
}

}  // namespace
