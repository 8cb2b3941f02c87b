/*
 * Converts between bytes and hex digits: hex_value takes either case and gives -1 for anything
 * else, while to_hex writes lower case, high half first.
 */
#include "libpeerweave-core/ids.hpp"

namespace libpeerweave::detail {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(ByteSpan b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}

}  // namespace libpeerweave::detail
