// The weights blob, the binary16 conversions (against the compiler's _Float16), the literal
// helpers and the structure of the generated network passes; the passes compile under
// glslangValidator behind the same preamble the chain runner gives them.
#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_parser.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace {
namespace vp = velmora_anime::vplayer;

// The header takes 8 bytes: the magic, C as two little-endian bytes, L in one byte, and a last
// byte left at the vector's initial zero. Binary16 values follow, low byte first, and value(i)
// supplies the i-th. Only the low byte of l is stored, so l must stay below 256.
std::vector<uint8_t> blob_of(uint32_t c, uint32_t l, const std::function<float(size_t)>& value) {
  std::vector<uint8_t> b(vp::stunet_blob_size(c, l));
  std::memcpy(b.data(), "VZS1", 4);
  b[4] = static_cast<uint8_t>(c);
  b[5] = static_cast<uint8_t>(c >> 8);
  b[6] = static_cast<uint8_t>(l);
  for (size_t i = 0; 8 + 2 * i < b.size(); ++i) {
    const uint16_t h = vp::f32_to_half(value(i));
    b[8 + 2 * i] = static_cast<uint8_t>(h);
    b[9 + 2 * i] = static_cast<uint8_t>(h >> 8);
  }
  return b;
}

TEST(HalfFloat, MatchesFloat16ExceptSaturation) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const float want = static_cast<float>(std::bit_cast<_Float16>(static_cast<uint16_t>(h)));
    const float got = vp::half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(want)) {
      // The hardware quiets a signalling NaN; ours keeps the payload as it is.
      ASSERT_TRUE(std::isnan(got));
      // Widening moves the ten mantissa bits of binary16 up by 13, to the top of the 23 in
      // binary32. Shifting them back must give the input's own bits: 0x7c01 has to return 1.
      EXPECT_EQ((std::bit_cast<uint32_t>(got) >> 13) & 0x3ff, h & 0x3ff);
      continue;
    }
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << std::hex << h;
  }
  std::mt19937 rng(7);
  // Several inputs are ties, which must go to the even neighbour: 0x1p-25 gives 0, 3 * 0x1p-25
  // gives 0x0002, 2049 gives 2048 and 2051 gives 2052. 0x1.ffcp-15 is the tie between the largest
  // subnormal and 0x1p-14, so it carries into the exponent and gives 0x0400.
  std::vector<float> inputs = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.99f, 0x1p-24f, 0x1p-25f, 0x1.0000002p-25f,
                               0x1p-14f, 0x1.ffcp-15f, 3.0f * 0x1p-25f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 2049.0f, 2051.0f};
  for (int i = 0; i < 200000; ++i) {
    inputs.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
    inputs.push_back(std::ldexp(std::uniform_real_distribution<float>(-1, 1)(rng), static_cast<int>(rng() % 44) - 28));
  }
  for (float f : inputs) {
    const uint16_t got = vp::f32_to_half(f);
    const uint16_t want = std::bit_cast<uint16_t>(static_cast<_Float16>(f));
    if (std::isnan(f)) {
      EXPECT_EQ(got & 0x7c00, 0x7c00);
      EXPECT_NE(got & 0x3ff, 0);
    } else if (std::isfinite(f) && (want & 0x7fff) == 0x7c00) {
      // 0x7bff is 65504, the largest finite binary16, and the sign bit is carried over, so an
      // overflow below zero gives 0xfbff.
      EXPECT_EQ(got, (want & 0x8000) | 0x7bff) << f;  // saturates where _Float16 goes infinite
    } else {
      ASSERT_EQ(got, want) << std::hexfloat << f;
    }
  }
  EXPECT_EQ(vp::f32_to_half(1.0e6f), 0x7bff);
  EXPECT_EQ(vp::f32_to_half(65520.0f), 0x7bff);
  EXPECT_EQ(vp::f32_to_half(-1.0e6f), 0xfbff);
  EXPECT_EQ(vp::f32_to_half(std::numeric_limits<float>::infinity()), 0x7c00);
  EXPECT_EQ(vp::f32_to_half(0x1p-26f), 0);
}

