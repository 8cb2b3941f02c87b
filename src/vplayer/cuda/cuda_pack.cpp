/*
 * Converts float weights to binary16 in the order tensor-core instructions load them.
 * cuda_pack_winograd scatters each transformed 3x3 kernel over sixteen component matrices, then
 * runs each matrix through cuda_mma_fragment_order, so one component's fragments stay contiguous.
 * The other functions convert twelve loose floats and word driver failures.
 */
#include "vplayer/cuda/cuda_pack.hpp"

#include "vplayer/shaders/shader_network.hpp"

#include <fmt/format.h>

namespace velmora_anime::vplayer {

std::vector<uint16_t> cuda_mma_fragment_order(std::span<const uint16_t> m, size_t outputs, size_t reduction) {
  std::vector<uint16_t> out;
  out.reserve(m.size());
  for (size_t kc = 0; kc < reduction; kc += 16)
    for (size_t oc = 0; oc < outputs; oc += 16)
      for (size_t half = 0; half < 2; ++half)
        for (size_t lane = 0; lane < 32; ++lane) {
          // Lane 5 of half 0 reads output oc + 1 at k = kc + 2, so it gets taps 2, 3, 10 and 11 of
          // the chunk: four halves, 8 bytes a lane.
          const size_t o = oc + half * 8 + lane / 4, k = kc + 2 * (lane % 4);
          for (size_t dk : {0, 1, 8, 9}) out.push_back(m[o * reduction + k + dk]);
        }
  return out;
}

std::vector<uint16_t> cuda_pack_winograd(std::span<const float> w, size_t outputs, size_t padded, size_t inputs) {
  static constexpr double G[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  // Only the first outputs rows are written below, so padded must be at least outputs; the rows
  // beyond keep these zeros.
  std::vector<std::vector<uint16_t>> comps(16, std::vector<uint16_t>(padded * inputs, 0));
  for (size_t o = 0; o < outputs; ++o)
    for (size_t i = 0; i < inputs; ++i) {
      const float* k = &w[(o * inputs + i) * 9];
      double gw[4][3] = {};  // G w
      for (int a = 0; a < 4; ++a)
        for (int c = 0; c < 3; ++c)
          for (int b = 0; b < 3; ++b) gw[a][c] += G[a][b] * k[b * 3 + c];
      for (int a = 0; a < 4; ++a)
        for (int d = 0; d < 4; ++d) {
          double u = 0;
          for (int c = 0; c < 3; ++c) u += gw[a][c] * G[d][c];
          // An all-ones kernel gives 1.5 * 1.5 = 2.25 in component 5 (a = 1, d = 1).
          comps[size_t(a * 4 + d)][o * inputs + i] = f32_to_half(static_cast<float>(u));
        }
    }
  std::vector<uint16_t> out;
  out.reserve(16 * padded * inputs);
  for (const auto& c : comps) {
    auto f = cuda_mma_fragment_order(c, padded, inputs);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

std::array<uint16_t, 12> pack_half12(std::span<const float, 12> v) {
  std::array<uint16_t, 12> out{};
  for (size_t i = 0; i < 12; ++i) out[i] = f32_to_half(v[i]);
  return out;
}

std::string cuda_error_text(int code, std::string_view op) {
  if (code == 0) return {};
  return fmt::format("{} failed (CUDA err {})", op, code);
}

}  // namespace velmora_anime::vplayer
