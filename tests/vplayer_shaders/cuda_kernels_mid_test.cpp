// The Winograd middle-layer kernels: their PTX as text (no CUDA toolkit here to assemble it), and a
// CPU model of what they read and sum (the shared tile, the swizzled transformed inputs taken by
// ldmatrix lanes, the packed B fragments, binary16 products, the f32 output transform) against a
// direct 3 x 3 convolution of the layer.
#include "vplayer/cuda_kernels.hpp"
#include "vplayer/cuda_mode.hpp"
#include "vplayer/shader_network.hpp"
#include "vplayer/shader_presets.hpp"
#include "vplayer/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

namespace {
namespace vp = velmora_anime::vplayer;
using L = vp::CudaMidLayout;

std::string kernel_text(std::string_view name) {
  const std::string ptx = vp::cuda_ptx_text();
  const size_t at = ptx.find(".entry " + std::string(name) + "(");
  if (at == std::string::npos) return {};
  return ptx.substr(at, ptx.find("\n}\n", at) - at);
}

size_t count(const std::string& body, std::string_view what) {
  size_t n = 0;
  for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
  return n;
}

// Sixteen components x three reduction steps x two channel tiles on tensor cores, one A load per
// component and step; the tile in 16-byte asynchronous copies (four rounds) plus one for biases
// and slopes; a barrier after the loads, one per round and one between rounds; 2 channel tiles x
// 8 pixels stored, the skip variant reading the head's pair for each.
TEST(CudaMidKernels, Text) {
  static_assert(L::end <= 47872, "within the launch's dynamic shared memory");
  static_assert(L::tile_bytes + 384 == L::transformed && L::end == 43776);
  for (const bool skip : {false, true}) {
    const std::string_view name = skip ? "k_mid_l1_skip" : "k_mid_l1";
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(vp::cuda_kernel(name) && vp::cuda_kernel(name)->body_written);
    const std::string body = kernel_text(name);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(count(body, "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16"), 96u);
    EXPECT_EQ(count(body, "ldmatrix.sync.aligned.m8n8.x4.shared.b16"), 48u);
    EXPECT_EQ(count(body, "ld.global.v2.b32"), 96u);
    EXPECT_EQ(count(body, "cp.async.cg.shared.global"), 5u);
    EXPECT_EQ(count(body, "bar.sync 0;"), 16u);
    EXPECT_EQ(count(body, "st.shared.b32"), 48u) << "six transformed words a thread in each of 8 rounds";
    EXPECT_EQ(count(body, "st.global.b32"), 16u);
    EXPECT_EQ(count(body, "ld.global.b32"), skip ? 16u : 0u);
    EXPECT_EQ(count(body, "p_head"), skip ? 2u : 0u);
    EXPECT_EQ(count(body, "cvt.rn.f16.f32"), 32u);
    // The last weight word a lane reads: component 15, step 2, channel tile 1 (plus 512 np + 8 lane).
    EXPECT_EQ(count(body, "[%rd23+" + std::to_string(L::b_offset(15, 2, 1, 0)) + "]"), 1u);
  }
}


// Runs one thread of a kernel body for its integer work only: parameters, special registers,
// address arithmetic, predicates and branches. Every shared or global access, asynchronous copy
// and ldmatrix is recorded with its address (what the value would be is not modelled); loads of
// the activity map read `active`. This checks the hand-written address arithmetic of the text
// against the layout the CPU model uses.
struct Access {
  std::string op;
  uint64_t addr = 0, src = 0, size = 0;
};

struct ThreadRun {
  std::map<std::string, uint64_t> params;
  uint32_t tid = 0, bx = 0, by = 0, active = 1;
  std::vector<Access> accesses;

