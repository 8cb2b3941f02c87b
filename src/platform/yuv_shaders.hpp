#pragma once
// Bytecode of the zero-copy YUV unpack compute shaders (plain and texture-array variants). This
// build has no Direct3D shader compiler, so both are absent, which turns zero-copy decoding off.

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora_anime {

const std::optional<std::vector<uint8_t>>& unpack_yuv_bytecode();
const std::optional<std::vector<uint8_t>>& unpack_yuv_arr_bytecode();

}  // namespace velmora_anime
