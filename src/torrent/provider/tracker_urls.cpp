/*
 * Encodes texts for URLs, and filters and ranks tracker addresses. The ranking knows only
 * preferred and not preferred, so two trackers of the same group compare as equal and a stable
 * sort keeps their order.
 */
#include "torrent/provider/tracker_urls.hpp"

#include "rt/text.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char shifted right would index before kHex; byte 0xC3 gives
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string archive_path_encode(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // With no slash left, npos as the length takes the rest. "a b//c" becomes "a%20b//c": empty
    // segments keep their slashes.
    out += percent_encode(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> tracker_urls_from_sources(std::span<const std::string> sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    // An entry of just "tracker:" passes and yields an empty string.
    if (s.size() >= 8 && s.starts_with("tracker:")) out.push_back(s.substr(8));
  }
  return out;
}

namespace {
bool preferred_tracker(std::string_view url) {
  std::string lower = unicode_lower(url);
  return contains_any(lower, {"t-ru.org", "nyaa.tracker", "opentrackr"});
}
}  // namespace

bool tracker_preferred_host_less(std::string_view a, std::string_view b) {
  return preferred_tracker(a) && !preferred_tracker(b);
}

}  // namespace velmora_anime::torrent::provider