  static std::vector<std::string> operands(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : text) {
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (c == ',' && depth == 0) {
        out.push_back(cur);
        cur.clear();
      } else if (c != ' ' || depth > 0) {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }

  void run(const std::string& body) {
    std::vector<std::string> lines;
    std::map<std::string, size_t> labels;
    std::istringstream in(body.substr(body.find("{\n") + 2));
    for (std::string line; std::getline(in, line);) {
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty() || line.starts_with("//") || line.starts_with(".reg")) continue;
      if (line.back() == ':') labels[line.substr(0, line.size() - 1)] = lines.size();
      else lines.push_back(line.substr(0, line.find(';')));
    }
    std::map<std::string, uint64_t> r;
    auto val = [&](std::string o) -> uint64_t {
      if (o == "%tid.x") return tid;
      if (o == "%ctaid.x") return bx;
      if (o == "%ctaid.y") return by;
      if (o == "smem") return 0;
      if (o[0] == '%') return r.at(o);
      return uint64_t(std::stoll(o));
    };
    auto address = [&](std::string o) -> uint64_t {
      o = o.substr(1, o.size() - 2);
      if (o.starts_with("p_")) return params.at(o.substr(2));
      const size_t plus = o.find('+');
      return plus == std::string::npos ? val(o) : val(o.substr(0, plus)) + uint64_t(std::stoll(o.substr(plus + 1)));
    };
    for (size_t pc = 0; pc < lines.size(); ++pc) {
      std::string line = lines[pc];
      if (line[0] == '@') {
        const bool neg = line[1] == '!';
        const std::string p = line.substr(neg ? 2 : 1, line.find(' ') - (neg ? 2 : 1));
        line = line.substr(line.find(' ') + 1);
        if ((r.at(p) != 0) == neg) continue;
      }
      const std::string op = line.substr(0, line.find(' '));
      const std::vector<std::string> a = operands(line.size() > op.size() ? line.substr(op.size() + 1) : "");
      const bool w32 = op.ends_with(".u32") || op.ends_with(".s32") || op.ends_with(".b32");
      auto set = [&](uint64_t v) { r[a[0]] = w32 ? uint32_t(v) : v; };
      if (op == "ret") return;
      if (op == "bra") {
        pc = labels.at(a[0]) - 1;
      } else if (op.starts_with("ld.param")) {
        r[a[0]] = params.at(a[1].substr(3, a[1].size() - 4));
      } else if (op == "ld.global.u8") {
        r[a[0]] = active;
      } else if (op.starts_with("ld.") || op.starts_with("st.") || op.starts_with("ldmatrix")) {
        accesses.push_back({op, address(op.starts_with("st.") ? a[0] : a[1])});
      } else if (op.starts_with("cp.async.c")) {
        accesses.push_back({op, address(a[0]), address(a[1]), a.size() > 3 ? val(a[3]) : val(a[2])});
      } else if (op.starts_with("cvta") || op == "cvt.u64.u32" || ((op.starts_with("mov.u") || op == "mov.b64") && a[0][0] == '%')) {
        set(val(a[1]));
      } else if (op.starts_with("setp.")) {
        const uint64_t x = val(a[1]), y = val(a[2]);
        const std::string c = op.substr(5, 2);
        r[a[0]] = c == "lt" ? x < y : c == "ge" ? x >= y : c == "eq" ? x == y : x != y;
      } else if (op == "and.pred" || op == "or.pred") {
        r[a[0]] = op == "and.pred" ? (val(a[1]) && val(a[2])) : (val(a[1]) || val(a[2]));
      } else if (op.starts_with("selp.")) {
        set(val(a[3]) ? val(a[1]) : val(a[2]));
      } else if (op == "mad.lo.u32") {
        set(val(a[1]) * val(a[2]) + val(a[3]));
      } else if (op == "mul.wide.u32") {
        r[a[0]] = val(a[1]) * val(a[2]);
      } else if ((w32 || op == "add.u64") && !op.starts_with("mov.")) {  // packing moves carry no address
        const std::string f = op.substr(0, op.find('.'));
        const uint64_t x = val(a[1]), y = val(a[2]);
        if (f == "add") set(x + y);
        else if (f == "sub") set(x - y);
        else if (f == "mul") set(x * y);
        else if (f == "shl") set(x << y);
        else if (f == "shr") set(x >> y);
        else if (f == "and") set(x & y);
        else if (f == "xor") set(x ^ y);
        else if (f == "div") set(x / y);
        else if (f == "rem") set(x % y);
        else ADD_FAILURE() << "not modelled: " << line;
      }
    }
  }

  std::vector<Access> of(std::string_view op) const {
    std::vector<Access> out;
    for (const Access& x : accesses)
      if (x.op == op) out.push_back(x);
    return out;
  }
};

float rounded(float v) { return vp::half_to_float(vp::f32_to_half(v)); }

// One middle layer on a small odd-sized half-resolution map, block by block the way the kernel
// works, against the layer from its definition.
TEST(CudaMidKernels, SumsMatchTheMiddleLayer) {
  const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
  const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
  const auto net = vp::stunet_decode(vp::embedded_weights_blob());
  ASSERT_TRUE(wt && net);
  const int hw = 19, hh = 17, gw = (hw + 15) / 16, gh = (hh + 15) / 16;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-0.5f, 1.0f);
  std::vector<float> in(size_t(hw) * hh * 48), head(in.size());
  for (float& v : in) v = rounded(dist(rng));
  for (float& v : head) v = rounded(dist(rng));
  auto at = [&](const std::vector<float>& m, int x, int y, int c) {
    return x < 0 || y < 0 || x >= hw || y >= hh ? 0.0f : m[(size_t(y) * hw + x) * 48 + c];
  };

