#include "vplayer/media_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace velmora_anime::vplayer {

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<uint64_t>(seconds);
  const uint64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h == 0) return fmt::format("{}:{:02}", total / 60, s);
  return fmt::format("{}:{:02}:{:02}", h, m, s);
}

std::string meta_line(const TrackInfo& t) {
  std::vector<std::string> parts;
  if (t.language) parts.push_back(*t.language);
  if (t.title) parts.push_back(*t.title);
  parts.push_back(t.codec);
  if (t.kind == TrackKind::audio && t.channels > 0) parts.push_back(fmt::format("{}ch", t.channels));
  if (t.is_forced) parts.emplace_back("forced");
  if (t.is_default) parts.emplace_back("default");
  return fmt::format("#{} {}", t.stream_index, fmt::join(parts, " · "));
}

}  // namespace velmora_anime::vplayer
