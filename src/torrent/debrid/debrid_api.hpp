#pragma once
// What every request to a Debrid service shares: the services' addresses, the client, the request
// rules (bearer key, AllDebrid's agent, URL-encoded queries and forms, the fixed multipart
// boundary), reading a reply into JSON with the program's error texts, the services' own error
// fields, and the TorBox plan lookup with its cache.
//
// Nothing here logs: the callers decide what to show. No lock is held across a request.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json_strict.hpp"
#include "rt/http_client.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "torrent/stream_limits.hpp"

namespace velmora_anime::torrent::debrid {

struct DebridEndpoints {
  std::string torbox = "https://api.torbox.app/v1/api";
  std::string real_debrid = "https://api.real-debrid.com/rest/1.0";
  std::string alldebrid = "https://api.alldebrid.com";
};

// The client, addresses and limits the Debrid code works with; tests point one at fixture servers.
struct DebridApi {
  rt::http::Client client;
  DebridEndpoints endpoints;
  engine::StreamLimits limits;
};

// The program's: the shared Debrid HTTP client, the services' real addresses, default limits.
const DebridApi& default_debrid_api();

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" pairs joined by "&", each side percent-encoded.
std::string encode_pairs(const QueryPairs& pairs);
// `url` followed by "?" and the encoded pairs (nothing added for no pairs).
std::string url_with_query(std::string url, const QueryPairs& pairs);
// A request with the header Authorization "Bearer {key}".
rt::http::Request bearer_request(std::string method, std::string url, std::string_view api_key);
// Sets an application/x-www-form-urlencoded body.
void set_form(rt::http::Request& request, const QueryPairs& fields);

// "401 Unauthorized"; "<unknown status code>" as the phrase of a code without a standard one.
std::string status_text(int status);

// Sends `request` through the api's client and reads the reply: null for an empty 2xx body, the
// parsed JSON otherwise; "HTTP {status}" for an empty body of another status, "HTTP {status}
// {message}" with the service's message for a JSON one, the JSON reader's error for a body that
// does not parse, the client's error for a transport failure.
rt::Task<rt::Result<json::Value>> debrid_send_json(const DebridApi& api, rt::http::Request request);

// The services' failure fields in an otherwise successful reply: TorBox's "success": false
// ("TorBox: {detail|error|request failed}"), AllDebrid's "status": "error" ("AllDebrid: {message}").
std::optional<rt::Error> torbox_reply(const json::Value& reply);
std::optional<rt::Error> alldebrid_reply(const json::Value& reply);

inline constexpr std::string_view kMultipartBoundary = "----velmora5f1c9e7a3b";
struct MultipartBody {
  std::string content_type;
  std::string body;
};
// A form-data body of the fields in order. A name or value holding CR, LF or the boundary (or a
// name holding a double quote) could start fields of its own, so it is refused.
rt::Result<MultipartBody> multipart_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The TorBox account of `api_key` is on the free tier. A cached answer younger than the cache
// limit is reused; otherwise "/user/me" is asked within the lookup limit. A lookup that fails gives
// none (and leaves the cache); `torbox_plan` reads that as paid.
rt::Task<std::optional<bool>> torbox_plan_lookup(const DebridApi& api, std::string api_key);
rt::Task<bool> torbox_plan(const DebridApi& api, std::string api_key);
// Replaces the plan cache's entry (the key test learns the plan as well).
rt::Task<void> remember_torbox_plan(std::string api_key, bool free);

// `text` with every occurrence of `secret` replaced by "***" (an empty secret changes nothing).
std::string redact(std::string text, std::string_view secret);
rt::Error redact(const rt::Error& error, std::string_view secret);

}  // namespace velmora_anime::torrent::debrid
