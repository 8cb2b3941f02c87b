/*
 * Interprets the PTX text of the CUDA kernels in software, so that their arithmetic can be tested
 * without a GPU. The Kernel constructor turns one entry's lines into numbered registers, labels
 * and decoded instructions; run then walks the grid and gives each block its own shared memory and
 * threads. Ordinary instructions go through step one thread at a time, while matrix loads and
 * tensor-core products are carried out for 32 lanes together. Every host buffer a kernel touches
 * has to be registered with add_memory before run. The free functions supply a repeatable weight
 * blob and let a test look into the module text itself.
 */
#pragma once
// Runs one kernel of the module text on the CPU, block by block and thread by thread, for the
// instructions the kernels use, tensor-core products included. Global memory is host
// memory given as pointers; every load and store must fall inside a registered range or the
// shared array, else the run stops with an error. Threads run to the next barrier in turn.
// Surface loads and stores are not modelled: run the buffer variants.
#include "vplayer/cuda/cuda_kernels.hpp"
#include "vplayer/shaders/shader_rules.hpp"
#include "vplayer/shaders/shader_network.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ptx_interp {

// A 48-channel, 8-layer blob of fixed seeded values of the magnitudes a restoration network has in
// every layer (the carried trained blob need not: its middle layers may add almost nothing), so the
// kernels' arithmetic is checked on data that exercises each layer, whatever the carried weights are.
inline const std::vector<uint8_t>& kernel_test_blob() {
  // The blob is built on the first call and kept for the life of the process, so the returned
  // reference stays valid.
  static const std::vector<uint8_t> blob = [] {
    constexpr uint32_t c = 48, l = 8;
    std::vector<uint8_t> b(velmora_anime::vplayer::stunet_blob_size(c, l));
    // The header is the four-byte tag, the channel count at byte 4 and the layer count at byte 6.
    // Bytes 5 and 7 keep the zero the vector was filled with, since 48 and 8 each fit one byte.
    std::memcpy(b.data(), "VZS1", 4);
    b[4] = c;
    b[6] = l;
    // A xorshift generator with a fixed seed gives the same values with every standard library,
    // which the library's own distributions do not promise. The state must not be zero, or it
    // would stay zero for good.
    uint64_t state = 0x5eed5eed12345678ull;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // The top 53 bits scaled by 2^-53 lie between 0 and 1, and the last step stretches that to
      // the range -1 to 1.
      return static_cast<float>((state >> 11) * 0x1.0p-53) * 2.0f - 1.0f;
    };
    // Values start after the 8-byte header and put does not check the end, so the calls below must
    // add up to exactly the size stunet_blob_size gave. Each value is stored as a binary16, low
    // byte first.
    size_t at = 8;
    auto put = [&b, &at](float v) {
      const uint16_t h = velmora_anime::vplayer::f32_to_half(v);
      b[at++] = static_cast<uint8_t>(h);
      b[at++] = static_cast<uint8_t>(h >> 8);
    };
    // One layer is out * in * 9 weights followed by out biases; the head layer, for example, has
    // 48 * 12 * 9 = 5184 weights and 48 biases. Any slopes come after the biases and are written
    // by the caller.
    auto conv = [&](uint32_t out, uint32_t in, float scale) {
      for (uint32_t i = 0; i < out * in * 9; ++i) put(next() * scale);
      for (uint32_t i = 0; i < out; ++i) put(next() * 0.01f);
    };
    // The scales shrink as more terms are added up: a head output sums 12 * 9 = 108 products, a
    // middle one 48 * 9 = 432. That keeps the sums of similar size from layer to layer.
    conv(c, 12, 0.1f);
    for (uint32_t i = 0; i < c; ++i) put(0.25f);
    for (uint32_t k = 0; k < l; ++k) {
      conv(c, c, 0.02f);
      for (uint32_t i = 0; i < c; ++i) put(0.25f);
    }
    // The last layer has no activation, so no slopes follow it.
    conv(12, c, 0.005f);
    return b;
  }();
  return blob;
}

