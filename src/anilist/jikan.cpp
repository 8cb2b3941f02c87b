/*
 * Parses one Jikan episodes page and takes an absent pagination block or flag as the last page.
 */
#include "anilist/jikan.hpp"

namespace velmora_anime::anilist {

rt::Result<JikanEpResp> decode_jikan_episode_page(std::string_view body) {
  return json::parse_as<JikanEpResp>(body);
}

bool jikan_has_next_page(const JikanEpResp& page) {
  return page.pagination && page.pagination->has_next_page.value_or(false);
}

}  // namespace velmora_anime::anilist
