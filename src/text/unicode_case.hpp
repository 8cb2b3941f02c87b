#pragma once
// Unicode case mapping for keys that users type in any script (subtitle style names, release
// titles) and for the letters shown from titles. UTF-8 in and out; never fails.

#include <string>
#include <string_view>

namespace velmora_anime {

// Full Unicode lower- and upper-casing (special casing included, root locale: "ß" upper-cases to
// "SS"). Invalid sequences are kept byte for byte.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// A letter (general category L) or a decimal digit (Nd) of any script.
bool is_letter_or_digit(char32_t cp);

// Lower case by character, for the filters users type: ASCII, Latin-1, Greek and Cyrillic
// capitals; other text unchanged.
std::string lower_chars(std::string_view text);

}  // namespace velmora_anime