  struct Case {
    size_t layer;
    bool skip;
  };
  for (const Case cs : {Case{2, false}, Case{7, true}}) {
    SCOPED_TRACE(cs.layer);
    const uint16_t* weights = wt->middle_weights.data() + cs.layer * 16 * 48 * 48;
    const float* biases = wt->middle_biases.data() + cs.layer * 48;
    const float* slopes = wt->middle_slopes.data() + cs.layer * 48;
    const vp::ConvLayer& layer = net->middle[cs.layer];
    double worst = 0, largest = 0;
    for (int by = 0; by < gh; ++by)
      for (int bx = 0; bx < gw; ++bx) {
        // Shared memory in halves: the input tile, then the two component matrices.
        std::vector<float> smem(L::end / 2, 0.0f);
        for (int p = 0; p < L::tile_side * L::tile_side; ++p)
          for (int c = 0; c < 48; ++c)
            smem[size_t(p * L::pixel_bytes / 2 + c)] =
                at(in, 16 * bx - 1 + p % L::tile_side, 16 * by - 1 + p / L::tile_side, c);
        std::vector<float> sums(64 * 48 * 4, 0.0f);  // [tile][channel][oy ox]
        for (int comp = 0; comp < 16; ++comp) {
          const int fy = comp >> 2, fx = comp & 3, slot = comp & 1;
          const int matrix = (L::transformed + slot * L::component_bytes) / 2;
          // B^T d B in binary16 pairs: two column combinations, then the row combination.
          for (int tile = 0; tile < 64; ++tile)
            for (int word = 0; word < 24; ++word)
              for (int half = 0; half < 2; ++half) {
                auto d = [&](int r, int c) {
                  const int p = (2 * (tile >> 3) + r) * L::tile_side + 2 * (tile & 7) + c;
                  return smem[size_t(p * L::pixel_bytes / 2 + 2 * word + half)];
                };
                auto row = [&](int r) { return rounded(d(r, L::first(fx)) + float(L::sign(fx)) * d(r, L::second(fx))); };
                smem[size_t(matrix + L::v_offset(tile, word) / 2 + half)] =
                    rounded(row(L::first(fy)) + float(L::sign(fy)) * row(L::second(fy)));
              }
          // Warp (mt, np): A rows through the ldmatrix lanes, B from the packed words, binary16
          // products per step; then A^T M A into the sums.
          for (int mt = 0; mt < 4; ++mt)
            for (int np = 0; np < 3; ++np)
              for (int nt = 0; nt < 2; ++nt) {
                float M[16][8] = {};
                for (int ks = 0; ks < 3; ++ks) {
                  float A[16][16], B[16][8];
                  for (int lane = 0; lane < 32; ++lane) {
                    const int g = lane / 4, t = lane % 4;
                    for (int q = 0; q < 4; ++q) {
                      const int src = 8 * q + lane / 4;
                      const int addr = matrix + L::a_row_offset(mt, ks, src) / 2 + 2 * t;
                      for (int j = 0; j < 2; ++j) A[g + 8 * (q & 1)][2 * t + 8 * (q >> 1) + j] = smem[size_t(addr + j)];
                    }
                    const uint16_t* b = weights + L::b_offset(comp, ks, 2 * np + nt, lane) / 2;
                    B[2 * t][g] = vp::half_to_float(b[0]);
                    B[2 * t + 1][g] = vp::half_to_float(b[1]);
                    B[2 * t + 8][g] = vp::half_to_float(b[2]);
                    B[2 * t + 9][g] = vp::half_to_float(b[3]);
                  }
                  for (int r = 0; r < 16; ++r)
                    for (int n = 0; n < 8; ++n) {
                      float s = M[r][n];
                      for (int k = 0; k < 16; ++k) s += A[r][k] * B[k][n];
                      M[r][n] = rounded(s);
                    }
                }
                for (int r = 0; r < 16; ++r)
                  for (int n = 0; n < 8; ++n)
                    for (int o = 0; o < 4; ++o)
                      sums[(size_t(16 * mt + r) * 48 + size_t(16 * np + 8 * nt + n)) * 4 + size_t(o)] +=
                          float(L::at(o >> 1, fy) * L::at(o & 1, fx)) * M[r][n];
              }
        }
        for (int tile = 0; tile < 64; ++tile)
          for (int o = 0; o < 4; ++o) {
            const int x = 16 * bx + 2 * (tile & 7) + (o & 1), y = 16 * by + 2 * (tile >> 3) + (o >> 1);
            if (x >= hw || y >= hh) continue;
            for (int ch = 0; ch < 48; ++ch) {
              float v = sums[(size_t(tile) * 48 + size_t(ch)) * 4 + size_t(o)] + biases[ch];
              v = rounded(std::max(v, 0.0f) + slopes[ch] * std::min(v, 0.0f));
              if (cs.skip) v = rounded(v + at(head, x, y, ch));
              double want = layer.biases[size_t(ch)];
              for (int i = 0; i < 48; ++i)
                for (int ky = 0; ky < 3; ++ky)
                  for (int kx = 0; kx < 3; ++kx)
                    want += double(layer.w(uint32_t(ch), uint32_t(i), uint32_t(ky), uint32_t(kx))) *
                            at(in, x + kx - 1, y + ky - 1, i);
              want = std::max(want, 0.0) + net->middle_slopes[cs.layer][size_t(ch)] * std::min(want, 0.0);
              if (cs.skip) want += at(head, x, y, ch);
              worst = std::max(worst, std::abs(want - v));
              largest = std::max(largest, std::abs(want));
            }
          }
      }
    EXPECT_GT(largest, 0.25);
    EXPECT_LT(worst, 0.005 * largest) << "largest " << largest;
  }
}

