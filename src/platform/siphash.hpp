#pragma once
// SipHash-1-3 with both keys 0: the fingerprint of page contents and the key of compiled GL programs.

#include <cstdint>
#include <span>

namespace velmora_anime {

uint64_t siphash13(std::span<const uint8_t> bytes);

}  // namespace velmora_anime
