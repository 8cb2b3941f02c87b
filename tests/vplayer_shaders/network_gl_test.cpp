// The generated network passes on Mesa against a direct convolution of the same network on the
// processor, for the shipped packs and for every network shape the generator takes.

#include "vplayer/render/chain_runner.hpp"
#include "vplayer/cuda/cuda_mode.hpp"
#include "vplayer/render/render_direct.hpp"
#include "vplayer/render/render_init.hpp"
#include "vplayer/shaders/shader_network.hpp"
#include "vplayer/shaders/shader_parser.hpp"
#include "vplayer/shaders/shader_presets.hpp"
#include "vplayer/shaders/shader_trained.hpp"

#include "chain_gl_fixture.hpp"
#include "support/files.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

namespace {
namespace vp = velmora_anime::vplayer;

// The network on the processor, in double precision, from the decoded weights.
std::vector<float> reference_network(const vp::StunetNet& net, int w, int h, const std::vector<float>& in) {
  // Half sizes round up, so a 641 × 7 picture gives 321 × 4 cells, and the last column and row of
  // cells are only partly covered.
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  using Tensor = std::vector<double>;  // [channel][y][x]
  // Reads outside the tensor give zero, which is the padding the convolution uses at the borders.
  auto at = [hw](const Tensor& t, uint32_t c, int x, int y, int hhh) {
    if (x < 0 || y < 0 || x >= hw || y >= hhh) return 0.0;
    return t[(size_t(c) * hhh + y) * hw + x];
  };
  // The zero fill matters at an odd edge, where sub-pixels beyond the picture are never assigned.
  Tensor s2d(size_t(12) * hw * hh, 0.0);
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < hw; ++x)
      for (int c = 0; c < 3; ++c)
        for (int s = 0; s < 4; ++s) {
          // Bit 0 of s is the column and bit 1 the row within a 2 × 2 cell, and each colour has
          // four channels in a row. Green at the lower right lands in channel 1 * 4 + 3 = 7.
          const int fx = 2 * x + (s & 1), fy = 2 * y + (s >> 1);
          if (fx < w && fy < h) s2d[(size_t(c * 4 + s) * hh + y) * hw + x] = in[(size_t(fy) * w + fx) * 4 + c];
        }
  // A 3 × 3 convolution with biases, followed by the per-channel activation when slopes are given.
  // An empty span leaves the sums as they are, which is what the tail needs.
  auto conv = [&](const vp::ConvLayer& l, const Tensor& t, std::span<const float> slopes) {
    Tensor o(size_t(l.out) * hw * hh);
    for (uint32_t oc = 0; oc < l.out; ++oc)
      for (int y = 0; y < hh; ++y)
        for (int x = 0; x < hw; ++x) {
          double acc = l.biases[oc];
          for (uint32_t ic = 0; ic < l.in; ++ic)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx) acc += double(l.w(oc, ic, ky, kx)) * at(t, ic, x + kx - 1, y + ky - 1, hh);
          // Positive values pass unchanged and negative ones are multiplied by the channel's
          // slope: with a slope of 0.25, -2 becomes -0.5.
          if (!slopes.empty()) acc = std::max(acc, 0.0) + slopes[oc] * std::min(acc, 0.0);
          o[(size_t(oc) * hh + y) * hw + x] = acc;
        }
    return o;
  };
  const Tensor head = conv(net.head, s2d, net.head_slopes);
  Tensor cur = head;
  for (uint32_t k = 0; k < net.layers; ++k) cur = conv(net.middle[k], cur, net.middle_slopes[k]);
  // The head's result is added back after the middle layers. Without any, cur is still the head
  // itself, and adding it would double it.
  if (net.layers > 0)
    for (size_t i = 0; i < cur.size(); ++i) cur[i] += head[i];
  const Tensor tail = conv(net.tail, cur, {});
  std::vector<float> out(in.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The inverse of the packing above: pixel (5, 2) takes sub-pixel 1 of cell (2, 1). The tail
      // is a correction added to the input, so a tail of zeros returns the picture.
      const int s = (x & 1) + 2 * (y & 1);
      for (int c = 0; c < 3; ++c)
        out[(size_t(y) * w + x) * 4 + c] = float(std::clamp(
            in[(size_t(y) * w + x) * 4 + c] + tail[(size_t(c * 4 + s) * hh + y / 2) * hw + x / 2], 0.0, 1.0));
      out[(size_t(y) * w + x) * 4 + 3] = 1.0f;
    }
  return out;
}

