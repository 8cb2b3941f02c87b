// The renderer's rules for user-shader directives, expressions, bindings and the upscaler's weights.

#include "vplayer/shaders/shader_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace velmora_anime::vplayer {
namespace {

TEST(ShaderRules, ExpressionTokens) {
  // Expressions are written in postfix order. The true in the expected TextureDim stands for ".w",
  // the width.
  auto t = expression_tokens("HOOKED.w 2 /");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(std::get<TextureDim>(t[0]), (TextureDim{"HOOKED", true}));
  EXPECT_EQ(std::get<double>(t[1]), 2.0);
  EXPECT_EQ(std::get<char>(t[2]), '/');
  // A word that is no operator, number or .w/.h size is dropped without an error, so this leaves
  // just 2 and the slash.
  EXPECT_EQ(expression_tokens("HOOKED.depth 2 /").size(), 2u);
  EXPECT_EQ(std::get<TextureDim>(*expression_token("a.b.w")), (TextureDim{"a.b", true}));  // at the last dot
  EXPECT_FALSE(expression_token("a.w.b"));
  EXPECT_EQ(std::get<double>(*expression_token("+2.5")), 2.5);
  EXPECT_FALSE(expression_token("+-2"));
  // Operators of two characters are kept as one char, here 'L' for "<=".
  EXPECT_EQ(std::get<char>(*expression_token("<=")), 'L');
  EXPECT_EQ(std::get<char>(*expression_token("==")), '=');
  // "x" is no number, -1 is negative and 4294967296 is 2^32, one more than a uint32_t holds. All
  // three are skipped and the reading goes on behind them.
  EXPECT_EQ(number_tokens("8 +8 x -1 4294967296 1"), (std::vector<uint32_t>{8, 8, 1}));
  EXPECT_FALSE(hooks_other_than_main({"MAIN"}));
  EXPECT_FALSE(binds_other_than_main({"HOOKED"}));
  EXPECT_TRUE(binds_other_than_main({"HOOKED", "LUMA"}));
  std::vector<ShaderDirective> d = {{"HOOK", " MAIN "}, {"BIND", "HOOKED"}, {"SAVE1", " a "}, {"SAVE3", ""}};
  EXPECT_EQ(hook_names(d), std::vector<std::string>{"MAIN"});
  EXPECT_EQ(numbered_save_values(d, 1, 3), std::vector<std::string>{"a"});
}

#ifndef __FLT16_MAX__
// Widens a binary16 pattern with integer steps only, as a reference that does not depend on the
// function under test.
float widen_half_bits(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t out = sign;
  if (exp == 0x1f) {
    out |= 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the mantissa widths,
    // 23 - 10. For 0x3C00 the exponent 15 becomes 127, which is 1.0.
    out |= ((exp + 112) << 23) | (mant << 13);
  } else if (mant != 0) {
    // A subnormal has no implied leading one, so it is shifted up until bit 10 is set, and each
    // shift lowers the exponent by one. 0x0001 needs ten shifts: e = 103, and 2^(103 - 127) =
    // 2^-24.
    uint32_t e = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --e;
    }
    out |= (e << 23) | ((mant & 0x3ff) << 13);
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}
#endif

TEST(ShaderRules, HalfFloatsAndGroups) {
  EXPECT_EQ(half_to_float(0x7C00), INFINITY);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0xC000), -2.0f);
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  // Every pattern matches the compiler's own binary16 where it has one, else a widening done on
  // the bits (the sign, the exponent rebiased, a subnormal normalised first).
  for (uint32_t h = 0; h < 0x10000; ++h) {
    auto bits = static_cast<uint16_t>(h);
#ifdef __FLT16_MAX__
    _Float16 ref;
    std::memcpy(&ref, &bits, 2);
    float want = static_cast<float>(ref);
#else
    float want = widen_half_bits(bits);
#endif
    float got = half_to_float(bits);
    // A NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
    } else {
      ASSERT_EQ(got, want) << h;
    }
  }
  const uint8_t blob[] = {0x00, 0x3C, 0xFF, 0xFF, 0x00, 0xC0, 0xAA, 0xAA};
  // The 4 is the distance between values in bytes: 00 3C and 00 C0 are read in little-endian
  // order, and the bytes after each are skipped.
  EXPECT_EQ(half_to_float(blob, 4), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(channel_groups(0, 4, 4, 10, 3), (std::vector<std::pair<size_t, size_t>>{{0, 4}, {4, 8}, {8, 10}}));
}

TEST(ShaderRules, BindingsAndGeneratedNames) {
  std::vector<std::string> saved = {"LUMA"};
  // The hooked image is marked by true under both of its names. Other names give their index in
  // the saved list; EDGE is new, so it is appended as 1, and its repeat finds that entry again.
  EXPECT_EQ(bound_texture_slot({"HOOKED", "MAIN", "LUMA", "EDGE", "EDGE"}, "MAIN", saved),
            (std::vector<TextureSlot>{{true, 0}, {true, 0}, {false, 0}, {false, 1}, {false, 1}}));
  EXPECT_EQ(saved, (std::vector<std::string>{"LUMA", "EDGE"}));

  const PassTexture hooked{1, 1920, 1080}, native{2, 960, 540}, edge{3, 480, 270};
  // Answers -1 for a uniform the program does not have, as OpenGL does.
  UniformLocation loc = [](const std::string& name) { return name == "EDGE_pt" || name == "NATIVE_raw" ? 4 : -1; };
  auto b = pass_uniform_bindings({"SCALED", "NATIVE", "EDGE", "GONE", "LUMA"}, loc, "LUMA", hooked, native, {{"EDGE", edge}});
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].texture, hooked);
  EXPECT_EQ(b[1].texture, native);
  EXPECT_EQ(b[1].raw, 4);
  EXPECT_EQ(b[2].texture, edge);
  EXPECT_EQ(b[2].pt, 4);
  EXPECT_EQ(b[2].size, -1);
  // GONE is neither a built-in name, the current hook nor a saved texture, so it keeps its place
  // in the result but stays unresolved.
  EXPECT_FALSE(b[3].resolved);
  EXPECT_TRUE(b[4].resolved);  // the current hook is the hooked image
  EXPECT_EQ(b[4].texture, hooked);

  // Weights named by their indexes, to see which element lands where.
  WeightAt w = [](size_t a, size_t b2, size_t c, size_t d) { return static_cast<float>(a * 1000 + b2 * 100 + c * 10 + d); };
  FloatLiteral lit = [](float v) { return std::to_string(static_cast<int>(v)); };
  // With c = 1 and i = 3..5 the first index is 4c + i%4 and the second i/4: i = 3 gives 7, 0, 2, 3
  // and so "7023", and i = 4 gives 4, 1, 2, 3 and so "4123".
  EXPECT_EQ(weight_literals(w, lit, 1, 0, 2, 3, 3, 6), (std::vector<std::string>{"7023", "4123", "5123"}));
  // weight(4c + i%4, i - i%4 + 2d + e, f, g) with c=0, d=1, e=1, f=2, g=3, i = 4..5.
  EXPECT_EQ(weight_literals(w, lit, 0, 1, 1, 2, 3, 4, 6), (std::vector<std::string>{"723", "1723"}));
  // The first form takes the listed indexes, the second a range whose end is not included.
  EXPECT_EQ(texture_names("vz3", std::vector<size_t>{7, 9}), (std::vector<std::string>{"vz3_7", "vz3_9"}));
  EXPECT_EQ(texture_names("tmp", 0, 2), (std::vector<std::string>{"tmp_0", "tmp_1"}));
}

}  // namespace
}  // namespace velmora_anime::vplayer
