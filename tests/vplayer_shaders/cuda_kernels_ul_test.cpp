// The UL restore layers' kernels against the restore shader's own layers, evaluated from its text:
// a CPU model of their reads and binary16 sums (tile, Winograd transform of the CReLU parts, B
// fragments, products, output transform), and their PTX itself run by a small interpreter (there
// is no CUDA toolkit or GPU here to assemble and run it).
#include "vplayer/cuda_kernels.hpp"
#include "vplayer/cuda_mode.hpp"
#include "vplayer/shader_network.hpp"
#include "vplayer/shader_presets.hpp"
#include "vplayer/shader_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {
namespace vp = velmora_anime::vplayer;
using L = vp::CudaUlLayout;

std::string kernel_text(std::string_view kernel) {
  const std::string ptx = vp::cuda_ptx_text();
  const size_t at = ptx.find(".entry " + std::string(kernel) + "(");
  return at == std::string::npos ? std::string() : ptx.substr(at, ptx.find("\n}\n", at) - at);
}

size_t count(const std::string& body, std::string_view what) {
  size_t n = 0;
  for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
  return n;
}

// Two activity entries, the tile in 8-byte copies (the image's alpha left out), 2 halves x 4 row
// tiles x 2 channel tiles x the reduction steps on tensor cores, the CReLU parts only past the
// first layer, and four pixel stores per half.
TEST(CudaPtxUl, LayerKernelsText) {
  static_assert(L::end == 47456, "the launch's dynamic shared memory");
  struct Case {
    std::string_view kernel;
    size_t copies, mma, relu;
    bool zero_alpha;
  };
  for (const Case& c : {Case{"k_ul_l0", 2, 16, 0, true}, Case{"k_ul_mid", 4, 32, 256, false}}) {
    SCOPED_TRACE(std::string(c.kernel));
    const std::string body = kernel_text(c.kernel);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(count(body, "ld.global.u8"), 2u);
    EXPECT_EQ(count(body, "cp.async.ca.shared.global"), c.copies);
    EXPECT_EQ(count(body, ", 8, %r22;"), c.zero_alpha ? c.copies : 0u);
    EXPECT_EQ(count(body, "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16"), c.mma);
    EXPECT_EQ(count(body, "max.f16x2"), c.relu);
    EXPECT_EQ(count(body, "neg.f16x2"), c.relu / 2);
    EXPECT_EQ(count(body, "st.global.b32"), 8u);
  }
}

// A small interpreter of the PTX these kernels are written in, so the text itself runs: a block's
// threads each run until a barrier, a warp-wide matrix product or the end; products run once all
// 32 lanes of a warp stand at them, barriers once every thread does. Global pointers are offsets
// into one arena past kBase; every access is bounds-checked, and an instruction it does not know
// fails the run.
class PtxBlock {
 public:
  static constexpr uint64_t kBase = 0x100000;