// A few threads of both kernels in an inner and a border block of a 37 x 21 map: the tile copies,
// transform reads and writes, ldmatrix rows, weight words, biases and stores land where the
// layout says, in the order of the components; idle warps only transform; an inactive tile
// touches nothing.
TEST(CudaMidKernels, AddressesFollowTheLayout) {
  const uint64_t out = 1ull << 40, in = 2ull << 40, weights = 3ull << 40, biases = 4ull << 40, slopes = 5ull << 40,
                 head = 7ull << 40;
  const uint32_t hw = 37, hh = 21, gw = 3;
  for (const bool skip : {false, true}) {
    const std::string body = kernel_text(skip ? "k_mid_l1_skip" : "k_mid_l1");
    for (const auto& [bx, by] : {std::pair{0u, 0u}, std::pair{2u, 1u}})
      for (const uint32_t tid : {0u, 13u, 23u, 37u, 130u, 291u, 383u, 400u, 511u}) {
        SCOPED_TRACE(::testing::Message() << skip << " block " << bx << "," << by << " thread " << tid);
        ThreadRun t;
        t.params = {{"out", out},       {"in", in},         {"weights", weights}, {"biases", biases}, {"slopes", slopes},
                    {"active", 6ull << 40}, {"head", head}, {"hw", hw},           {"hh", hh},         {"gw", gw}};
        t.tid = tid, t.bx = bx, t.by = by;
        t.run(body);
        // The tile in 16-byte pieces, zero-filled (no source bytes) outside the map.
        std::vector<Access> copies = t.of("cp.async.cg.shared.global");
        size_t c = 0;
        for (uint32_t j = tid; j < 1944; j += 512, ++c) {
          ASSERT_LT(c, copies.size());
          const uint32_t pixel = j / 6, part = j % 6;
          const uint32_t px = 16 * bx - 1 + pixel % 18, py = 16 * by - 1 + pixel / 18;
          const bool inside = px < hw && py < hh;
          EXPECT_EQ(copies[c].addr, j * 16);
          EXPECT_EQ(copies[c].size, inside ? 16u : 0u);
          if (inside) {
            EXPECT_EQ(copies[c].src, in + (uint64_t(py) * hw + px) * 96 + part * 16);
          }
        }
        if (tid < 24) {
          ASSERT_EQ(copies.size(), c + 1);
          EXPECT_EQ(copies[c].addr, uint64_t(L::biases + 16 * tid));
          EXPECT_EQ(copies[c].src, tid < 12 ? biases + 16 * tid : slopes + 16 * (tid - 12));
        } else {
          EXPECT_EQ(copies.size(), c);
        }
        // Transform: four patch words, then the component word, for comps 2 r + n / 3.
        const std::vector<Access> reads = t.of("ld.shared.b32"), writes = t.of("st.shared.b32");
        ASSERT_EQ(writes.size(), 48u);
        ASSERT_EQ(reads.size(), 4 * 48u);
        for (int round = 0; round < 8; ++round)
          for (int n = 0; n < 6; ++n) {
            const int comp = 2 * round + n / 3, item = int(tid) + 512 * (n % 3), tile = item / 24, word = item % 24;
            const int fy = comp >> 2, fx = comp & 3, i = round * 6 + n;
            EXPECT_EQ(writes[size_t(i)].addr, uint64_t(L::transformed + (n / 3) * L::component_bytes + L::v_offset(tile, word)));
            for (int k = 0; k < 4; ++k) {
              const int row = 2 * (tile >> 3) + (k < 2 ? L::first(fy) : L::second(fy));
              const int col = 2 * (tile & 7) + (k % 2 == 0 ? L::first(fx) : L::second(fx));
              EXPECT_EQ(reads[size_t(4 * i + k)].addr, uint64_t((row * 18 + col) * 96 + 4 * word));
            }
          }
        // Products and stores of the twelve product warps.
        const int warp = int(tid) / 32, lane = int(tid) % 32, mt = warp & 3, np = warp >> 2, g = lane / 4, tg = lane % 4;
        const std::vector<Access> rows = t.of("ldmatrix.sync.aligned.m8n8.x4.shared.b16"), words = t.of("ld.global.v2.b32");
        const std::vector<Access> stores = t.of("st.global.b32"), heads = t.of("ld.global.b32");
        if (warp >= 12) {
          EXPECT_TRUE(rows.empty() && words.empty() && stores.empty() && heads.empty());
          continue;
        }
        ASSERT_EQ(rows.size(), 48u);
        ASSERT_EQ(words.size(), 96u);
        for (int comp = 0; comp < 16; ++comp)
          for (int ks = 0; ks < 3; ++ks) {
            EXPECT_EQ(rows[size_t(comp * 3 + ks)].addr,
                      uint64_t(L::transformed + (comp & 1) * L::component_bytes + L::a_row_offset(mt, ks, lane)));
            for (int nt = 0; nt < 2; ++nt)
              EXPECT_EQ(words[size_t((comp * 3 + ks) * 2 + nt)].addr, weights + uint64_t(L::b_offset(comp, ks, 2 * np + nt, lane)));
          }
        const std::vector<Access> bs = t.of("ld.shared.v2.f32");
        ASSERT_EQ(bs.size(), 4u);
        const uint64_t ch = uint64_t(16 * np + 2 * tg);
        EXPECT_EQ(bs[0].addr, L::biases + 4 * ch);
        EXPECT_EQ(bs[1].addr, L::slopes + 4 * ch);
        EXPECT_EQ(bs[2].addr, L::biases + 4 * (ch + 8));
        EXPECT_EQ(bs[3].addr, L::slopes + 4 * (ch + 8));
        std::vector<uint64_t> want;
        for (int e = 0; e < 2; ++e)
          for (int o = 0; o < 4; ++o) {
            const uint32_t tile = uint32_t(16 * mt + g + 8 * e);
            const uint32_t x = 16 * bx + 2 * (tile & 7) + uint32_t(o & 1), y = 16 * by + 2 * (tile >> 3) + uint32_t(o >> 1);
            if (x < hw && y < hh)
              for (uint64_t nt = 0; nt < 2; ++nt) want.push_back((uint64_t(y) * hw + x) * 96 + 2 * (ch + 8 * nt));
          }
        ASSERT_EQ(stores.size(), want.size());
        ASSERT_EQ(heads.size(), skip ? want.size() : 0u);
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(stores[i].addr, out + want[i]);
          if (skip) {
            EXPECT_EQ(heads[i].addr, head + want[i]);
          }
        }
      }
    ThreadRun idle;
    idle.params = {{"out", out}, {"in", in}, {"weights", weights}, {"biases", biases}, {"slopes", slopes},
                   {"active", 0}, {"head", head}, {"hw", hw}, {"hh", hh}, {"gw", gw}};
    idle.active = 0;
    idle.run(body);
    EXPECT_TRUE(idle.accesses.empty());
  }
}

}  // namespace
