/*
 * Strict number parsing and a white space test for subtitle text. The parsers take the whole
 * string or return nothing, and share drop_plus because from_chars rejects a leading plus.
 * Out-of-range integers are refused, while floating-point ones become an infinity or a signed
 * zero.
 */
#include "vplayer/subtitles/sub_text.hpp"

#include <rt/text.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora_anime::vplayer {
namespace {
// "+5" becomes "5"; "+-5" and a lone "+" stay as they are and then fail to parse.
std::string_view drop_plus(std::string_view t) {
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  return t;
}

template <class T>
std::optional<T> parse_int(std::string_view text, int base) {
  std::string_view t = drop_plus(text);
  T v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}
}  // namespace

int32_t trunc_i32(float v) {
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^31 as a float, which int32_t cannot hold, so >= must catch it before
  // the cast.
  if (v >= 2147483647.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::optional<double> parse_f64(std::string_view text) {
  std::string_view t = drop_plus(text);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Tested before the range, so "1e400x" is refused instead of read as infinity.
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is an infinity, too small a zero: the mantissa's digits before the point tell.
    bool big = false;
    for (char c : t) {
      if (c == '.' || c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') big = true;
    }
    const size_t e = t.find_first_of("eE");
    // An exponent overrides the digit test: "1e400" gives infinity, "-1e-400" gives -0.0.
    if (e != std::string_view::npos) big = t.substr(e + 1).find('-') == std::string_view::npos;
    const bool neg = t.front() == '-';
    return big ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<float> parse_f32(std::string_view text) {
  auto v = parse_f64(text);
  if (!v) return std::nullopt;
  constexpr double kMax = std::numeric_limits<float>::max();
  // Narrowing a double beyond float's range is undefined, so 1e39 is turned into infinity first.
  // NaN passes both tests and stays NaN.
  if (*v > kMax) return std::numeric_limits<float>::infinity();
  if (*v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(*v);
}

std::optional<int32_t> parse_i32(std::string_view text) { return parse_int<int32_t>(text, 10); }
std::optional<int64_t> parse_i64(std::string_view text) { return parse_int<int64_t>(text, 10); }
std::optional<uint32_t> parse_u32(std::string_view text) { return parse_int<uint32_t>(text, 10); }
std::optional<uint32_t> parse_u32_hex(std::string_view text) {
  // parse_int would drop a plus, so signs are refused here. A "0x" prefix fails as well, since
  // parsing stops at the x.
  if (text.find_first_of("+-") != std::string_view::npos) return std::nullopt;
  return parse_int<uint32_t>(text, 16);
}

// `at` must lie inside the text. The length is set for non-spaces too, so the caller can step over
// the character either way.
bool is_space_at(std::string_view text, size_t at, size_t* length) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    *length = 1;
    return rt::text::is_white_space(c);
  }
  auto d = rt::text::decode_utf8(text.substr(at));
  *length = d.length;
  return d.valid && rt::text::is_white_space(d.code_point);
}

}  // namespace velmora_anime::vplayer
