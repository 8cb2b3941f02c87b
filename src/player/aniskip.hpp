#pragma once
// The AniSkip client: skip times of an episode by MyAnimeList id and episode number, and the
// mapping of its reply to skip intervals.
//
// `fetch_aniskip_times` runs on the calling task's executor; any number may run at once with one
// client (copies share the connection pool). It fails with one of four fixed texts, the transport
// or decode failure beneath as the cause; a 404 is no failure (AniSkip has nothing for the
// episode). Cancelling the awaiting task removes the request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/skip_segments.hpp"
#include "rt/http_client.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace velmora_anime::player {

inline constexpr std::string_view kAniSkipEndpoint = "https://api.aniskip.com/v2/skip-times";
inline constexpr std::string_view kAniSkipUserAgent = "velmora-anime/0.2";
inline constexpr std::chrono::milliseconds kAniSkipRequestLimit{6000};

struct AniSkipClient {
  std::string base;  // the skip-times resource; trailing slashes are ignored
  rt::http::Client http;
};

// Builds the HTTP client of a configuration (rt::http::Client::create); tests make it fail.
using AniSkipHttpMaker = rt::Result<rt::http::Client> (*)(rt::http::ClientConfig config);

// A client for `base` with its own HTTP client (user agent, whole-request limit); falls back to a
// client with default settings when that cannot be built, and to one whose every request fails
// when that cannot be built either. The program builds one at start and shares it. `limit` and
// `make` are for tests.
AniSkipClient aniskip_client_new(std::string base = std::string(kAniSkipEndpoint),
                                 std::chrono::milliseconds limit = kAniSkipRequestLimit, AniSkipHttpMaker make = nullptr);

// The intervals of episode `episode` of the show `mal_id`, in reply order. `duration` is the
// playing file's length, sent so AniSkip can pick intervals for that cut (0 when unknown).
rt::Task<rt::Result<std::vector<SkipSegment>>> fetch_aniskip_times(AniSkipClient client, uint32_t mal_id,
                                                                   uint32_t episode, double duration);

// The request address of `fetch_aniskip_times`.
std::string aniskip_request_url(std::string_view base, uint32_t mal_id, uint32_t episode, double duration);

// The reply records, with AniSkip's own key names.
struct AniSkipInterval {
  double start_time = 0;  // "startTime", seconds
  double end_time = 0;    // "endTime"
};
struct AniSkipResult {
  AniSkipInterval interval;
  std::string skip_type;                // "skipType"
  std::optional<double> episode_length;  // "episodeLength"
};

// The intervals of a reply body ("Failed to parse AniSkip JSON response" when it is none).
rt::Result<std::vector<SkipSegment>> parse_aniskip_json(std::string_view text);
// Results of a known type as intervals, in order; episode lengths of 0 or less count as unknown.
std::vector<SkipSegment> aniskip_results_to_segments(const std::vector<AniSkipResult>& results);

}  // namespace velmora_anime::player