  explicit PtxBlock(const std::string& body) {
    std::istringstream lines(body.substr(body.find("{\n") + 2));
    for (std::string line; std::getline(lines, line);) {
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty() || line.starts_with("//") || line.starts_with(".reg") || line == "}") continue;
      if (line.back() == ':') {
        labels_[line.substr(0, line.size() - 1)] = code_.size();
        continue;
      }
      if (line.back() != ';') throw std::runtime_error("no semicolon: " + line);
      line.pop_back();
      Ins ins;
      if (line[0] == '@') {
        const size_t sp = line.find(' ');
        ins.neg = line[1] == '!';
        ins.pred = std::stoi(line.substr(ins.neg ? 4 : 3, sp));
        line = line.substr(sp + 1);
      }
      const size_t sp = line.find(' ');
      ins.op = line.substr(0, sp);
      if (sp != std::string::npos)
        for (const std::string& o : split(line.substr(sp + 1))) ins.args.push_back(operand(o));
      code_.push_back(std::move(ins));
    }
    for (Ins& ins : code_)
      if (ins.op == "bra") ins.target = labels_.at(ins.args[0].name);
  }

  struct Launch {
    std::map<std::string, uint64_t> params;
    uint32_t bx = 0, by = 0, threads = 0;
    size_t shared = 0;
  };

  void run(const Launch& l, std::vector<uint8_t>& global) const {
    std::vector<Thread> th(l.threads);
    std::vector<uint8_t> shared(l.shared, 0xFF);  // NaN halves: nothing may be read before written
    for (uint32_t i = 0; i < l.threads; ++i) th[i].tid = i;
    Ctx ctx{l, global, shared};
    for (;;) {
      for (Thread& t : th)
        if (t.state == Thread::running) step(t, ctx);
      bool moved = false;
      for (uint32_t w = 0; w * 32 < l.threads; ++w) {
        Thread* lanes = &th[w * 32];
        if (std::all_of(lanes, lanes + 32, [&](const Thread& t) { return t.state == Thread::mma && t.pc == lanes[0].pc; })) {
          mma(lanes, code_[lanes[0].pc]);
          for (int i = 0; i < 32; ++i) lanes[i].pc++, lanes[i].state = Thread::running;
          moved = true;
        }
      }
      if (moved) continue;
      if (std::all_of(th.begin(), th.end(), [](const Thread& t) { return t.state == Thread::done; })) return;
      if (!std::all_of(th.begin(), th.end(), [](const Thread& t) { return t.state == Thread::bar || t.state == Thread::done; }))
        throw std::runtime_error("threads wait on each other");
      for (Thread& t : th)
        if (t.state == Thread::bar) t.pc++, t.state = Thread::running;
    }
  }

 private:
  struct Operand {
    enum Kind { r32, r64, pred, imm, special, symbol, addr, vec, label } kind = imm;
    int index = 0;
    uint64_t value = 0;
    int64_t offset = 0;
    std::string name;  // label, parameter or special register
    std::vector<Operand> items;
  };
  struct Ins {
    std::string op;
    int pred = -1;
    bool neg = false;
    std::vector<Operand> args;
    size_t target = 0;
  };
  struct Thread {
    enum State { running, bar, mma, done } state = running;
    uint32_t tid = 0;
    size_t pc = 0;
    std::array<uint32_t, 128> r{};
    std::array<uint64_t, 32> rd{};
    std::array<bool, 16> p{};
  };
  struct Ctx {
    const Launch& l;
    std::vector<uint8_t>& global;
    std::vector<uint8_t>& shared;
  };

  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : s) {
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      if (c == ',' && depth == 0) out.emplace_back();
      else if (c != ' ' || !out.back().empty()) out.back() += c;
    }
    for (auto& o : out)
      while (!o.empty() && o.back() == ' ') o.pop_back();
    return out;
  }
  static Operand operand(const std::string& s) {
    Operand o;
    if (s[0] == '{') {
      o.kind = Operand::vec;
      for (const std::string& i : split(s.substr(1, s.size() - 2))) o.items.push_back(operand(i));
    } else if (s[0] == '[') {
      o.kind = Operand::addr;
      const std::string in = s.substr(1, s.size() - 2);
      const size_t plus = in.find('+');
      if (in.starts_with("p_")) o.name = in.substr(2);
      else o.index = std::stoi(in.substr(3, plus));
      if (plus != std::string::npos) o.offset = std::stoll(in.substr(plus + 1));
    } else if (s.starts_with("%rd")) o.kind = Operand::r64, o.index = std::stoi(s.substr(3));
    else if (s.starts_with("%r")) o.kind = Operand::r32, o.index = std::stoi(s.substr(2));
    else if (s.starts_with("%p")) o.kind = Operand::pred, o.index = std::stoi(s.substr(2));
    else if (s[0] == '%') o.kind = Operand::special, o.name = s;
    else if (s == "smem") o.kind = Operand::symbol;
    else if (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-') o.value = uint64_t(std::stoll(s, nullptr, 0));
    else o.kind = Operand::label, o.name = s;
    return o;
  }

  static uint64_t get(const Thread& t, const Operand& o, const Launch& l) {
    switch (o.kind) {
      case Operand::r32: return t.r.at(size_t(o.index));
      case Operand::r64: return t.rd.at(size_t(o.index));
      case Operand::pred: return t.p.at(size_t(o.index));
      case Operand::imm: return o.value;
      case Operand::symbol: return 0;
      case Operand::special:
        if (o.name == "%tid.x") return t.tid;
        if (o.name == "%ntid.x") return l.threads;
        if (o.name == "%ctaid.x") return l.bx;
        if (o.name == "%ctaid.y") return l.by;
        break;
      default: break;
    }
    throw std::runtime_error("cannot read operand");
  }
  static void set(Thread& t, const Operand& o, uint64_t v) {
    if (o.kind == Operand::r32) t.r.at(size_t(o.index)) = uint32_t(v);
    else if (o.kind == Operand::r64) t.rd.at(size_t(o.index)) = v;
    else if (o.kind == Operand::pred) t.p.at(size_t(o.index)) = v != 0;
    else throw std::runtime_error("cannot write operand");
  }
  static uint8_t* mem(Ctx& c, const Thread& t, const Operand& a, bool shared, size_t n) {
    const uint64_t at = t.rd.at(size_t(a.index)) + uint64_t(a.offset);
    if (shared) {
      if (at + n > c.shared.size()) throw std::runtime_error("shared access out of bounds");
      return &c.shared[at];
    }
    if (at < kBase || at - kBase + n > c.global.size()) throw std::runtime_error("global access out of bounds");
    return &c.global[at - kBase];
  }
  static float lo(uint32_t v) { return vp::half_to_float(uint16_t(v)); }
  static float hi(uint32_t v) { return vp::half_to_float(uint16_t(v >> 16)); }
  static uint32_t pack(double a, double b) {
    return uint32_t(vp::f32_to_half(float(a))) | uint32_t(vp::f32_to_half(float(b))) << 16;
  }

  void step(Thread& t, Ctx& c) const {
    for (;;) {
      const Ins& in = code_.at(t.pc);
      const auto& a = in.args;
      if (in.pred >= 0 && t.p.at(size_t(in.pred)) == in.neg) {
        ++t.pc;
        continue;
      }
      const std::string& op = in.op;
      auto v = [&](size_t i) { return get(t, a[i], c.l); };
      auto u = [&](size_t i) { return uint32_t(v(i)); };
      auto s = [&](size_t i) { return int32_t(u(i)); };
      if (op == "ret") {
        t.state = Thread::done;
        return;
      }
      if (op == "bar.sync") {
        t.state = Thread::bar;
        return;
      }
      if (op.starts_with("mma.sync")) {
        t.state = Thread::mma;
        return;
      }
      if (op == "bra") {
        t.pc = in.target;
        continue;
      }
      if (op.starts_with("ld.param")) set(t, a[0], c.l.params.at(a[1].name));
      else if (op == "cvta.to.global.u64" || op == "cvt.u64.u32" || op.starts_with("mov.")) set(t, a[0], v(1));
      else if (op == "shl.b32") set(t, a[0], u(1) << u(2));
      else if (op == "shr.u32") set(t, a[0], u(1) >> u(2));
      else if (op == "and.b32") set(t, a[0], u(1) & u(2));
      else if (op == "or.b32") set(t, a[0], u(1) | u(2));
      else if (op == "add.u32" || op == "add.s32") set(t, a[0], u(1) + u(2));
      else if (op == "sub.u32" || op == "sub.s32") set(t, a[0], u(1) - u(2));
      else if (op == "add.u64") set(t, a[0], v(1) + v(2));
      else if (op == "mul.lo.u32") set(t, a[0], u(1) * u(2));
      else if (op == "mad.lo.u32") set(t, a[0], u(1) * u(2) + u(3));
      else if (op == "mul.wide.u32") set(t, a[0], uint64_t(u(1)) * u(2));
      else if (op == "div.u32") set(t, a[0], u(1) / u(2));
      else if (op == "rem.u32") set(t, a[0], u(1) % u(2));
      else if (op == "max.s32") set(t, a[0], uint32_t(std::max(s(1), s(2))));
      else if (op == "min.s32") set(t, a[0], uint32_t(std::min(s(1), s(2))));
      else if (op == "setp.lt.u32") set(t, a[0], u(1) < u(2));
      else if (op == "setp.ge.u32") set(t, a[0], u(1) >= u(2));
      else if (op == "setp.eq.u32") set(t, a[0], u(1) == u(2));
      else if (op == "setp.ne.u32") set(t, a[0], u(1) != u(2));
      else if (op == "and.pred") set(t, a[0], v(1) && v(2));
      else if (op == "selp.b32") set(t, a[0], v(3) ? u(1) : u(2));
      else if (op == "ld.global.u8") set(t, a[0], *mem(c, t, a[1], false, 1));
      else if (op == "ld.global.b32" || op == "ld.shared.b32") {
        uint32_t w;
        std::memcpy(&w, mem(c, t, a[1], op[3] == 's', 4), 4);
        set(t, a[0], w);
      } else if (op == "st.global.b32" || op == "st.shared.b32") {
        const uint32_t w = u(1);
        std::memcpy(mem(c, t, a[0], op[3] == 's', 4), &w, 4);
      } else if (op == "ld.global.v2.b32") {
        uint32_t w[2];
        std::memcpy(w, mem(c, t, a[1], false, 8), 8);
        for (size_t i = 0; i < 2; ++i) set(t, a[0].items[i], w[i]);
      } else if (op == "cp.async.ca.shared.global") {
        const size_t n = v(2), from = a.size() > 3 ? v(3) : n;
        uint8_t* dst = mem(c, t, a[0], true, n);
        std::memset(dst, 0, n);
        if (from > 0) std::memcpy(dst, mem(c, t, a[1], false, from), from);
      } else if (op == "cp.async.wait_all") {
      } else if (op == "max.f16x2") set(t, a[0], pack(std::max(lo(u(1)), lo(u(2))), std::max(hi(u(1)), hi(u(2)))));
      else if (op == "neg.f16x2") set(t, a[0], u(1) ^ 0x80008000u);
      else if (op == "add.f16x2") set(t, a[0], pack(double(lo(u(1))) + lo(u(2)), double(hi(u(1))) + hi(u(2))));
      else if (op == "sub.f16x2") set(t, a[0], pack(double(lo(u(1))) - lo(u(2)), double(hi(u(1))) - hi(u(2))));
      else if (op == "fma.rn.f16x2")
        set(t, a[0], pack(double(lo(u(1))) * lo(u(2)) + lo(u(3)), double(hi(u(1))) * hi(u(2)) + hi(u(3))));
      else throw std::runtime_error("unknown instruction " + op);
      ++t.pc;
    }
  }

  // m16n8k16 with binary16 operands and accumulators, row-major A and column-major B: lane = 4 g + t
  // holds A rows g and g + 8 at columns 2t, 2t + 1 and 2t + 8, 2t + 9; B rows 2t, 2t + 1 and
  // 2t + 8, 2t + 9 of column g; C and D rows g and g + 8 at columns 2t, 2t + 1.
  static void mma(Thread* lanes, const Ins& in) {
    if (in.op != "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16") throw std::runtime_error("unknown " + in.op);
    float A[16][16], B[16][8], C[16][8];
    for (int lane = 0; lane < 32; ++lane) {
      const Thread& t = lanes[lane];
      const int g = lane / 4, k = 2 * (lane % 4);
      auto reg = [&](int arg, int i) { return t.r.at(size_t(in.args[size_t(arg)].items[size_t(i)].index)); };
      for (int i = 0; i < 4; ++i) {
        const int row = g + 8 * (i & 1), col = k + 8 * (i >> 1);
        A[row][col] = lo(reg(1, i)), A[row][col + 1] = hi(reg(1, i));
      }
      for (int i = 0; i < 2; ++i) {
        B[k + 8 * i][g] = lo(reg(2, i)), B[k + 8 * i + 1][g] = hi(reg(2, i));
        C[g + 8 * i][k] = lo(reg(3, i)), C[g + 8 * i][k + 1] = hi(reg(3, i));
      }
    }
    for (int lane = 0; lane < 32; ++lane) {
      const int g = lane / 4, k = 2 * (lane % 4);
      for (int i = 0; i < 2; ++i) {
        double d[2];
        for (int j = 0; j < 2; ++j) {
          d[j] = C[g + 8 * i][k + j];
          for (int x = 0; x < 16; ++x) d[j] += double(A[g + 8 * i][x]) * B[x][k + j];
        }
        lanes[lane].r.at(size_t(in.args[0].items[size_t(i)].index)) = pack(d[0], d[1]);
      }
    }
  }

  std::vector<Ins> code_;
  std::map<std::string, size_t> labels_;
};

