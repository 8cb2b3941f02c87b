#pragma once
// The AniList client's names for headers that only pass a client along or declare request
// variables; the client itself (and the HTTP client it holds) is in "anilist/client.hpp", which a
// file that calls these functions or the client includes.

#include <nlohmann/json_fwd.hpp>

namespace velmora_anime::anilist {

class AniListClient;

// The "variables" object of a request, members in the order they were set. Only declared here:
// the modules that build requests include <nlohmann/json.hpp> themselves.
using Variables = nlohmann::ordered_json;

}  // namespace velmora_anime::anilist
