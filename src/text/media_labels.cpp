/*
 * Formats seconds and track fields as short labels; both time functions cut to whole seconds, so
 * 59.9 shows as 59.
 */
#include "text/media_labels.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace velmora_anime {

std::string format_duration(double secs) {
  // Checked before the cast, since converting NaN, infinity or -5 to an unsigned integer is
  // undefined.
  if (!std::isfinite(secs) || secs < 0) secs = 0;
  auto s = static_cast<uint64_t>(secs);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string minutes_seconds(double secs) {
  if (!std::isfinite(secs) || secs < 0) secs = 0;
  auto s = static_cast<uint64_t>(secs);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string meta_line(const MediaTrackInfo& t) {
  std::vector<std::string> parts;
  if (t.language) parts.push_back(*t.language);
  if (t.title) parts.push_back(*t.title);
  // Added unconditionally, so the join has at least one part, as in "#2 eng · aac · 2ch".
  parts.push_back(t.codec);
  if (t.channels && *t.channels > 0) parts.push_back(fmt::format("{}ch", *t.channels));
  if (t.forced) parts.emplace_back("forced");
  if (t.is_default) parts.emplace_back("default");
  return fmt::format("#{} {}", t.index, fmt::join(parts, " · "));
}

}  // namespace velmora_anime