// Builds a blob with the given channel and layer counts, each of which must fit one byte. The
// generator is called once for every half after the header, so weights, biases and slopes all come
// from the same distribution.
std::vector<uint8_t> blob_of(uint32_t c, uint32_t l, const std::function<float()>& value) {
  std::vector<uint8_t> b(vp::stunet_blob_size(c, l));
  std::memcpy(b.data(), "VZS1", 4);
  b[4] = static_cast<uint8_t>(c);
  b[6] = static_cast<uint8_t>(l);
  for (size_t i = 8; i < b.size(); i += 2) {
    const uint16_t h = vp::f32_to_half(value());
    b[i] = static_cast<uint8_t>(h);
    b[i + 1] = static_cast<uint8_t>(h >> 8);
  }
  return b;
}

// Runs each network through both generated forms, weights as literals and weights in a buffer, and
// compares each with the same reference picture. The input and the random weights come from fixed
// seeds, so a failure repeats.
TEST_F(ChainGl, GeneratedNetworkMatchesDirectConvolution) {
  // Odd both ways: edge pixels of the half-size tensors are partial. Wider than 640: a chain runs.
  const int w = 641, h = 7;
  const std::vector<float> in = random_picture(w, h, 2);
  std::mt19937 rng(5);
  struct Case {
    const char* name;
    uint32_t c, l;
    float scale;
  } cases[] = {{"no middle layers", 8, 0, 0.3f},
               {"two middle layers", 8, 2, 0.2f},
               {"all zero", 8, 1, 0.0f},
               {"the carried trained blob", 48, 8, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = blob_of(c.c, c.l, [&] { return std::uniform_real_distribution<float>(-1, 1)(rng) * c.scale; });
    // The trained blob replaces the random one completely, header included. Reference and
    // generator both work from the blob, so they see the same weights.
    if (c.c == 48) blob.assign(vp::embedded_weights_blob().begin(), vp::embedded_weights_blob().end());
    const std::vector<float> want = reference_network(*vp::stunet_decode(blob), w, h, in);
    // The largest change the reference makes to the picture. If it were tiny, passes that merely
    // copied their input would also satisfy the comparison below.
    double moved = 0;
    for (size_t i = 0; i < want.size(); ++i) moved = std::max(moved, double(std::fabs(want[i] - in[i])));
    // With all weights zero the network is meant to change nothing, so that case is left out here
    // and has its own check further down.
    if (c.scale > 0) {
      EXPECT_GT(moved, 0.05) << "weights too small to tell a wrong pass from the identity";
    }
    for (bool lite : {false, true}) {
      // The literal form of 48 channels is 177,000 literals: minutes of compiling on llvmpipe for
      // text the small networks already check.
      if (!lite && c.c == 48) continue;
      SCOPED_TRACE(lite ? "weights in a buffer, Winograd middle layers" : "weights as literals");
      vp::ShaderChainPtr chain;
      if (lite) {
        auto gen = vp::stunet_gen_max_lite("T", blob);
        ASSERT_TRUE(gen);
        auto ch = chain_of(gen->text);
        // In this form the text does not carry the weights, so the chain has to hold the bytes and
        // the range each pass reads. They are moved out of gen only after its text has been used.
        ch->weights = std::make_shared<const std::vector<uint8_t>>(std::move(gen->weights));
        ch->buffer_ranges = std::move(gen->pass_buffers);
        chain = ch;
      } else {
        auto text = vp::stunet_gen_max("T", blob);
        ASSERT_TRUE(text);
        chain = chain_of(*text);
      }
      upload_frame(w, h, in);
      vp::ChainRunner cr;
      vp::chain_runner_install(cr, chain);
      vp::FramePaint paint;
      vp::GlTexture out = run_chain(paint, cr, w, h);
      // A skipped pass would leave the result of a shorter network, so it is reported by itself
      // and not only as a difference in the pixels.
      EXPECT_EQ(cr.stats.passes_skipped, 0u);
      ASSERT_EQ(out.width, w);
      const std::vector<float> got = read(out);
      double worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
      // Intermediates travel as binary16.
      EXPECT_LT(worst, 0.01);
      // The output must equal the input here, so a tolerance ten times tighter than the general
      // one applies.
      if (c.scale == 0.0f) {
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], in[i], 1e-3) << i;
      }
      release_frame();
    }
  }
}