TEST(GlslLiterals, FloatVecAndPackedHalf) {
  const std::pair<float, const char*> floats[] = {
      {0.0f, "0.0"}, {-0.0f, "0.0"}, {1.0f, "1.0"},       {1.5f, "1.5"},          {-0.5f, "-5e-1"},
      {250.0f, "2.5e2"}, {0.0123456f, "1.2346e-2"}, {-0.012345f, "-1.2345e-2"}, {12345.0f, "1.2345e4"}, {-3.0f, "-3.0"}};
  // A literal has one digit before the point and at most four after it, and drops a zero exponent:
  // 0.0123456 becomes 1.2346e-2, but 1.5 stays 1.5. The .0 on 1.0 keeps it a float in GLSL.
  // Negative zero loses its sign.
  for (auto [v, want] : floats) EXPECT_EQ(vp::glsl_float_literal(v), want) << v;
  EXPECT_EQ(vp::glsl_vec4_literal({1.0f, -0.5f, 0.0f, 2.0f}), "vec4(1.0,-5e-1,0.0,2.0)");

  // Two halves share one 32-bit word with the first in the low 16 bits, so the expected text is
  // H4(3221240832u,14336u). A leading plus is accepted.
  const std::string_view ok[4] = {"1.0", "-2", "0.5", "+0"};
  // 1.0 = 0x3c00, -2 = 0xc000, 0.5 = 0x3800, 0 = 0.
  EXPECT_EQ(vp::glsl_h4_literal(ok), "H4(" + std::to_string(0x3c00u | (0xc000u << 16)) + "u," +
                                         std::to_string(0x3800u) + "u)");
  const std::string_view bad[4] = {"1.0", "x", "0.5", "0"};
  // One piece that isn't a number, or is empty, costs the whole literal; it isn't replaced by
  // zero.
  EXPECT_EQ(vp::glsl_h4_literal(bad), std::nullopt);
  const std::string_view empty[4] = {"1.0", "", "0.5", "0"};
  EXPECT_EQ(vp::glsl_h4_literal(empty), std::nullopt);
}

TEST(WeightsBlob, ValidatesShapeAndSize) {
  std::vector<uint8_t> good = blob_of(48, 8, [](size_t) { return 0.0f; });
  // C = 48 and L = 8 make 5280 values for the head with its slopes, 8 * 20832 for the middle
  // layers and 5196 for the tail. That is 177132 values of two bytes, plus the 8 bytes of the
  // header.
  ASSERT_EQ(good.size(), 354272u);
  EXPECT_EQ(vp::stunet_parse_weights(good), std::pair(48u, 8u));
  EXPECT_EQ(vp::stunet_parse_weights(vp::embedded_weights_blob()), std::pair(48u, 8u));

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"one byte more", [](auto& b) { b.push_back(0); }},
      {"one byte less", [](auto& b) { b.pop_back(); }},
      {"other magic", [](auto& b) { b[3] = '2'; }},
      {"zero channels", [](auto& b) { b[4] = 0; }},
      {"channels not a multiple of 4", [](auto& b) { b[4] = 6; }},
      {"more layers than the size holds", [](auto& b) { b[6] = 9; }},
      {"header only", [](auto& b) { b.resize(8); }},
      {"shorter than a header", [](auto& b) { b.resize(5); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.spoil(b);
    EXPECT_EQ(vp::stunet_parse_weights(b), std::nullopt) << c.name;
    EXPECT_EQ(vp::stunet_gen_max("X", b), std::nullopt) << c.name;
  }
  // No middle layers is a valid network.
  EXPECT_EQ(vp::stunet_parse_weights(blob_of(4, 0, [](size_t) { return 0.0f; })), std::pair(4u, 0u));
}

TEST(WeightsBlob, DecodesInBlobOrder) {
  // Value i of the blob is i / 1024 (exact in binary16 up to 2048), so every slice names its start.
  const uint32_t c = 4, l = 2;
  auto b = blob_of(c, l, [](size_t i) { return static_cast<float>(i) / 1024.0f; });
  auto net = vp::stunet_decode(b);
  ASSERT_TRUE(net);
  auto index = [](float v) { return static_cast<size_t>(std::lround(v * 1024)); };
  // The last index moves fastest, then the third, then the input and the output: ((1 * 12 + 2) * 3
  // + 0) * 3 + 1 is 127.
  EXPECT_EQ(index(net->head.w(1, 2, 0, 1)), ((1 * 12 + 2) * 3 + 0) * 3 + 1u);
  // 108 is 12 inputs times a 3 by 3 kernel, so here the biases start at 432 and the slopes at 436.
  EXPECT_EQ(index(net->head.biases[0]), c * 108u);
  EXPECT_EQ(index(net->head_slopes[0]), c * 108u + c);
  // The first middle layer starts at 440. Each one takes 9 * c * c weights, c biases and c slopes,
  // 152 values in all, so middle[1] starts at 592.
  const size_t layer0 = c * 108u + 2 * c;
  EXPECT_EQ(index(net->middle[1].w(3, 1, 2, 2)), layer0 + (9 * c * c + 2 * c) + ((3 * c + 1) * 3 + 2) * 3 + 2);
  EXPECT_EQ(index(net->middle_slopes[1][0]), layer0 + (9 * c * c + 2 * c) + 9 * c * c + c);
  // The tail has biases but no slopes, so its last bias is also the last value in the blob, index
  // 1187.
  EXPECT_EQ(index(net->tail.biases[11]), net->values.size() - 1);
  EXPECT_EQ(net->tail.out, 12u);
  EXPECT_EQ(net->tail.in, c);
  // The last weight of a layer is in it; one past it is a fault of the caller, never read.
  EXPECT_EQ(index(net->tail.w(11, c - 1, 2, 2)), index(net->tail.weights.back()));
  EXPECT_DEATH((void)net->tail.w(12, 0, 0, 0), "outside the layer's");
  EXPECT_DEATH((void)net->head.w(net->head.out, 0, 0, 0), "outside the layer's");
}

