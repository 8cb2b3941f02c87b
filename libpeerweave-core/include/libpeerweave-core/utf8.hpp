#pragma once
// UTF-8 checks for text that comes from peers, trackers and DHT nodes.

#include <string_view>

namespace libpeerweave {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace libpeerweave
