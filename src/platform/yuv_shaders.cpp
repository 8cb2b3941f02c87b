/*
 * Both accessors return a reference to an empty function-local static, so the reference stays
 * valid after the call.
 */
#include "platform/yuv_shaders.hpp"

namespace velmora_anime {

const std::optional<std::vector<uint8_t>>& unpack_yuv_bytecode() {
  static const std::optional<std::vector<uint8_t>> none;
  return none;
}
const std::optional<std::vector<uint8_t>>& unpack_yuv_arr_bytecode() {
  static const std::optional<std::vector<uint8_t>> none;
  return none;
}

}  // namespace velmora_anime