struct PassShape {
  std::string desc;
  size_t binds, saves;
};

TEST(NetworkPasses, MaxLayoutNamesAndCounts) {
  auto text = vp::stunet_gen_max("Velmora_Max", vp::embedded_weights_blob());
  ASSERT_TRUE(text);
  vp::ParsedShader s = vp::usershader_split_blocks(*text, "Velmora_Max_Stu.glsl");
  // 48 channels are 12 textures of four, and a pass saves three of them, so the head and each of
  // the 8 middle layers take 4 passes: 4 + 8 * 4, plus 1 for the tail.
  ASSERT_EQ(s.passes.size(), 37u);
  const vp::UserShaderPass& head = s.passes[0];
  EXPECT_EQ(head.description, "Velmora_Max-S0-0");
  EXPECT_EQ(head.binds, std::vector<std::string>{"MAIN"});
  EXPECT_EQ(head.save, "vz0_0");
  EXPECT_EQ(head.extra_saves, (std::vector<std::string>{"vz0_1", "vz0_2"}));
  EXPECT_EQ(std::tie(head.block_w, head.block_h, head.threads_w, head.threads_h), std::tuple(16u, 16u, 16u, 16u));
  auto size = [](std::string_view) { return std::optional(std::pair{37.0, 23.0}); };
  EXPECT_EQ(vp::usershader_eval_rpn(*head.width, size), 18.5);

  const vp::UserShaderPass& mid = s.passes[4 + 4 * 2 + 1];  // layer 3, groups 3..5
  EXPECT_EQ(mid.description, "Velmora_Max-S3-3");
  // A middle pass reads all 12 textures of the layer before it, since each output channel has
  // weights for all the inputs.
  EXPECT_EQ(mid.binds.size(), 12u);
  EXPECT_EQ(mid.binds[0], "vz2_0");
  EXPECT_EQ(mid.save, "vz3_3");
  const vp::UserShaderPass& last = s.passes[4 + 4 * 7 + 3];  // layer 8, groups 9..11
  // The last layer also binds the head textures of its own groups, vz0_9 to vz0_11, for the
  // residual, hence 12 + 3.
  EXPECT_EQ(last.binds.size(), 15u);
  EXPECT_EQ(last.binds.back(), "vz0_11");
  const vp::UserShaderPass& tail = s.passes.back();
  EXPECT_EQ(tail.description, "Velmora_Max-Out");
  EXPECT_FALSE(tail.save.has_value());
  EXPECT_TRUE(tail.extra_saves.empty());
  EXPECT_EQ(tail.binds.front(), "MAIN");
  EXPECT_EQ(tail.binds[1], "vz8_0");
  EXPECT_EQ(std::tie(tail.block_w, tail.block_h, tail.threads_w, tail.threads_h), std::tuple(32u, 32u, 16u, 16u));
  for (const auto& p : s.passes) {
    EXPECT_EQ(p.hooks, std::vector<std::string>{"MAIN"});
    EXPECT_EQ(p.components, 4u);
  }
}

