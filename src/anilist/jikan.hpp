#pragma once
// Records of one page of the Jikan episodes list of a show: the filler and recap flags. Outside
// input, read by the same strict rules as the AniList replies; never written.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "anilist/reply_codec.hpp"
#include "records/json_strict.hpp"
#include "rt/result.hpp"

namespace velmora_anime::anilist {

struct JikanEp {
  uint32_t mal_id = 0;  // the episode's number within the show
  bool filler = false;  // absent gives false; null fails
  bool recap = false;
};

struct JikanPage {
  std::optional<bool> has_next_page;
};

struct JikanEpResp {
  std::vector<JikanEp> data;
  std::optional<JikanPage> pagination;
};

constexpr auto reply_fields(json::Tag<JikanEp>) {
  return std::tuple{json::Field{"mal_id", &JikanEp::mal_id},
                    json::Field{"filler", &JikanEp::filler, json::Missing::default_value},
                    json::Field{"recap", &JikanEp::recap, json::Missing::default_value}};
}
constexpr auto reply_fields(json::Tag<JikanPage>) {
  return std::tuple{json::Field{"has_next_page", &JikanPage::has_next_page, json::Missing::absent}};
}
constexpr auto reply_fields(json::Tag<JikanEpResp>) {
  return std::tuple{json::Field{"data", &JikanEpResp::data},
                    json::Field{"pagination", &JikanEpResp::pagination, json::Missing::absent}};
}

// Reads one reply body of the episodes endpoint; a bad episode fails the whole page.
rt::Result<JikanEpResp> decode_jikan_episode_page(std::string_view body);

// True only when the page says, in so many words, that another page follows.
bool jikan_has_next_page(const JikanEpResp& page);

}  // namespace velmora_anime::anilist
