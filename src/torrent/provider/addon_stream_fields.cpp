/*
 * Finds the size and peer count in an add-on's title by their emoji markers and adds tracker
 * parameters to a magnet link; a field that can't be read gets a fixed fallback instead of an
 * error.
 */
#include "torrent/provider/addon_stream_fields.hpp"

#include <algorithm>
#include <vector>

#include "rt/text.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::provider {

std::string stremio_size_text(std::string_view title) {
  constexpr std::string_view kDisk = "💾";
  size_t at = title.find(kDisk);
  if (at == std::string_view::npos) return "Unknown";
  std::string_view rest = title.substr(at + kDisk.size());
  // A mark that isn't found gives npos, the largest value, so the minimum is the nearer mark, or
  // the whole rest when both are absent. "💾 1.4 GB ⚙ X" gives "1.4 GB".
  size_t end = std::min(rest.find("⚙"), rest.find('\n'));
  std::string_view size = rt::text::trim(rest.substr(0, end));
  return size.empty() ? std::string("Unknown") : std::string(size);
}

uint32_t stremio_seeders(std::string_view title) {
  constexpr std::string_view kPeer = "👤";
  size_t at = title.find(kPeer);
  if (at == std::string_view::npos) return 1;
  std::string_view rest = rt::text::trim_start(title.substr(at + kPeer.size()));
  size_t n = 0;
  while (n < rest.size() && is_ascii_digit(static_cast<unsigned char>(rest[n]))) ++n;
  uint32_t value = 0;
  // "👤 0" stays 0; only a missing or oversized number becomes 1.
  if (n == 0 || !parse_u32(rest.substr(0, n), value)) return 1;
  return value;
}

std::string magnet_with_trackers(std::string magnet, std::span<const std::string> sources) {
  std::vector<std::string> trackers = tracker_urls_from_sources(sources);
  if (trackers.size() >= 2) {
    std::stable_sort(trackers.begin(), trackers.end(),
                     [](const std::string& a, const std::string& b) { return tracker_preferred_host_less(a, b); });
  }
  size_t walked = 0;
  for (const auto& t : trackers) {
    // Counts the entries looked at, so a tracker already in the link also uses up one of the 48.
    if (walked++ == 48) break;
    std::string encoded = percent_encode(t);
    if (!contains(magnet, encoded)) {
      magnet += "&tr=";
      magnet += encoded;
    }
  }
  return magnet;
}

}  // namespace velmora_anime::torrent::provider