// Anime4K's networks on the processor, in double precision, from the trained table: 3×3 layers of
// `groups` textures (the first on the picture, the others on the positive and negative parts of
// the layer before, reads clamped to the picture), a 1×1 layer over the layers from `last_first`
// on, then back into the picture (restore) or four sub-pixels per colour (or of luma, for one
// group) over the bilinear picture at twice the size. With `luma_scale` set, `in` is a w × h luma
// picture fed as (y, y, y, 0) and the result is luma at that many times the size: the restore
// network's residual weighed as luma over the luma (1), or the x2 offsets resampled bilinearly
// over the bilinear luma (2, 3).
struct NetShape {
  // The key under which TrainedNet::find looks up the weights.
  const char* trained;
  // The textures per layer, the number of 3 × 3 layers, and the first layer the 1 × 1 layer reads.
  // With 8 layers and a last_first of 3, it reads layers 3 to 7.
  int groups, layers, last_first;
  bool upscale;
};
// Layers are evaluated one after another and all kept, because the 1 × 1 layer reads several of
// them. The function then returns through one of four endings: luma at the same size, luma
// enlarged, colour restored, or colour at twice the size.
std::vector<float> reference_anime4k(const vp::TrainedNet& net, const NetShape& n, int w, int h,
                                     const std::vector<float>& in, int luma_scale = 0) {
  using Map = std::vector<std::array<double, 4>>;
  // Builds the names used in the weight table: layer 0, group 0 is "conv2d_tf", and layer 3, group
  // 1 is "conv2d_3_tf1".
  auto tex = [](int layer, int g) {
    return (layer == 0 ? std::string("conv2d_tf") : "conv2d_" + std::to_string(layer) + "_tf") +
           (g ? std::to_string(g) : std::string());
  };
  // Coordinates beyond an edge take the nearest edge pixel, unlike reference_network, where they
  // read as zero.
  auto clamped = [w, h](int x, int y) { return size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1); };
  auto add = [](std::array<double, 4>& acc, const std::array<float, 16>& m, const std::array<double, 4>& v) {
    // The matrices are stored column by column, as in GLSL, so row r of column c is element c * 4
    // + r.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) acc[r] += double(m[c * 4 + r]) * v[c];
  };
  // Splits a value into two parts that are never negative: -2 gives 0 for sign 1 and 2 for sign
  // -1. The parts have separate weights, so a layer can treat the two directions differently.
  auto part = [](std::array<double, 4> v, int sign) {
    for (double& x : v) x = std::max(sign * x, 0.0);
    return v;
  };
  Map pic(size_t(w) * h);
  for (size_t i = 0; i < pic.size(); ++i)
    pic[i] = luma_scale ? std::array<double, 4>{in[i], in[i], in[i], 0.0}
                        : std::array<double, 4>{in[i * 4], in[i * 4 + 1], in[i * 4 + 2], in[i * 4 + 3]};
  std::vector<std::vector<Map>> layers;
  for (int k = 0; k < n.layers; ++k) {
    std::vector<Map> out;
    for (int g = 0; g < n.groups; ++g) {
      Map m(pic.size());
      const auto b = *net.bias(tex(k, g));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          std::array<double, 4> acc = {b[0], b[1], b[2], b[3]};
          for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
              // The first layer reads the picture as it is, without the split by sign; its weights
              // are filed under the input "MAIN" with sign 0.
              if (k == 0) {
                add(acc, net.mat(tex(0, g), "MAIN", 0, dx, dy), pic[clamped(x + dx, y + dy)]);
                continue;
              }
              for (int c = 0; c < n.groups; ++c)
                for (int sign : {1, -1})
                  add(acc, net.mat(tex(k, g), tex(k - 1, c), sign, dx, dy),
                      part(layers[size_t(k - 1)][size_t(c)][clamped(x + dx, y + dy)], sign));
            }
          m[size_t(y) * w + x] = acc;
        }
      out.push_back(std::move(m));
    }
    layers.push_back(std::move(out));
  }
  // An upscaling output texture holds the four sub-pixels of one quantity: three textures serve
  // the three colours, while a network of one group has a single one for luma. A restoring network
  // needs one texture, with the colours in its components.
  const int outs = n.upscale ? (n.groups == 1 ? 1 : 3) : 1;
  std::vector<Map> last;
  for (int o = 0; o < outs; ++o) {
    const std::string name = !n.upscale ? "output" : "conv2d_last_tf" + (o ? std::to_string(o) : std::string());
    const auto b = *net.bias(name);
    // Every pixel starts from the bias, and the 1 × 1 products are added to it in place.
    Map m(pic.size(), {b[0], b[1], b[2], b[3]});
    for (size_t i = 0; i < m.size(); ++i)
      for (int k = n.last_first; k < n.layers; ++k)
        for (int sign : {1, -1})
          for (int g = 0; g < n.groups; ++g) add(m[i], net.mat(name, tex(k, g), sign, 0, 0), part(layers[size_t(k)][size_t(g)][i], sign));
    last.push_back(std::move(m));
  }
  // The input was the same grey in all three colours, so the three residuals are weighed into one
  // luma change. The weights are those of BT.709 and add up to 1, so an equal residual in every
  // colour passes through unchanged.
  if (luma_scale == 1) {
    std::vector<float> out(pic.size());
    for (size_t i = 0; i < pic.size(); ++i)
      out[i] = float(std::clamp(
          pic[i][0] + 0.2126 * last[0][i][0] + 0.7152 * last[0][i][1] + 0.0722 * last[0][i][2], 0.0, 1.0));
    return out;
  }
  if (luma_scale > 1) {
    const int s = luma_scale, ow = s * w, oh = s * h;
    // Bilinear over a picture of pw × ph values, clamped to it.
    auto bilinear = [](double x, double y, int pw, int ph, auto at) {
      // Clamping first makes the coordinates non-negative, so the conversion to int rounds down.
      // The second sample is held at the last column or row, where its weight is zero anyway.
      x = std::clamp(x, 0.0, pw - 1.0), y = std::clamp(y, 0.0, ph - 1.0);
      const int x0 = int(x), y0 = int(y), x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
      const double fx = x - x0, fy = y - y0;
      return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    };
    auto luma = [&](int x, int y) { return pic[clamped(x, y)][0]; };
    // Treats the four components as one grid of twice the picture's size: position (3, 2) is
    // component 1 of pixel (1, 1).
    auto offset = [&](int x, int y) { return last[0][clamped(x / 2, y / 2)][size_t((x & 1) + 2 * (y & 1))]; };
    std::vector<float> out(size_t(ow) * oh);
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        // Pixel centres are mapped onto each other: at a scale of 3, output column 4 falls on (4 +
        // 0.5) / 3 - 0.5 = 1, the centre of source column 1.
        const double m = bilinear((x + 0.5) / s - 0.5, (y + 0.5) / s - 0.5, w, h, luma);
        // The offsets have twice the picture's resolution, hence the factor 2. At a scale of 2 the
        // position is the output pixel itself and nothing is blended; at 3, column 4 falls on 2.5,
        // halfway between two offsets.
        const double d = bilinear((x + 0.5) * 2 / s - 0.5, (y + 0.5) * 2 / s - 0.5, 2 * w, 2 * h, offset);
        out[size_t(y) * ow + x] = float(std::clamp(m + d, 0.0, 1.0));
      }
    return out;
  }
  if (!n.upscale) {
    // Filling with 1 sets the alpha, as the loop writes the three colours only.
    std::vector<float> out(in.size(), 1.0f);
    for (size_t i = 0; i < pic.size(); ++i)
      for (int c = 0; c < 3; ++c) out[i * 4 + c] = float(std::clamp(pic[i][size_t(c)] + last[0][i][size_t(c)], 0.0, 1.0));
    return out;
  }
  const int ow = 2 * w, oh = 2 * h;
  std::vector<float> out(size_t(ow) * oh * 4, 1.0f);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      // The offset comes from the source pixel the output pixel lies in, without blending, while
      // the picture beneath it is sampled bilinearly.
      const size_t s = clamped(x / 2, y / 2);
      const int sub = (x & 1) + 2 * (y & 1);
      const double sx = std::clamp((x + 0.5) / 2 - 0.5, 0.0, w - 1.0), sy = std::clamp((y + 0.5) / 2 - 0.5, 0.0, h - 1.0);
      const int x0 = int(sx), y0 = int(sy);
      const double fx = sx - x0, fy = sy - y0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int xx, int yy) { return pic[clamped(xx, yy)][size_t(c)]; };
        // The neighbour at x0 + 1 or y0 + 1 may lie past the edge; at clamps it back, so no
        // separate limit is needed here.
        const double m = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
        // With a single output texture all three colours get the same offset, which shifts
        // brightness and leaves the differences between colours alone, apart from the final clamp.
        const double d = last[size_t(outs == 1 ? 0 : c)][s][size_t(sub)];
        out[(size_t(y) * ow + x) * 4 + c] = float(std::clamp(m + d, 0.0, 1.0));
      }
    }
  return out;
}

