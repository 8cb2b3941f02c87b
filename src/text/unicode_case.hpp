#pragma once
// Unicode case mapping for keys that users type in any script (subtitle style names, release
// titles). UTF-8 in and out; never fails.

#include <string>
#include <string_view>

namespace velmora_anime {

// Full Unicode lower-casing (special casing included, root locale). Invalid sequences are kept
// byte for byte.
std::string unicode_lower(std::string_view text);

// Lower case by character, for the filters users type: ASCII, Latin-1, Greek and Cyrillic
// capitals; other text unchanged.
std::string lower_chars(std::string_view text);

}  // namespace velmora_anime
