/*
 * Builds, sends and reads the HTTP exchanges behind the Debrid flows. A request comes from
 * bearer_request, with url_with_query or set_form where it has parameters, and goes to
 * debrid_send_json, which turns the transport result, status and body into JSON or an error;
 * send_checked puts a service's own failure test on top. The TorBox plan lookup uses the same path
 * and keeps its last answer in a process-wide cache, which remember_torbox_plan can also fill.
 * multipart_body and redact stand apart from that path and only work on text.
 */
#include "torrent/debrid/debrid_api.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "net/http_clients.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "torrent/debrid/debrid_flows.hpp"
#include "torrent/debrid/debrid_json.hpp"
#include "torrent/provider/tracker_urls.hpp"
#include "torrent/provider/unicode_text.hpp"

namespace velmora_anime::torrent::debrid {

namespace {

// One answer together with the key it was given for. A lookup for another key ignores it and then
// replaces it, so alternating between two keys asks the service each time.
struct PlanEntry {
  std::string api_key;
  bool free = false;
  rt::Instant fetched_at;
};

// Lookups read under a shared lock and so do not block each other; storing an entry takes the lock
// exclusively.
std::shared_mutex g_plan_mutex;
std::optional<PlanEntry> g_plan;  // guarded by g_plan_mutex

// A code that is not listed, such as 425, takes the default, so status_text has a phrase for every
// number. The views point at string literals and stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// The text of the first of "/error/message", "detail" and "error" that exists; empty when that
// one is not a string.
std::string error_message_of(const json::Value& reply) {
  const json::Value* found = json_pointer(&reply, "/error/message");
  if (found == nullptr) found = json_member(&reply, "detail");
  // With {"error": "bad key"} the pointer above cannot step into the string and gives null, so the
  // text is picked up here.
  if (found == nullptr) found = json_member(&reply, "error");
  const std::string* text = json_string(found);
  return text != nullptr ? *text : std::string();
}

}  // namespace

const DebridApi& default_debrid_api() {
  // Allocated once, on first use, and never deleted, so the reference stays valid even for code
  // that runs during static destruction.
  static const DebridApi* const api = new DebridApi{debrid_client(), DebridEndpoints{}, engine::StreamLimits{}};
  return *api;
}

std::string encode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += provider::percent_encode(name);
    out.push_back('=');
    out += provider::percent_encode(value);
  }
  return out;
}

std::string url_with_query(std::string url, const QueryPairs& pairs) {
  if (pairs.empty()) return url;
  // A url that already has a query is extended: "/a?x=1" with the pair y, 2 becomes "/a?x=1&y=2".
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url += encode_pairs(pairs);
  return url;
}

rt::http::Request bearer_request(std::string method, std::string url, std::string_view api_key) {
  auto request = rt::http::Request::make(std::move(method), std::move(url));
  request.header("Authorization", fmt::format("Bearer {}", api_key));
  return request;
}

