#pragma once
// The CUDA mode's weight repacking: tensor-core operand order and Winograd-transformed 3x3
// layers in binary16, and the driver's error texts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// A binary16 matrix [outputs][reduction] (row-major) in the B-operand order of
// mma.sync.aligned.m16n8k16.row.col: per 16-wide reduction chunk, per 16-wide output chunk, per
// 8-output half and per lane, the pairs (k, k+1) and (k+8, k+9) with k = 2 * (lane % 4) of output
// lane / 4. Both sizes must be multiples of 16.
std::vector<uint16_t> cuda_mma_fragment_order(std::span<const uint16_t> m, size_t outputs, size_t reduction);

// U = G w G^T of each (output, input) 3x3 kernel of w [outputs][inputs][3][3], as binary16; the
// 16 component matrices (padded outputs x inputs, padded rows zero) one after the other, each in
// fragment order.
std::vector<uint16_t> cuda_pack_winograd(std::span<const float> w, size_t outputs, size_t padded, size_t inputs);

std::array<uint16_t, 12> pack_half12(std::span<const float, 12> v);

// "{op} failed (CUDA err {code})"; empty for success (0).
std::string cuda_error_text(int code, std::string_view op);

}  // namespace velmora_anime::vplayer
