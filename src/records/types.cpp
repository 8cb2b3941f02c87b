/*
 * Writes three home feed lists as one JSON object; its keys and their order must match the
 * json_fields list of CachedHomeFeeds.
 */
#include "records/types.hpp"

namespace velmora_anime {

void write_home_feeds_compact(std::string& out, const std::vector<Anime>& trending,
                              const std::vector<Anime>& seasonal, const std::vector<Anime>& airing) {
  out += "{\"trending\":";
  json::write_compact(out, trending);
  out += ",\"seasonal\":";
  json::write_compact(out, seasonal);
  out += ",\"airing\":";
  json::write_compact(out, airing);
  out += '}';
}

}  // namespace velmora_anime