// Every carried pack of a trained Anime4K network against the network on the processor.
TEST_F(ChainGl, CarriedPacksMatchTheirNetworks) {
  if (vp::anime4k_trained_rows().empty()) {
#ifdef VELMORA_ANIME4K_STANDINS
    GTEST_SKIP() << "this build carries stand-in weights, as VELMORA_STANDIN_WEIGHTS asked";
#else
    FAIL() << "this build has no trained Anime4K table, and was not asked for stand-ins";
#endif
  }
  const int w = 641, h = 7;  // wider than 640: a chain runs
  const std::vector<float> in = random_picture(w, h, 9);
  struct Case {
    const char* file;
    std::string_view pass;  // the one pass of the file to run, or all
    NetShape net;
  } cases[] = {
      {"Velmora_UL_Restore_CS.glsl", "", {"restore_ul", 3, 8, 3, false}},
      {"Velmora_VL_Restore_CS.glsl", "", {"restore_vl", 2, 8, 1, false}},
      {"Velmora_UL_Upscale_CS.glsl", "", {"upscale_ul", 3, 7, 2, true}},
      {"Velmora_VL_Upscale_CS.glsl", "", {"upscale_vl", 2, 7, 0, true}},
      {"Anime4K_Upscale_CNN_x2_M.glsl", "", {"upscale_m", 1, 7, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::string(c.pass));
    // Reference and shader file are paired by hand in the table above, so the shape given there
    // must describe the network inside the file.
    const vp::TrainedNet* net = vp::TrainedNet::find(c.net.trained);
    ASSERT_NE(net, nullptr);
    const std::vector<float> want = reference_anime4k(*net, c.net, w, h, in);
    auto chain = std::make_shared<vp::ShaderChain>();
    vp::ParsedShader s = vp::usershader_split_blocks(*vp::embedded_shader_file(c.file), c.file);
    for (auto& p : s.passes)
      if (c.pass.empty() || p.description == c.pass) {
        if (!c.pass.empty()) p.when.reset();  // one band on its own, whatever the ratio
        chain->passes.push_back(std::move(p));
      }
    // The passes were taken out of the parsed file one by one, so the text they share has to be
    // handed over as well.
    chain->prelude = std::move(s.prelude);
    chain->source_names = {c.file};
    const int ow = c.net.upscale ? 2 * w : w, oh = c.net.upscale ? 2 * h : h;
    upload_frame(w, h, in);
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain);
    vp::FramePaint paint;
    vp::GlTexture out = run_chain(paint, cr, ow, oh);
    EXPECT_EQ(cr.stats.passes_skipped, 0u);
    ASSERT_EQ(out.width, ow);
    const std::vector<float> got = read(out);
    double worst = 0, moved = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // Alpha is left out, as the networks define only the colours.
      if (i % 4 == 3) continue;
      worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    }
    // An upscaled result has no pixel-for-pixel counterpart in the input, so the vector stays
    // empty and how far the picture moved is measured for the restoring networks alone.
    const std::vector<float> plain = c.net.upscale ? std::vector<float>() : in;
    for (size_t i = 0; i < plain.size(); ++i) moved = std::max(moved, double(std::fabs(want[i] - plain[i])));
    EXPECT_LT(worst, 0.01);
    if (!c.net.upscale) {
      EXPECT_GT(moved, 0.02) << "the network leaves the picture as it was";
    }
    release_frame();
  }
}