// One kernel of the module, from its entry line to its closing brace; empty when absent.
inline std::string kernel_text(std::string_view kernel) {
  const std::string ptx = velmora_anime::vplayer::cuda_ptx_text();
  // The opening bracket belongs to the search so that a kernel whose name merely begins with this
  // one is not taken instead.
  const size_t at = ptx.find(".entry " + std::string(kernel) + "(");
  return at == std::string::npos ? std::string() : ptx.substr(at, ptx.find("\n}\n", at) - at);
}

// Counts the places where the text occurs. The search resumes one character on, so overlapping
// matches count too: "aa" is found twice in "aaa".
inline size_t count(const std::string& body, std::string_view what) {
  size_t n = 0;
  for (size_t p = body.find(what); p != std::string::npos; p = body.find(what, p + 1)) ++n;
  return n;
}

// One kernel, decoded once and runnable many times. Registers and shared memory are made afresh
// for each block, so what carries over from one run to the next is the decoded code, the
// registered ranges and whatever the kernel wrote to global memory.
class Kernel {
 public:
  // Expects the layout of the module text: one instruction, label or declaration per line, a brace
  // ending the line that opens the body, and a closing brace alone on its line. An unknown kernel
  // name throws.
  Kernel(const std::string& module, const std::string& name) {
    const size_t at = module.find(".entry " + name + "(");
    if (at == std::string::npos) throw std::runtime_error("no kernel " + name);
    const size_t open = module.find("{\n", at), close = module.find("\n}\n", at);
    // Parameter names are collected in order of declaration, which is the order run expects its
    // arguments in. When no further parameter is found, p becomes npos, the largest size_t, and
    // that also ends the loop.
    for (size_t p = module.find(".param ", at); p < open; p = module.find(".param ", p + 1)) {
      const size_t n = module.find("p_", p), e = module.find_first_of(",\n", n);
      params_.push_back(module.substr(n, e - n));
    }
    size_t line_start = open + 2;
    while (line_start < close) {
      size_t e = module.find('\n', line_start);
      std::string line = module.substr(line_start, e - line_start);
      line_start = e + 1;
      const size_t s = line.find_first_not_of(' ');
      if (s == std::string::npos) continue;
      line = line.substr(s);
      // Register declarations can be skipped because reg_id gives a register its number at its
      // first mention.
      if (line.starts_with("//") || line.starts_with(".reg")) continue;
      if (line.back() == ':') {
        // A label stands for the index of the instruction that follows it, which is the current
        // length of the code.
        labels_[line.substr(0, line.size() - 1)] = code_.size();
        continue;
      }
      // The last character of the line, its semicolon, is cut off before decoding.
      code_.push_back(decode(line.substr(0, line.size() - 1)));
    }
    // Branches are resolved only now because a forward branch names a label that had not been read
    // when the branch was decoded. A label that does not exist throws here and not during a run.
    for (auto& [ins, target] : branches_) code_[ins].target = labels_.at(target);
  }

  // Only the address and the length are kept, so the memory has to stay in place for as long as
  // the kernel is run.
  void add_memory(const void* p, size_t bytes) { ranges_.push_back({reinterpret_cast<uint64_t>(p), bytes}); }

  // args in parameter order (pointers as host addresses); launches every block of the grid.
  void run(const std::vector<uint64_t>& args, unsigned gx, unsigned gy, unsigned block, size_t shared) {
    // Blocks run to completion one after another, row by row, so a later block sees the global
    // memory an earlier one wrote.
    for (unsigned by = 0; by < gy; ++by)
      for (unsigned bx = 0; bx < gx; ++bx) run_block(args, bx, by, block, shared);
  }