// One UL block of the restore shader evaluated as written: its biases, the fetches (coordinates
// clamped), the CReLU parts and every mat4 product, in double precision.
class ShaderLayer {
 public:
  explicit ShaderLayer(const std::string& block) {
    const std::regex bind(R"(//!BIND (\w+))"), bias(R"(vec4 result(\d) = vec4\(([^)]*)\);)"),
        fetch(R"(vec4 (\w+) = texelFetch\((\w+)_raw, clamp\(p \+ ivec2\((-?\d+), (-?\d+)\))"),
        part(R"(vec4 (\w+) = max\((-?)(\w+), vec4\(0\.0\)\);)"), acc(R"(result(\d) \+= mat4\(([^)]*)\) \* (\w+);)");
    std::map<std::string, int> textures;
    for (std::sregex_iterator it(block.begin(), block.end(), bind), end; it != end; ++it)
      textures.emplace((*it)[1], int(textures.size()));
    for (std::sregex_iterator it(block.begin(), block.end(), bias), end; it != end; ++it) {
      const auto v = numbers((*it)[2]);
      for (int r = 0; r < 4; ++r) biases_[size_t(4 * std::stoi((*it)[1]) + r)] = v.at(size_t(r));
    }
    const std::regex any(R"(vec4 \w+ = (texelFetch|max)[^\n]*|result\d \+= mat4[^\n]*)");
    for (std::sregex_iterator it(block.begin(), block.end(), any), end; it != end; ++it) {
      const std::string line = (*it)[0];
      std::smatch m;
      if (std::regex_search(line, m, fetch)) steps_.push_back({Step::fetch, m[1], textures.at(m[2]), std::stoi(m[3]), std::stoi(m[4])});
      else if (std::regex_search(line, m, part)) steps_.push_back({Step::part, m[1], m[2] == "-" ? -1 : 1, 0, 0, m[3]});
      else if (std::regex_search(line, m, acc)) steps_.push_back({Step::acc, m[3], std::stoi(m[1]), 0, 0, {}, numbers(m[2])});
    }
  }
  size_t products() const {
    return size_t(std::count_if(steps_.begin(), steps_.end(), [](const Step& s) { return s.kind == Step::acc; }));
  }
  // texel(texture, x, y) gives four channels of an input texture at a pixel inside the image.
  template <class Texel>
  std::array<double, 12> at(int x, int y, int w, int h, Texel texel) const {
    std::array<double, 12> r = biases_;
    std::map<std::string, std::array<double, 4>> vars;
    for (const Step& s : steps_) {
      if (s.kind == Step::fetch) vars[s.name] = texel(s.a, std::clamp(x + s.dx, 0, w - 1), std::clamp(y + s.dy, 0, h - 1));
      else if (s.kind == Step::part)
        for (int c = 0; c < 4; ++c) vars[s.name][size_t(c)] = std::max(s.a * vars.at(s.from)[size_t(c)], 0.0);
      else
        for (int row = 0; row < 4; ++row)
          for (int col = 0; col < 4; ++col) r[size_t(4 * s.a + row)] += s.lit[size_t(4 * col + row)] * vars.at(s.name)[size_t(col)];
    }
    return r;
  }