// Mode A+A's passes through the luma path: on a YUV frame shown at one, one and a half and two
// times its size, the band's pass is the luma shortcut, and the luma it computes from the planes
// (whole tiles and the cut ones at the right and bottom) is the network on the grey picture.
TEST_F(ChainGl, ModeAaPassesComputeTheNetworkOnLuma) {
  if (vp::anime4k_trained_rows().empty()) {
#ifdef VELMORA_ANIME4K_STANDINS
    GTEST_SKIP() << "this build carries stand-in weights, as VELMORA_STANDIN_WEIGHTS asked";
#else
    FAIL() << "this build has no trained Anime4K table, and was not asked for stand-ins";
#endif
  }
  const int w = 661, h = 37;  // wider than 640, neither side a multiple of 16
  // Chroma planes have half the size, rounded up: 331 × 19 for this frame.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::mt19937 rng(17);
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch), v(u.size());
  // Smooth shapes and noise: edges for the networks, and every value of the range.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      y[size_t(r) * w + c] = uint8_t(std::clamp(((c / 9 + r / 5) % 2 ? 200 : 40) + int(rng() % 61) - 30, 0, 255));
  // The chroma is noise and the reference never sees it, so a pass that let chroma leak into its
  // luma would miss the expected values.
  for (auto& b : u) b = uint8_t(rng());
  for (auto& b : v) b = uint8_t(rng());
  std::vector<float> luma(y.size());
  // Dividing by 255 matches the full range declared for the frame below; a limited-range frame
  // would need a different mapping.
  for (size_t i = 0; i < y.size(); ++i) luma[i] = y[i] / 255.0f;
  vp::FrameInfo info;
  info.width = w;
  info.height = h;
  info.layout = {0, vp::PlaneLayout::three_planes, 1, 8, 0, 1, 1};
  info.full_range = true;
  // The rows are packed without padding, so each plane's stride is its width in bytes.
  const vp::PlaneData slots[] = {{y.data(), w}, {u.data(), cw}, {v.data(), cw}};
  vp::upload_planes(g_->upload, g_->caps, info, slots, 3);
  g_->upload.info = info;
  struct Case {
    const char* file;
    const char* pass;
    int scale;
    NetShape net;
  } cases[] = {
      {"Velmora_A4K_Mode4_AA.glsl", "Velmora-Mode4-AA-v4-1x-CS", 1, {"restore_m", 1, 7, 0, false}},
      {"Velmora_A4K_Mode4_AA.glsl", "Velmora-Mode4-AA-v4-2xSR-CS", 2, {"upscale_m", 1, 7, 0, true}},
      {"Velmora_A4K_Mode4_AA.glsl", "Velmora-Mode4-AA-v4-3xSR-CS", 3, {"upscale_m", 1, 7, 0, true}},
      {"Velmora_A4K_Mode4_AA_Lite.glsl", "Velmora-Mode4-AA-Lite-2xSR-CS", 2, {"upscale_m", 1, 7, 0, true}},
      {"Velmora_A4K_Mode4_AA_Lite.glsl", "Velmora-Mode4-AA-Lite-3xSR-CS", 3, {"upscale_m", 1, 7, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    const vp::TrainedNet* net = vp::TrainedNet::find(c.net.trained);
    ASSERT_NE(net, nullptr);
    // The scale is also the luma_scale argument, which makes the reference read its input as one
    // value per pixel and return luma alone.
    const std::vector<float> want = reference_anime4k(*net, c.net, w, h, luma, c.scale);
    auto chain = std::make_shared<vp::ShaderChain>();
    vp::ParsedShader s = vp::usershader_split_blocks(*vp::embedded_shader_file(c.file), c.file);
    // All passes of the file go into the chain, so choosing the right one for the display size is
    // part of what is tested.
    chain->passes = std::move(s.passes);
    chain->prelude = std::move(s.prelude);
    chain->source_names = {c.file};
    vp::ChainRunner cr;
    vp::chain_runner_install(cr, chain);
    vp::FramePaint paint;
    paint.chain = &cr;
    // The band's output on the screen: same size, 1.5 and 2 times; the pass's is its own.
    const double shown = c.scale == 1 ? 1.0 : c.scale == 2 ? 1.5 : 2.0;
    const int ow = c.scale * w, oh = c.scale * h;
    const std::optional<vp::LumaShortcut> plan =
        vp::pass_luma_cs(*g_, paint, info, int(w * shown), int(h * shown));
    ASSERT_TRUE(plan) << "no luma shortcut";
    EXPECT_EQ(chain->passes[plan->pass].description, c.pass);
    ASSERT_EQ(plan->width, ow);
    ASSERT_EQ(plan->height, oh);
    EXPECT_EQ(plan->lite, std::string_view(c.file).find("Lite") != std::string_view::npos);
    // Has to come before the lookup in paint.direct_compute further down, which throws if there is
    // no program under this key.
    const vp::DirectProgramKey key = vp::pass_direct_aa_cs(*g_, paint, plan->pass, GL_R8);
    ASSERT_TRUE(key.ready) << (g_->store.errors.empty() ? "" : g_->store.errors.back());
    // The target holds 8 bits a pixel, in steps of 1/255 or about 0.004, so its rounding fits
    // within the tolerance of 0.01.
    vp::GlTexture out = vp::gl_texture_alloc(g_->caps, ow, oh, GL_R8);
    vp::run_luma_compute(paint.direct_compute.at(key.key), g_->upload.planes, info, out);
    std::vector<float> got(size_t(ow) * oh);
    glBindTexture(GL_TEXTURE_2D, out.tex);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Reading back as float gives values from 0 to 1, the scale the reference uses.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, got.data());
    double worst = 0, moved = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
    EXPECT_LT(worst, 0.01);
    // Only at the original size do the input and the result have the same number of pixels, so
    // only there can the change be measured directly.
    if (c.scale == 1) {
      for (size_t i = 0; i < want.size(); ++i) moved = std::max(moved, double(std::fabs(want[i] - luma[i])));
      EXPECT_GT(moved, 0.02) << "the network leaves the picture as it was";
    }
    vp::gl_delete_texture_fbo(out);
  }
  // The frame was uploaded once and serves every case, so it is released after the loop, while
  // each output texture is deleted within it.
  release_frame();
}

}  // namespace
