#pragma once
// The AniList client: one HTTP client of its own, the GraphQL endpoint and a reply cache shared by
// every copy. Background tasks take a copy each (cheap: the endpoint text, the time to live and
// two shared handles).
//
// Every operation is a coroutine on the calling task's executor; any number may run at once from
// any executor. They fail with fixed English messages (the message is what users see; the
// transport or decode failure behind it, if any, is its `cause`) and never retry. Cancelling the
// awaiting task removes the request in flight; nothing is stored after that. The user's token is
// sent only in the Authorization header and never logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "anilist/client_fwd.hpp"
#include "anilist/records.hpp"
#include "records/types.hpp"
#include "rt/clock.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"

namespace rt::http {
class Client;
}

namespace velmora_anime::anilist {

inline constexpr std::string_view kLogTarget = "velmora_anime::anilist";
inline constexpr std::string_view kUserAgent = "velmora-anime/0.2";
// From the start of a request to the end of its body.
inline constexpr std::chrono::milliseconds kRequestLimit{12'000};
// What the application builds its one client with.
inline constexpr std::string_view kAniListEndpoint = "https://graphql.anilist.co";
inline constexpr std::chrono::seconds kReplyCacheTtl{300};

// A cached reply: one show (the details query) or a page of shows (every page query).
using AniListCacheValue = std::variant<Anime, std::vector<Anime>>;

struct AniListCacheEntry {
  AniListCacheValue value;
  rt::Instant expires_at;  // on the monotonic clock of the run time that stored it
};

class AniListClient {
 public:
  struct Cache;

  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] rt::Duration cache_ttl() const noexcept { return ttl_; }
  [[nodiscard]] const rt::http::Client& http() const noexcept { return *http_; }
  [[nodiscard]] Cache& cache() const noexcept { return *cache_; }

 private:
  friend AniListClient anilist_client_new(std::string endpoint, rt::Duration ttl,
                                          std::chrono::milliseconds request_limit);
  AniListClient(std::string endpoint, rt::Duration ttl, rt::http::Client http);

  std::string endpoint_;
  rt::Duration ttl_;
  // Behind a pointer so that the client's includers need not parse the HTTP client.
  std::shared_ptr<const rt::http::Client> http_;
  std::shared_ptr<Cache> cache_;
};

// Builds a client for `endpoint` with a reply cache whose entries live `ttl` (0: nothing is ever
// stored). Never fails: when the configured HTTP client cannot be built, one with only the time
// limit is used, so a stalled request still ends. `request_limit` is for tests that cannot wait
// 12 s.
AniListClient anilist_client_new(std::string endpoint, rt::Duration ttl,
                                 std::chrono::milliseconds request_limit = kRequestLimit);

// "429 Too Many Requests"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(int status);

// {"query": query, "variables": variables}, compact. Invalid UTF-8 in a text becomes U+FFFD.
std::string graphql_request_body(std::string_view query, const Variables& variables);

// Turns one reply body into its payload. Errors, checked in this order:
//   "Failed to parse AniList GraphQL JSON" (the reader's error as cause),
//   "AniList GraphQL error: {}" (every error message, joined by "; "; a payload beside it is
//   ignored), "AniList GraphQL response missing data".
template <class Payload>
rt::Result<Payload> parse_graphql_response(std::string_view body);

// The body of a 2xx reply to one POST without a token, or one of: "Failed to send request to
// AniList GraphQL API" (nothing came back, the time limit included), "Failed to read AniList
// response body", "AniList API returned HTTP {code reason}: {whole body}".
rt::Task<rt::Result<std::string>> post_unauthenticated(AniListClient client, std::string body);

// The same with "Bearer <token>", the token trimmed of white space: "AniList token is empty" (no
// request), "AniList request failed", "AniList HTTP {code}: {first 180 characters of the body}".
// An unreadable body counts as empty.
rt::Task<rt::Result<std::string>> post_authenticated(AniListClient client, std::string token,
                                                     std::string body);

// The public catalogue: POST without credentials, payload read by parse_graphql_response. The
// request body is written before the call returns, so `variables` need not outlive it.
template <class Payload>
rt::Task<rt::Result<Payload>> anilist_graphql_post(AniListClient client, std::string_view query,
                                                   const Variables& variables);

// The user's own data, with the user's personal token.
template <class Payload>
rt::Task<rt::Result<Payload>> anilist_graphql_post_authed(AniListClient client, std::string token,
                                                          std::string_view query, const Variables& variables);

// ---- reply cache ----------------------------------------------------------------------------
// Lookups hit only an entry of the asked kind whose expiry lies strictly after now (the monotonic
// clock of the calling task's run time); an expired entry stays until its key is written again or
// the cache is cleared. A store replaces the key's entry whatever its kind. With a time to live of
// zero nothing is stored. Locks are held only for the lookup and copy or the insert.

rt::Task<std::optional<std::vector<Anime>>> anilist_cache_get(AniListClient client, std::string key);
rt::Task<void> anilist_cache_put(AniListClient client, std::string key, std::vector<Anime> value);
rt::Task<std::optional<Anime>> anilist_cache_get_single(AniListClient client, std::string key);
rt::Task<void> anilist_cache_put_single(AniListClient client, std::string key, Anime value);
rt::Task<void> anilist_cache_clear(AniListClient client);

// ---- templates ------------------------------------------------------------------------------

namespace detail {
std::string join_error_messages(const std::vector<GraphQlError>& errors);
}

template <class Payload>
rt::Result<Payload> parse_graphql_response(std::string_view body) {
  auto envelope = decode_graphql_response<Payload>(body);
  if (!envelope)
    return rt::Error("Failed to parse AniList GraphQL JSON").caused_by(std::move(envelope).error());
  if (envelope->errors && !envelope->errors->empty())
    return rt::Error("AniList GraphQL error: " + detail::join_error_messages(*envelope->errors));
  if (!envelope->data) return rt::Error("AniList GraphQL response missing data");
  return std::move(*envelope->data);
}

namespace detail {
template <class Payload>
rt::Task<rt::Result<Payload>> payload_of(rt::Task<rt::Result<std::string>> post) {
  auto body = co_await std::move(post);
  if (!body) co_return std::move(body).error();
  co_return parse_graphql_response<Payload>(*body);
}
}  // namespace detail

template <class Payload>
rt::Task<rt::Result<Payload>> anilist_graphql_post(AniListClient client, std::string_view query,
                                                   const Variables& variables) {
  return detail::payload_of<Payload>(
      post_unauthenticated(std::move(client), graphql_request_body(query, variables)));
}

template <class Payload>
rt::Task<rt::Result<Payload>> anilist_graphql_post_authed(AniListClient client, std::string token,
                                                          std::string_view query, const Variables& variables) {
  return detail::payload_of<Payload>(
      post_authenticated(std::move(client), std::move(token), graphql_request_body(query, variables)));
}

}  // namespace velmora_anime::anilist