 private:
  // One lane's state. Registers of every type, predicates included, share one array of 64-bit
  // slots indexed by reg_id. A parked thread's pc still points at the barrier or warp-wide
  // instruction it waits for; whoever releases the thread moves the pc on.
  struct Thread {
    std::vector<uint64_t> r;
    size_t pc = 0;
    bool done = false, parked = false;
  };
  // The kind says which fields count: id for a register, id and offset for memory, regs for a
  // braced list, name for a parameter or special value, and value for an immediate.
  struct Operand {
    enum Kind { reg, imm, mem, vec, param, special } kind = imm;
    int id = 0;
    uint64_t value = 0;
    int64_t offset = 0;
    std::vector<int> regs;
    std::string name;
  };
  // A pred of -1 means the instruction is unconditional. Operands keep their order in the text, so
  // the destination comes first, or the address in the case of a store. The target is used by
  // branches alone.
  struct Ins {
    std::string op;
    int pred = -1;
    bool negate = false;
    std::vector<Operand> a;
    size_t target = 0;
  };

  int reg_id(const std::string& n) {
    // The map's size is read before the insertion, so a new name gets the next free number and a
    // known name keeps its own. The numbers therefore run without gaps, and regs_.size() slots
    // hold every register.
    auto [it, fresh] = regs_.try_emplace(n, int(regs_.size()));
    return it->second;
  }

  // The order of the tests matters: special registers begin with a percent sign too, and would
  // become ordinary registers reading zero if the general test came first.
  Operand operand(std::string t) {
    Operand o;
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (t.front() == '{') {
      o.kind = Operand::vec;
      size_t p = 1;
      // A list such as "{%r1, %r2}" becomes the two register numbers in order. The closing brace
      // ends the last name, and the loop stops once p has passed it.
      while (p < t.size() - 1) {
        size_t e = t.find_first_of(",}", p);
        std::string r = t.substr(p, e - p);
        while (r.front() == ' ') r.erase(0, 1);
        o.regs.push_back(reg_id(r));
        p = e + 1;
      }
      return o;
    }
    if (t.front() == '[') {
      std::string in = t.substr(1, t.size() - 2);
      if (in.starts_with("p_")) {
        o.kind = Operand::param;
        o.name = in;
        return o;
      }
      o.kind = Operand::mem;
      // "[%rd1+16]" becomes the register's number and the offset 16. The text after the plus sign
      // may carry its own minus sign, as in "+-4".
      const size_t plus = in.find('+');
      o.id = reg_id(in.substr(0, plus));
      if (plus != std::string::npos) o.offset = std::stoll(in.substr(plus + 1));
      return o;
    }
    if (t == "%tid.x" || t == "%ctaid.x" || t == "%ctaid.y" || t == "%ntid.x") {
      o.kind = Operand::special;
      o.name = t;
      return o;
    }
    if (t.front() == '%') {
      o.kind = Operand::reg;
      o.id = reg_id(t);
      return o;
    }
    // The shared array's name stands for its base address, which is not known until a block runs,
    // so it is looked up at run time like the special registers.
    if (t == "smem") {
      o.kind = Operand::special;
      o.name = t;
      return o;
    }
    // A float immediate is kept as its bit pattern: "0f3F800000" gives 0x3F800000, which is 1.0. A
    // negative decimal fills all 64 bits, and 32-bit instructions use its low half.
    if (t.starts_with("0f")) o.value = std::stoull(t.substr(2), nullptr, 16);
    else if (t.starts_with("0x")) o.value = std::stoull(t.substr(2), nullptr, 16);
    else o.value = uint64_t(std::stoll(t));
    return o;
  }

  // Splits a line into guard, operation and operands. Numbers are given to registers on the way,
  // so all lines must have been decoded before a block sizes its register arrays.
  Ins decode(const std::string& line) {
    Ins ins;
    std::string rest = line;
    if (rest.front() == '@') {
      const size_t sp = rest.find(' ');
      std::string p = rest.substr(1, sp - 1);
      ins.negate = p.front() == '!';
      if (ins.negate) p.erase(0, 1);
      ins.pred = reg_id(p);
      rest = rest.substr(sp + 1);
    }
    const size_t sp = rest.find(' ');
    ins.op = rest.substr(0, sp);
    if (ins.op == "bra") {
      // The constructor appends this instruction right after decode returns, so the present length
      // of the code is the index it will have.
      branches_.push_back({code_.size(), rest.substr(sp + 1)});
      return ins;
    }
    if (sp != std::string::npos) {
      std::string args = rest.substr(sp + 1);
      // A comma separates operands only outside brackets and braces, so "{%f0, %f1}, [%rd2+8]"
      // gives two operands and not three. The extra turn at i == args.size() delivers the last
      // one.
      int depth = 0;
      size_t from = 0;
      for (size_t i = 0; i <= args.size(); ++i) {
        if (i == args.size() || (args[i] == ',' && depth == 0)) {
          ins.a.push_back(operand(args.substr(from, i - from)));
          from = i + 1;
        } else if (args[i] == '{' || args[i] == '[') ++depth;
        else if (args[i] == '}' || args[i] == ']') --depth;
      }
    }
    return ins;
  }