 private:
  struct Step {
    enum Kind { fetch, part, acc } kind;
    std::string name;
    int a = 0, dx = 0, dy = 0;  // texture / sign / output group
    std::string from;
    std::vector<double> lit;
  };
  static std::vector<double> numbers(const std::string& list) {
    std::vector<double> out;
    for (size_t at = 0; at < list.size();) {
      out.push_back(std::stod(list.substr(at)));
      const size_t comma = list.find(',', at);
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
  }
  std::array<double, 12> biases_{};
  std::vector<Step> steps_;
};

float rounded(float v) { return vp::half_to_float(vp::f32_to_half(v)); }

// What one launch of k_ul_l0 (layer 0, the RGBA image at `pitch`) or k_ul_mid (a 12-channel map)
// writes, following the kernel's reads and binary16 operations.
std::vector<float> model_launch(bool first_layer, const std::vector<uint16_t>& in, int W, int H, int pitch,
                                const uint16_t* weights, const uint16_t* biases) {
  const int channels = first_layer ? 4 : 12, reduction = first_layer ? 16 : 32;
  // Winograd taps of B^T's rows d0 - d2, d1 + d2, d2 - d1, d1 - d3: first, second, sign of second.
  const int first[4] = {0, 1, 2, 1}, second[4] = {2, 2, 1, 3};
  std::vector<float> out(size_t(W) * H * 12, NAN);
  for (int by = 0; by < (H + 15) / 16; ++by)
    for (int bx = 0; bx < (W + 31) / 32; ++bx) {
      std::vector<float> tile(size_t(L::tile_pixels) * 12, 0.0f);
      for (int i = 0; i < L::tile_pixels; ++i) {
        const int x = std::clamp(32 * bx - 1 + i % L::tile_w, 0, W - 1), y = std::clamp(16 * by - 1 + i / L::tile_w, 0, H - 1);
        for (int c = 0; c < (first_layer ? 3 : 12); ++c)  // the image's alpha is not copied
          tile[size_t(i) * 12 + size_t(c)] = vp::half_to_float(in[(size_t(y) * pitch + x) * size_t(channels) + size_t(c)]);
      }
      auto b_elem = [&](int comp, int k, int n) {
        const int s = k / 16, kk = k % 16, lane = 4 * (n % 8) + (kk % 8) / 2;
        return vp::half_to_float(weights[size_t(L::fragment_offset(comp, s, n / 8, lane, reduction)) / 2 + (kk >= 8 ? 2 : 0) + kk % 2]);
      };
      for (int h = 0; h < 2; ++h) {
        std::vector<float> m(16 * 64 * 16);
        for (int comp = 0; comp < 16; ++comp) {
          const int fy = comp / 4, fx = comp % 4;
          const float sy = fy == 1 ? 1.0f : -1.0f, sx = fx == 1 ? 1.0f : -1.0f;
          for (int t = 0; t < 64; ++t) {
            const int row0 = 2 * (t / 16) + 8 * h, col0 = 2 * (t % 16);
            std::vector<float> a(size_t(reduction), 0.0f);
            for (int k = 0; k < reduction; ++k) {
              const int c = k % 16, part = k / 16;
              if (c >= channels) continue;
              auto d = [&](int r, int col) {
                const float v = tile[size_t((row0 + r) * L::tile_w + col0 + col) * 12 + size_t(c)];
                return first_layer ? v : std::max(part == 0 ? v : -v, 0.0f);
              };
              const float ta = rounded(d(first[fy], first[fx]) + sx * d(first[fy], second[fx]));
              const float tb = rounded(d(second[fy], first[fx]) + sx * d(second[fy], second[fx]));
              a[size_t(k)] = rounded(ta + sy * tb);
            }
            for (int n = 0; n < 16; ++n) {
              float acc = 0;
              for (int s = 0; s < reduction / 16; ++s) {
                float sum = acc;
                for (int k = 16 * s; k < 16 * s + 16; ++k) sum += a[size_t(k)] * b_elem(comp, k, n);
                acc = rounded(sum);
              }
              m[size_t((comp * 64 + t) * 16 + n)] = acc;
            }
          }
        }
        for (int t = 0; t < 64; ++t)
          for (int ch = 0; ch < 12; ++ch) {
            auto M = [&](int i, int j) { return m[size_t(((4 * i + j) * 64 + t) * 16 + ch)]; };
            float r[4][2];
            for (int i = 0; i < 4; ++i) {
              r[i][0] = rounded(rounded(M(i, 0) + M(i, 1)) + M(i, 2));
              r[i][1] = rounded(rounded(M(i, 1) - M(i, 2)) - M(i, 3));
            }
            const float bias = vp::half_to_float(biases[ch]);
            for (int oy = 0; oy < 2; ++oy)
              for (int ox = 0; ox < 2; ++ox) {
                const float v = oy == 0 ? rounded(rounded(r[0][ox] + r[1][ox]) + r[2][ox])
                                        : rounded(rounded(r[1][ox] - r[2][ox]) - r[3][ox]);
                const int x = 32 * bx + 2 * (t % 16) + ox, y = 16 * by + 8 * h + 2 * (t / 16) + oy;
                if (x < W && y < H) out[(size_t(y) * W + x) * 12 + size_t(ch)] = rounded(v + bias);
              }
          }
      }
    }
  return out;
}

// One layer's data on a frame whose blocks run past the right and bottom edges: the input (the
// RGBA image at an even pitch for layer 0, else a 12-channel map of both signs), the layer's packed
// weights and biases, and what the restore shader computes at every pixel.
struct UlLayerCase {
  static constexpr int W = 37, H = 21, P = 38;
  int layer = 0;
  bool first = true;
  int channels = 4, pitch = P;
  std::vector<uint16_t> in;
  const uint16_t *weights = nullptr, *biases = nullptr;
  std::vector<std::array<double, 12>> want;