TEST(NetworkPasses, LiteLayoutRegionsAndCounts) {
  auto lite = vp::stunet_gen_max_lite("Velmora_MaxLite", vp::embedded_weights_blob());
  ASSERT_TRUE(lite);
  vp::ParsedShader s = vp::usershader_split_blocks(lite->text, "Velmora_Max_Lite.glsl");
  // A pass saves six textures here, so layers 0 to 7 take two passes each; layer 8 saves only four
  // at a time and takes three. With the tail that is 16 + 3 + 1.
  ASSERT_EQ(s.passes.size(), 20u);
  ASSERT_EQ(lite->pass_buffers.size(), 20u);
  const uint64_t n = 6, groups = 12;
  // Head regions n·880 bytes, middle n·16 + G·n·512 + 8, the tail G·1536 + 32; each on 256 bytes.
  for (size_t i = 0; i < 20; ++i) {
    const vp::ShaderBufferRange& r = lite->pass_buffers[i].at(0);
    EXPECT_EQ(r.offset % 256, 0u) << i;
    EXPECT_EQ(r.binding, 0u);
    const uint64_t outs = i < 2 ? n : i < 16 ? n : i < 19 ? 4 : 3;
    // A head pass takes 6 * 880 = 5280 bytes, a middle pass 96 + 36864 + 8 = 36968, a pass of
    // layer 8 takes 24648 and the tail 18464.
    const uint64_t want = i < 2 ? outs * 880 : i < 19 ? outs * 16 + groups * outs * 512 + 8 : groups * 1536 + 32;
    EXPECT_EQ(r.size, want) << i;
    EXPECT_EQ(s.passes[i].extra_saves.size() + (s.passes[i].save ? 1 : 0), i < 19 ? outs : 0u) << i;
  }
  EXPECT_EQ(s.passes[0].description, "Velmora_MaxLite-S0-0");
  // Odd layers save to vzB and even ones to vzA, so a layer reads one set while it writes the
  // other, and layer 8 ends in vzA, where the tail reads. The head keeps its own names because
  // layer 8 still needs it.
  EXPECT_EQ(s.passes[2].save, "vzB_0");      // layer 1
  EXPECT_EQ(s.passes[4].save, "vzA_0");      // layer 2
  EXPECT_EQ(s.passes[18].save, "vzA_8");     // layer 8, the last chunk of four
  EXPECT_EQ(s.passes[18].binds.back(), "vz0_11");
  EXPECT_EQ(s.passes[19].binds[1], "vzA_0");
  EXPECT_EQ(std::tie(s.passes[2].block_w, s.passes[2].threads_w, s.passes[2].threads_h), std::tuple(16u, 32u, 16u));
  EXPECT_EQ(std::tie(s.passes[19].block_w, s.passes[19].threads_w), std::tuple(32u, 32u));
  EXPECT_NE(lite->text.find("readonly buffer VzH { H4 u_w[]; };"), std::string::npos);
  EXPECT_NE(lite->text.find("readonly buffer VzW { H4 u_w[]; };"), std::string::npos);
  // The last region ends the buffer without padding: its 18464 bytes aren't a multiple of 256.
  EXPECT_EQ(lite->pass_buffers.back()[0].offset + lite->pass_buffers.back()[0].size, lite->weights.size());
}

TEST(NetworkPasses, MaxPassesCompile) {
  ASSERT_EQ(std::system("command -v glslangValidator > /dev/null"), 0) << "glslangValidator is missing";
  test_support::TempDir dir("velmora-network");
  std::mt19937 rng(3);
  // C = 8 and L = 0 or 2: a head, a middle, the last middle (with the head residual) and the tail.
  for (uint32_t layers : {0u, 2u}) {
    auto b = blob_of(8, layers, [&rng](size_t) { return std::uniform_real_distribution<float>(-1, 1)(rng); });
    auto text = vp::stunet_gen_max("T", b);
    auto lite = vp::stunet_gen_max_lite("T", b);
    ASSERT_TRUE(text && lite);
    for (const std::string* t : {&*text, &lite->text}) {
      vp::ParsedShader s = vp::usershader_split_blocks(*t, "t");
      // C = 8 is two textures a layer, which fit in one pass in both layouts, so there is one pass
      // for the head, one for each middle layer and one for the tail.
      ASSERT_EQ(s.passes.size(), 1 + layers + 1);
      for (const auto& p : s.passes) {
        std::string prog = "#version 430\n";
        vp::usershader_compute_text(prog, s.prelude, p, "MAIN", "rgba16f", p.threads_w, p.threads_h, false);
        test_support::write_file(dir / "p.comp", prog);
        const std::string cmd =
            "glslangValidator " + (dir / "p.comp").string() + " > " + (dir / "log").string() + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << p.description << "\n" << test_support::read_file(dir / "log");
      }
    }
  }
}

}  // namespace
