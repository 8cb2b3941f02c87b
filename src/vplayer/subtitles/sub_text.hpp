#pragma once
// Strict number readers and word walks shared by the subtitle parsers. A number reads only when the
// whole text is one (a leading "+" allowed); nothing is trimmed here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora_anime::vplayer {

// A font name longer than this is no real family; the cap also keeps the per-block copies of a run
// cheap when a hostile line holds a huge name and many override blocks.
inline constexpr size_t kMaxFontName = 256;

// Truncated toward zero, saturating; NaN gives 0.
int32_t trunc_i32(float v);

std::optional<double> parse_f64(std::string_view text);
// Out of the float range gives an infinity, as a parse of a huge value would.
std::optional<float> parse_f32(std::string_view text);
std::optional<int32_t> parse_i32(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint32_t> parse_u32_hex(std::string_view text);

// Calls `fn` with every run of text between Unicode white space.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn);

bool is_space_at(std::string_view text, size_t at, size_t* length);

template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < text.size()) {
    size_t len = 1;
    if (is_space_at(text, i, &len)) {
      if (start != std::string_view::npos) fn(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) fn(text.substr(start));
}

}  // namespace velmora_anime::vplayer