void set_form(rt::http::Request& request, const QueryPairs& fields) {
  request.bytes(encode_pairs(fields), "application/x-www-form-urlencoded");
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// A service that is down, a proxy's page or a wrong address answers with something other than
// JSON: the status tells the user more than the reader's position in the page, which follows it
// without the reader's own tag ("[json.exception.parse_error.101] ").
rt::Error not_json(int status, std::string_view reader) {
  if (reader.starts_with('[')) {
    // "[tag] unexpected end" becomes "unexpected end"; the 2 skips the bracket and the blank.
    // Without a closing "] " the text is kept whole.
    if (const auto end = reader.find("] "); end != std::string_view::npos) reader.remove_prefix(end + 2);
  }
  return rt::Error(fmt::format("reply is not JSON (HTTP {}): {}", status_text(status), reader));
}

rt::Task<rt::Result<json::Value>> debrid_send_json(const DebridApi& api, rt::http::Request request) {
  auto sent = co_await api.client.send(std::move(request));
  if (!sent) co_return std::move(sent).error();
  const rt::http::Response& reply = *sent;
  // A body of nothing but blanks counts as empty and has to be settled before the parser, which
  // would reject it. A 204 thus gives a null value, in which json_member and json_pointer find no
  // members.
  if (rt::text::trim(reply.body).empty()) {
    if (reply.is_success()) co_return json::Value{};
    co_return rt::Error(fmt::format("HTTP {}", status_text(reply.status)));
  }
  // Parsing comes before the status test so that an error status can quote the service's own
  // message. A 502 with an HTML page therefore ends in not_json, with "502 Bad Gateway" in its
  // text.
  auto parsed = json::parse(reply.body);
  if (!parsed) co_return not_json(reply.status, parsed.error().message);
  if (!reply.is_success())
    co_return rt::Error(fmt::format("HTTP {} {}", status_text(reply.status), error_message_of(*parsed)));
  co_return std::move(*parsed);
}

// The check sees only replies that arrived with a 2xx status and read as JSON or empty; an earlier
// error is passed on unchanged.
rt::Task<rt::Result<json::Value>> send_checked(const DebridApi& api, rt::http::Request request, ReplyCheck check) {
  auto reply = co_await debrid_send_json(api, std::move(request));
  if (reply) {
    if (auto failed = check(*reply)) co_return std::move(*failed);
  }
  co_return reply;
}

std::optional<rt::Error> torbox_reply(const json::Value& reply) {
  const json::Value* success = json_member(&reply, "success");
  // Only an explicit boolean false is a failure. A reply where "success" is missing or of another
  // kind passes, and the flow then finds out by itself whether the data it needs is there.
  if (success == nullptr || success->kind != json::Value::Kind::boolean || success->boolean) return std::nullopt;
  const json::Value* why = json_member(&reply, "detail");
  // "error" is read only when "detail" is absent. A "detail" that is there but not a string, such
  // as null, gives "request failed".
  if (why == nullptr) why = json_member(&reply, "error");
  const std::string* text = json_string(why);
  return rt::Error(fmt::format("TorBox: {}", text != nullptr ? *text : "request failed"));
}

std::optional<rt::Error> alldebrid_reply(const json::Value& reply) {
  const std::string* status = json_string(json_member(&reply, "status"));
  // Only the exact string "error" is a failure; a reply without "status" passes.
  if (status == nullptr || *status != "error") return std::nullopt;
  const std::string* text = json_string(json_pointer(&reply, "/error/message"));
  return rt::Error(fmt::format("AllDebrid: {}", text != nullptr ? *text : "request failed"));
}

rt::Result<MultipartBody> multipart_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto unsafe = [](std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos ||
           text.find(kMultipartBoundary) != std::string_view::npos;
  };
  MultipartBody out;
  out.content_type = fmt::format("multipart/form-data; boundary={}", kMultipartBoundary);
  for (const auto& [name, value] : fields) {
    // The double quote matters in the name alone, because the name is written inside quotes in the
    // part's header while the value stands in the part's body.
    if (unsafe(name) || name.find('"') != std::string::npos)
      return rt::Error(fmt::format("form field name {:?} cannot be sent", name));
    if (unsafe(value)) return rt::Error(fmt::format("form field {} holds a line break", name));
    // The line break after the value belongs to the delimiter that follows, so the receiver gets
    // the value without it.
    fmt::format_to(std::back_inserter(out.body), "--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                   kMultipartBoundary, name, value);
  }
  // The closing delimiter has two extra dashes at its end. With no fields it is the whole body.
  fmt::format_to(std::back_inserter(out.body), "--{}--\r\n", kMultipartBoundary);
  return out;
}

rt::Task<std::optional<bool>> torbox_plan_lookup(const DebridApi& api, std::string api_key) {
  const rt::Instant now = co_await rt::now();
  {
    // The braces release the lock before the request is awaited. Two callers that both miss
    // therefore both ask, and the one that stores last sets the entry.
    std::shared_lock lock(g_plan_mutex);
    if (g_plan && g_plan->api_key == api_key && now - g_plan->fetched_at < api.limits.torbox_plan_cache)
      co_return g_plan->free;
  }
  auto request = bearer_request("GET", api.endpoints.torbox + "/user/me", api_key);
  auto reply = co_await rt::timeout(api.limits.torbox_plan_lookup, debrid_send_json(api, std::move(request)));
  // Tested from the outside in: the timeout's result, the request's result inside it, then the
  // service's own failure field. None of these cases touches the cache.
  if (!reply || !*reply || torbox_reply(**reply)) co_return std::nullopt;
  const auto plan = json_u64(json_pointer(&**reply, "/data/plan"));
  // Plan 0 is the free tier. A good reply without a readable plan gives false, and that answer is
  // cached like any other.
  const bool free = plan && *plan == 0;
  // The clock is read again because the request took time, so the entry's age counts from the
  // reply. It is awaited before locking, since a coroutine must not suspend while holding the
  // mutex.
  const rt::Instant fetched = co_await rt::now();
  {
    std::unique_lock lock(g_plan_mutex);
    g_plan = PlanEntry{std::move(api_key), free, fetched};
  }
  co_return free;
}

rt::Task<bool> torbox_plan(const DebridApi& api, std::string api_key) {
  auto free = co_await torbox_plan_lookup(api, std::move(api_key));
  co_return free.value_or(false);
}

rt::Task<void> remember_torbox_plan(std::string api_key, bool free) {
  const rt::Instant now = co_await rt::now();
  std::unique_lock lock(g_plan_mutex);
  g_plan = PlanEntry{std::move(api_key), free, now};
}

std::string redact(std::string text, std::string_view secret) {
  // An empty string is found at every position, so without this test the loop would insert stars
  // without end.
  if (secret.empty()) return text;
  // The search resumes after the three stars just written. Otherwise a secret such as "*" would
  // match its own replacement forever; with it, "a*b" becomes "a***b" and the next search starts
  // at 4.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// Builds a new chain instead of editing the old one: each level keeps its code, gets a redacted
// message and recurses into its cause until there is none.
rt::Error redact(const rt::Error& error, std::string_view secret) {
  rt::Error out(redact(error.message, secret), error.code);
  if (error.cause) out.cause = std::make_shared<const rt::Error>(redact(*error.cause, secret));
  return out;
}

}  // namespace velmora_anime::torrent::debrid