  explicit UlLayerCase(int l) : layer(l), first(l == 0), channels(first ? 4 : 12), pitch(first ? P : W) {
    static const std::string ul = *vp::embedded_shader_file("Velmora_UL_Restore_CS.glsl");
    static const auto wt = vp::cuda_prepare_weights(vp::embedded_weights_blob(), ul);
    if (!wt) throw std::runtime_error("no UL weights");
    std::vector<std::string> blocks;
    for (size_t at = ul.find("//!DESC "); at != std::string::npos;) {
      const size_t next = ul.find("//!DESC ", at + 1);
      blocks.push_back(ul.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    const ShaderLayer shader(blocks.at(size_t(layer)));
    if (shader.products() != (first ? 27u : 162u)) throw std::runtime_error("unexpected UL block");
    in.resize(size_t(pitch) * H * size_t(channels));
    for (size_t i = 0; i < in.size(); ++i) {
      const float u = float((i * 7919) % 1000) / 1000.0f;
      in[i] = vp::f32_to_half(first ? (i % 4 == 3 ? 1.0f : u) : 2.0f * u - 1.0f);
    }
    weights = wt->ul_weights.data() + (first ? 0 : 16 * 16 * 16 + size_t(layer - 1) * 16 * 16 * 32);
    biases = wt->ul_biases.data() + 12 * layer;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        want.push_back(shader.at(x, y, W, H, [&](int tex, int px, int py) {
          std::array<double, 4> v{};
          for (int c = 0; c < 4; ++c)
            v[size_t(c)] = vp::half_to_float(in[(size_t(py) * pitch + px) * size_t(channels) + size_t(4 * tex + c)]);
          return v;
        }));
  }

  // The largest difference from the shader over the pixels `got` holds, with the shader's largest
  // magnitude; pixels where `expect_written` is false must still hold the blank (NaN).
  template <class Written>
  std::pair<double, double> compare(const std::vector<float>& got, Written expect_written) const {
    double worst = 0, range = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (size_t c = 0; c < 12; ++c) {
          const float g = got[(size_t(y) * W + x) * 12 + c];
          if (!expect_written(x, y)) {
            EXPECT_TRUE(std::isnan(g)) << x << "," << y << " written by an inactive block";
            continue;
          }
          if (std::isnan(g)) {
            ADD_FAILURE() << x << "," << y << " channel " << c << " not written, or NaN";
            return {INFINITY, range};
          }
          const double w = want[size_t(y * W + x)][c];
          worst = std::max(worst, std::abs(double(g) - w));
          range = std::max(range, std::abs(w));
        }
    return {worst, range};
  }
};

// Layer 0 on the image and a later layer on a map, through the CPU model of the kernels' reads:
// every pixel written, within binary16 rounding of the shader.
TEST(CudaPtxUl, LayerSumsMatchTheRestoreShader) {
  for (int layer : {0, 3}) {
    SCOPED_TRACE(layer);
    const UlLayerCase t(layer);
    const auto got = model_launch(t.first, t.in, t.W, t.H, t.pitch, t.weights, t.biases);
    const auto [worst, range] = t.compare(got, [](int, int) { return true; });
    EXPECT_GT(range, 0.05);
    EXPECT_LT(worst, 0.01 * range) << "range " << range;
  }
}

// The kernels' PTX text itself, run block by block through the interpreter on the same layers. The
// block over tiles 2 and 3 of the first row is inactive (tile 3 lies outside the 16-pixel grid)
// and writes nothing; the block over tiles 0 and 1 of the second row runs on tile 1 alone.
TEST(CudaPtxUl, KernelTextComputesTheRestoreShaderLayers) {
  for (int layer : {0, 3}) {
    SCOPED_TRACE(layer);
    const UlLayerCase t(layer);
    const PtxBlock kernel(kernel_text(t.first ? "k_ul_l0" : "k_ul_mid"));
    const uint32_t qw = (t.W + 15) / 16, qh = (t.H + 15) / 16, gw = ((t.W + 1) / 2 + 15) / 16;
    std::vector<uint8_t> act(size_t(qw) * qh, 1);
    act[2] = 0;
    act[qw] = 0;
    std::vector<uint8_t> arena;
    auto place = [&arena](const void* data, size_t n) {
      const uint64_t at = PtxBlock::kBase + arena.size();
      arena.insert(arena.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
      arena.resize((arena.size() + 255) / 256 * 256);
      return at;
    };
    const std::vector<uint8_t> blank(size_t(t.W) * t.H * 24, 0xFF);
    const uint64_t out = place(blank.data(), blank.size());
    PtxBlock::Launch l;
    l.params = {{"out", out},
                {"in", place(t.in.data(), t.in.size() * 2)},
                {"weights", place(t.weights, size_t(16) * 16 * (t.first ? 16 : 32) * 2)},
                {"biases", place(t.biases, 24)},
                {"act", place(act.data(), act.size())},
                {"width", uint64_t(t.W)},
                {"height", uint64_t(t.H)},
                {"qw", qw},
                {"in_pitch", uint64_t(t.pitch)}};
    l.threads = 512;
    l.shared = 47456;
    for (l.by = 0; l.by < qh; ++l.by)
      for (l.bx = 0; l.bx < gw; ++l.bx) ASSERT_NO_THROW(kernel.run(l, arena)) << l.bx << "," << l.by;
    std::vector<float> got(size_t(t.W) * t.H * 12);
    for (size_t i = 0; i < got.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, &arena[out - PtxBlock::kBase + 2 * i], 2);
      got[i] = vp::half_to_float(h);
    }
    const auto [worst, range] = t.compare(got, [](int x, int y) { return !(x >= 32 && y < 16); });
    EXPECT_GT(range, 0.05);
    EXPECT_LT(worst, 0.01 * range) << "range " << range;
  }
}

}  // namespace