  // An access has to fit entirely into the shared array or into one registered range; one that
  // runs from a range into its neighbour is refused even when the two touch.
  void check(uint64_t addr, size_t n) const {
    if (addr >= shared_base_ && addr + n <= shared_base_ + shared_size_) return;
    for (const auto& [base, size] : ranges_)
      if (addr >= base && addr + n <= base + size) return;
    throw std::runtime_error("access outside memory");
  }
  uint64_t load(uint64_t addr, size_t n) const {
    check(addr, n);
    // Starting from zero extends narrow values: a one-byte load leaves the upper bytes clear on a
    // little-endian host.
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(addr), n);
    return v;
  }
  void store(uint64_t addr, uint64_t v, size_t n) const {
    check(addr, n);
    std::memcpy(reinterpret_cast<void*>(addr), &v, n);
  }

  // Floats live in the low 32 bits of a slot; the upper half is ignored on reading and cleared on
  // writing.
  static float f(uint64_t b) { return std::bit_cast<float>(uint32_t(b)); }
  static uint64_t bits(float v) { return std::bit_cast<uint32_t>(v); }

  void run_block(const std::vector<uint64_t>& args, unsigned bx, unsigned by, unsigned block, size_t shared) {
    std::vector<uint8_t> smem(shared + 16, 0xFF);  // NaN halves: nothing may be read before written
    // The base is rounded up to a multiple of 16, which costs at most 15 bytes; the 16 extra bytes
    // allocated above leave room for that.
    shared_base_ = (reinterpret_cast<uint64_t>(smem.data()) + 15) & ~uint64_t(15);
    shared_size_ = shared;
    std::vector<Thread> threads(block);
    for (auto& t : threads) t.r.assign(regs_.size(), 0);
    // Gives an operand's value for one thread. Memory and list operands throw here because the
    // instructions that take them unpack them on their own.
    auto val = [&](const Thread& t, const Operand& o, unsigned tid) -> uint64_t {
      switch (o.kind) {
        case Operand::reg: return t.r[size_t(o.id)];
        case Operand::imm: return o.value;
        case Operand::special:
          if (o.name == "%tid.x") return tid;
          if (o.name == "%ctaid.x") return bx;
          if (o.name == "%ctaid.y") return by;
          if (o.name == "%ntid.x") return block;
          return shared_base_;
        case Operand::param:
          for (size_t i = 0; i < params_.size(); ++i)
            if (params_[i] == o.name) return args.at(i);
          throw std::runtime_error("no parameter " + o.name);
        default: throw std::runtime_error("bad operand");
      }
    };
    // Each thread runs to a barrier, a warp-wide product or matrix load, or its end; those run once
    // all 32 lanes of the warp wait at them, a barrier once every live thread does.
    for (;;) {
      // Each turn lets every thread run as far as it can, then releases either the waiting warps
      // or, when no thread waits at a warp-wide instruction, the barrier.
      bool all_done = true, at_mma = false;
      for (unsigned tid = 0; tid < block; ++tid) {
        Thread& t = threads[tid];
        while (!t.done && !t.parked) {
          const Ins& ins = code_.at(t.pc);
          // The guard fails when the predicate's truth equals negate: "@%p" with p = 0 and "@!%p"
          // with p = 1 both skip the instruction. This comes before the parking test, so a thread
          // whose guard fails does not wait at a barrier.
          if (ins.pred >= 0 && (t.r[size_t(ins.pred)] != 0) == ins.negate) {
            ++t.pc;
            continue;
          }
          if (ins.op == "bar.sync" || warp_wide(ins.op)) {
            t.parked = true;
            break;
          }
          // The pc moves on before the step so that a taken branch can overwrite it.
          ++t.pc;
          step(t, ins, [&](const Operand& o) { return val(t, o, tid); });
        }
        all_done = all_done && t.done;
        at_mma = at_mma || (t.parked && warp_wide(code_[t.pc].op));
      }
      if (all_done) return;
      if (at_mma) {
        for (unsigned w = 0; w < block / 32; ++w) {
          Thread* lanes = &threads[w * 32];
          // Lane 0 speaks for its warp. A warp already waiting at a barrier is left parked while
          // other warps finish their products.
          if (!lanes[0].parked || !warp_wide(code_[lanes[0].pc].op)) continue;
          for (int l = 0; l < 32; ++l)
            if (!lanes[l].parked || lanes[l].pc != lanes[0].pc) throw std::runtime_error("lanes of a warp apart at a product");
          if (code_[lanes[0].pc].op.starts_with("ldmatrix.")) ldmatrix(lanes, code_[lanes[0].pc]);
          else mma(lanes, code_[lanes[0].pc]);
          for (int l = 0; l < 32; ++l) {
            lanes[l].parked = false;
            ++lanes[l].pc;
          }
        }
        // Another turn is needed before any barrier can open, since the released lanes still have
        // to reach it.
        continue;
      }
      for (auto& t : threads) {
        if (t.done) continue;
        if (!t.parked) throw std::runtime_error("a thread neither at the barrier nor done");
        t.parked = false;
        ++t.pc;
      }
    }
  }

  static bool warp_wide(const std::string& op) { return op.starts_with("mma.") || op.starts_with("ldmatrix."); }

  // ldmatrix.sync.aligned.m8n8.x4.shared.b16: lanes 8q..8q+7 give the row addresses of matrix q
  // (16 bytes a row), and lane 4 g + t receives halves 2t, 2t+1 of row g of each matrix q in its
  // register q.
  void ldmatrix(Thread* lanes, const Ins& ins) {
    if (ins.op != "ldmatrix.sync.aligned.m8n8.x4.shared.b16") throw std::runtime_error("load not modelled: " + ins.op);
    // All words are read before any register is written, because a destination may be the very
    // register that holds another lane's row address.
    uint64_t words[32][4];
    for (int l = 0; l < 32; ++l)
      for (int q = 0; q < 4; ++q) {
        // Lane 13, for example, has g = 3 and t = 1; for matrix 2 it takes the row address from
        // lane 8 * 2 + 3 = 19 and reads bytes 4 to 7 of that row.
        const uint64_t row = lanes[8 * q + l / 4].r[size_t(ins.a[1].id)] + uint64_t(ins.a[1].offset);
        // The check in load would also accept a registered global range, so the whole 16-byte row
        // is tested against shared memory here.
        if (row < shared_base_ || row + 16 > shared_base_ + shared_size_) throw std::runtime_error("ldmatrix outside shared memory");
        words[l][q] = load(row + 4 * uint64_t(l % 4), 4);
      }
    for (int l = 0; l < 32; ++l)
      for (int q = 0; q < 4; ++q) lanes[l].r[size_t(ins.a[0].regs[size_t(q)])] = words[l][q];
  }

  // mma.sync.aligned.m16n8k16.row.col with binary16 A and B and f32 or binary16 C and D, by the
  // fragment layout of the instruction set: lane = 4 g + t holds A (g, 2t..2t+1), (g+8, 2t..),
  // (g, 2t+8..), (g+8, 2t+8..), B (k 2t..2t+1, n g), (k 2t+8.., n g), and C/D (g, 2t..2t+1),
  // (g+8, 2t..2t+1): four f32 registers, or two of packed halves.
  void mma(Thread* lanes, const Ins& ins) {
    const bool f32_sums = ins.op == "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32";
    if (!f32_sums && ins.op != "mma.sync.aligned.m16n8k16.row.col.f16.f16.f16.f16")
      throw std::runtime_error("product not modelled: " + ins.op);
    // The operands of all 32 lanes are gathered first: each result needs values from several
    // lanes, and the destination registers may be the ones holding C.
    float A[16][16], B[16][8], C[16][8];
    auto half = [](uint64_t word, int i) { return velmora_anime::vplayer::half_to_float(uint16_t(word >> (16 * i))); };
    for (int l = 0; l < 32; ++l) {
      const auto& r = lanes[l].r;
      const int g = l / 4, t = l % 4;
      for (int i = 0; i < 4; ++i)
        for (int h = 0; h < 2; ++h) {
          // Bit 0 of the register index selects the lower eight rows and bit 1 the upper eight
          // columns. Lane 5 (g = 1, t = 1) with i = 3 and h = 0 fills A[9][10].
          A[g + 8 * (i & 1)][2 * t + 8 * (i >> 1) + h] = half(r[size_t(ins.a[1].regs[size_t(i)])], h);
          if (i < 2) B[2 * t + 8 * i + h][g] = half(r[size_t(ins.a[2].regs[size_t(i)])], h);
        }
      for (int i = 0; i < 4; ++i) {
        // With f32 sums each value has a register of its own; with binary16 sums register i / 2
        // holds two, and the low bit of i picks the half.
        const uint64_t c = r[size_t(ins.a[3].regs[size_t(f32_sums ? i : i / 2)])];
        C[g + 8 * (i >> 1)][2 * t + (i & 1)] = f32_sums ? f(c) : half(c, i & 1);
      }
    }
    for (int l = 0; l < 32; ++l) {
      const int g = l / 4, t = l % 4;
      uint64_t packed[2] = {};
      for (int i = 0; i < 4; ++i) {
        const int row = g + 8 * (i >> 1), col = 2 * t + (i & 1);
        if (f32_sums) {
          float acc = C[row][col];
          for (int k = 0; k < 16; ++k) acc += A[row][k] * B[k][col];
          lanes[l].r[size_t(ins.a[0].regs[size_t(i)])] = bits(acc);
        } else {
          // The binary16 form adds up in double and narrows once at the end, so no rounding to
          // half happens between the 16 products.
          double acc = C[row][col];
          for (int k = 0; k < 16; ++k) acc += double(A[row][k]) * B[k][col];
          packed[i >> 1] |= uint64_t(velmora_anime::vplayer::f32_to_half(float(acc))) << (16 * (i & 1));
        }
      }
      if (!f32_sums)
        for (int i = 0; i < 2; ++i) lanes[l].r[size_t(ins.a[0].regs[size_t(i)])] = packed[i];
    }
  }

  // Executes one instruction for one thread. The first matching test wins, so special forms stand
  // before general ones, and an instruction that nothing matches throws instead of being passed
  // over.
  template <class Val>
  void step(Thread& t, const Ins& ins, Val val) {
    const std::string& op = ins.op;
    auto& a = ins.a;
    // These helpers narrow the 64-bit slot to the type an instruction works on; set writes the
    // whole slot of the first operand.
    auto set = [&](uint64_t v) { t.r[size_t(a[0].id)] = v; };
    auto u = [&](int i) { return uint32_t(val(a[size_t(i)])); };
    auto s = [&](int i) { return int32_t(uint32_t(val(a[size_t(i)]))); };
    auto fl = [&](int i) { return f(val(a[size_t(i)])); };
    auto addr = [&](const Operand& o) { return t.r[size_t(o.id)] + uint64_t(o.offset); };
    if (op == "ret") { t.done = true; return; }
    if (op == "bra") { t.pc = ins.target; return; }
    // The copies below finish within their own step, so there is nothing left to wait for.
    if (op == "cp.async.wait_all") return;
    if (op == "mov.b32" && a[1].kind == Operand::vec)  // two halves, the first in the low bits
      return set((t.r[size_t(a[1].regs[0])] & 0xFFFF) | (t.r[size_t(a[1].regs[1])] & 0xFFFF) << 16);
    if (op == "mov.b32" && a[0].kind == Operand::vec) {  // and apart again
      t.r[size_t(a[0].regs[0])] = val(a[1]) & 0xFFFF;
      t.r[size_t(a[0].regs[1])] = (val(a[1]) >> 16) & 0xFFFF;
      return;
    }
    // Global pointers are host addresses already, so converting one to the global space leaves it
    // unchanged.
    if (op.starts_with("ld.param.") || op == "cvta.to.global.u64" || op.starts_with("mov.")) return set(val(a[1]));
    if (op == "cvt.u64.u32") return set(u(1));
    if (op == "cvt.u64.u16") return set(u(1) & 0xFFFF);
    if (op == "shl.b64") return set(val(a[1]) << u(2));
    if (op == "cvt.f32.f16") return set(bits(velmora_anime::vplayer::half_to_float(uint16_t(val(a[1]))))); 
    if (op == "cvt.rn.f16.f32") return set(velmora_anime::vplayer::f32_to_half(fl(1)));
    if (op == "cvt.rzi.u32.f32") return set(uint32_t(std::trunc(fl(1))));
    if (op == "cvt.rmi.f32.f32") return set(bits(std::floor(fl(1))));
    if (op == "cvt.rn.f32.u32") return set(bits(float(u(1))));
    if (op == "add.u32" || op == "add.s32") return set(uint32_t(u(1) + u(2)));
    if (op == "sub.u32" || op == "sub.s32") return set(uint32_t(u(1) - u(2)));
    if (op == "add.u64") return set(val(a[1]) + val(a[2]));
    if (op == "mad.lo.u32") return set(uint32_t(u(1) * u(2) + u(3)));
    if (op == "mul.lo.u32") return set(uint32_t(u(1) * u(2)));
    if (op == "mul.wide.u32") return set(uint64_t(u(1)) * u(2));
    if (op == "div.u32") return set(u(1) / u(2));
    if (op == "rem.u32") return set(u(1) % u(2));
    if (op == "shl.b32") return set(uint32_t(u(1) << u(2)));
    if (op == "shr.u32") return set(u(1) >> u(2));
    if (op == "and.b32") return set(u(1) & u(2));
    if (op == "or.b32") return set(u(1) | u(2));
    if (op == "xor.b32") return set(u(1) ^ u(2));
    if (op == "max.s32") return set(uint32_t(std::max(s(1), s(2))));
    if (op == "min.s32") return set(uint32_t(std::min(s(1), s(2))));
    if (op == "and.pred") return set(val(a[1]) && val(a[2]));
    if (op == "or.pred") return set(val(a[1]) || val(a[2]));
    // The comparison stands after the first dot and the type after the last: "setp.lt.s32" gives
    // lt and s32. The type decides the outcome, as 0xFFFFFFFF is below 1 when signed and above it
    // when unsigned.
    if (op.starts_with("setp.")) {
      const std::string cmp = op.substr(5, op.find('.', 5) - 5), type = op.substr(op.rfind('.') + 1);
      auto test = [&](auto x, auto y) {
        return cmp == "eq" ? x == y : cmp == "ne" ? x != y : cmp == "lt" ? x < y : cmp == "le" ? x <= y : cmp == "gt" ? x > y : x >= y;
      };
      if (type == "f32") return set(test(fl(1), fl(2)));
      if (type == "s32") return set(test(s(1), s(2)));
      return set(test(u(1), u(2)));
    }
    if (op.starts_with("selp.")) return set(t.r[size_t(a[3].id)] ? val(a[1]) : val(a[2]));
    // Both halves are computed separately in double and then narrowed to binary16. The product of
    // two halves is exact in double, so the fused multiply-add does not round in between.
    if (op.ends_with(".f16x2")) {
      uint64_t v = 0;
      for (int h = 0; h < 2; ++h) {
        auto x = [&](int i) { return double(velmora_anime::vplayer::half_to_float(uint16_t(u(i) >> (16 * h)))); };
        double r = 0;
        if (op == "fma.rn.f16x2") r = x(1) * x(2) + x(3);
        else if (op == "add.f16x2") r = x(1) + x(2);
        else if (op == "sub.f16x2") r = x(1) - x(2);
        else if (op == "max.f16x2") r = std::fmax(x(1), x(2));
        else if (op == "neg.f16x2") r = -x(1);
        else throw std::runtime_error("instruction not modelled: " + op);
        v |= uint64_t(velmora_anime::vplayer::f32_to_half(float(r))) << (16 * h);
      }
      return set(v);
    }
    if (op == "add.f32") return set(bits(fl(1) + fl(2)));
    if (op == "sub.f32") return set(bits(fl(1) - fl(2)));
    if (op == "mul.f32") return set(bits(fl(1) * fl(2)));
    if (op == "div.rn.f32") return set(bits(fl(1) / fl(2)));
    if (op == "fma.rn.f32") return set(bits(std::fma(fl(1), fl(2), fl(3))));
    if (op == "min.f32") return set(bits(std::fmin(fl(1), fl(2))));
    if (op == "max.f32") return set(bits(std::fmax(fl(1), fl(2))));
    if (op == "abs.f32") return set(bits(std::fabs(fl(1))));
    if (op == "neg.f32") return set(bits(-fl(1)));
    if (op == "sqrt.rn.f32") return set(bits(std::sqrt(fl(1))));
    if (op == "lg2.approx.f32") return set(bits(std::log2(fl(1))));
    if (op == "ex2.approx.f32") return set(bits(std::exp2(fl(1))));
    if (op == "add.sat.f32") {
      const float v = fl(1) + fl(2);
      // Saturation turns a NaN into 0, which std::clamp would not do, as it hands a NaN back.
      return set(bits(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f)));
    }
    if (op == "cp.async.ca.shared.global" || op == "cp.async.cg.shared.global") {
      // The optional fourth operand says how many bytes come from the source, and the rest are
      // written as zero. A size of 16 with a count of 4 copies 4 bytes, writes 12 zeros and never
      // reads the source beyond the fourth byte.
      const size_t n = u(2), have = a.size() > 3 ? u(3) : n;
      for (size_t i = 0; i < n; ++i) store(addr(a[0]) + i, i < have ? load(addr(a[1]) + i, 1) : 0, 1);
      return;
    }
    const bool is_ld = op.starts_with("ld."), is_st = op.starts_with("st.");
    if (is_ld || is_st) {
      const std::string type = op.substr(op.rfind('.') + 1);
      // The width follows from the last suffix, and a type not named here counts as four bytes. A
      // four-register f32 vector thus covers 16 bytes, one register every 4.
      const size_t width = type == "u8" ? 1 : type == "b16" || type == "u16" ? 2 : type == "u64" ? 8 : 4;
      const bool vector = op.find(".v") != std::string::npos;
      const Operand& m = is_ld ? a[1] : a[0];
      const Operand& r = is_ld ? a[0] : a[1];
      const uint64_t base = addr(m);
      if (vector) {
        for (size_t i = 0; i < r.regs.size(); ++i) {
          if (is_ld) t.r[size_t(r.regs[i])] = load(base + i * width, width);
          else store(base + i * width, t.r[size_t(r.regs[i])], width);
        }
      } else if (is_ld) set(load(base, width));
      else store(base, val(r), width);
      return;
    }
    throw std::runtime_error("instruction not modelled: " + op);
  }

  std::vector<std::string> params_;
  std::map<std::string, int> regs_;
  std::map<std::string, size_t> labels_;
  std::vector<std::pair<size_t, std::string>> branches_;
  std::vector<Ins> code_;
  std::vector<std::pair<uint64_t, size_t>> ranges_;
  // Both are set anew for each block, before its threads start, as check and ldmatrix rely on
  // them.
  uint64_t shared_base_ = 0;
  size_t shared_size_ = 0;
};

}  // namespace ptx_interp
