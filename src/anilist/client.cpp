/*
 * Sends GraphQL requests over HTTP and keeps converted replies in a cache that expires by time. A
 * request body is built first, then one of the two post functions sends it through a shared
 * helper, sorts the outcome into transport failure, bad status or body text, and hands the text on
 * for parsing. The helper streams the reply into a collector, which lets a failed send still show
 * whether a response had begun. The cache is separate from this path: callers look up before a
 * post and store after it. Copies of a client share the cache and its lock.
 */
#include "anilist/client.hpp"

#include <atomic>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "net/http_clients.hpp"
#include "rt/http_client.hpp"
#include "rt/log.hpp"
#include "rt/rw_lock.hpp"
#include "rt/text.hpp"
#include "rt/time.hpp"
#include "text/display_text.hpp"

namespace velmora_anime::anilist {

// Defined here so that the header needs neither the map nor the lock. Take `lock` for reading or
// writing before touching `entries`.
struct AniListClient::Cache {
  rt::AsyncRwLock lock;
  std::unordered_map<std::string, AniListCacheEntry> entries;  // guarded by lock
};

// Both handles are created once here; copying the client copies the pointers, so a store through
// one copy is seen by the others.
AniListClient::AniListClient(std::string endpoint, rt::Duration ttl, rt::http::Client http)
    : endpoint_(std::move(endpoint)),
      ttl_(ttl),
      http_(std::make_shared<const rt::http::Client>(std::move(http))),
      cache_(std::make_shared<Cache>()) {}

AniListClient anilist_client_new(std::string endpoint, rt::Duration ttl,
                                 std::chrono::milliseconds request_limit) {
  rt::http::ClientConfig config;
  config.user_agent = std::string(kUserAgent);
  config.timeout = request_limit;
  auto built = rt::http::Client::create(config);
  if (!built) {
    // Without the limit a stalled request would never end and its task never report.
    rt::http::ClientConfig plain;
    plain.timeout = request_limit;
    built = rt::http::Client::create(plain);
  }
  // The shared default client is the last resort, reached when both builds above failed.
  rt::http::Client http = built ? std::move(built).value() : default_client();
  return AniListClient(std::move(endpoint), ttl, std::move(http));
}

namespace {

struct Reason {
  int code;
  std::string_view text;
};

// The standard reason phrases (IANA HTTP status code registry).
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Reply bodies are shown as text: invalid UTF-8 becomes U+FFFD, at most `max_chars` scalar values.
std::string body_text(std::string_view body, std::optional<size_t> max_chars = std::nullopt) {
  // Repair comes before counting, so that the loop below walks valid UTF-8 and the limit applies
  // to the text as shown.
  std::string out = rt::text::utf8_lossy(body);
  if (max_chars) {
    // Counted on a view: a copy of the rest per character would copy an error body (up to the
    // client's body limit) 180 times over.
    const std::string_view text = out;
    size_t end = 0;
    // `end` is a byte offset that moves by whole characters, so the cut cannot split one: a limit
    // of 1 on "éa" stops at byte 2. A shorter text ends the loop early and stays whole.
    for (size_t n = 0; n < *max_chars && end < text.size(); ++n) end += rt::text::decode_utf8(text.substr(end)).length;
    out.resize(end);
  }
  return out;
}

// The body read as text: a stray invalid byte becomes U+FFFD instead of failing the whole reply.
std::string as_text(std::string body) {
  // The usual valid body is handed back without building a repaired copy.
  if (rt::text::is_valid_utf8(body)) return body;
  return rt::text::utf8_lossy(body);
}

// Collects the body and notes whether a response head arrived, so that a failure can be told
// apart: nothing came back, or the body broke off. Runs on the HTTP client's strand; read only
// after the send has completed.
class BodyCollector final : public rt::http::BodySink {
 public:
  rt::Status on_head(int status, const rt::http::Headers&) override {
    status_ = status;
    // Stored after `status_` with release order, so whoever sees true through head_arrived() also
    // sees the status. `body_` has no such protection and relies on the send having completed.
    head_.store(true, std::memory_order_release);
    return {};
  }
  rt::Status on_data(std::string_view chunk) override {
    body_.append(chunk);
    return {};
  }
  [[nodiscard]] bool head_arrived() const { return head_.load(std::memory_order_acquire); }
  [[nodiscard]] int status() const { return status_; }
  // Empties the collector by moving, so call it once per reply.
  std::string take_body() { return std::move(body_); }

 private:
  std::atomic<bool> head_{false};
  int status_ = 0;
  std::string body_;
};

// Pairs the result with the collector because a failed result alone does not tell whether a head
// had arrived.
struct Exchange {
  std::shared_ptr<BodyCollector> reply;
  rt::Result<rt::http::Response> result;
};

// Holds `client` and `bearer_token` by reference across the suspension, so the caller must keep
// both alive until the await ends; the two post functions do so in their own frames. The status is
// left for them to judge.
rt::Task<Exchange> send_post(const AniListClient& client, std::string body,
                             const std::string* bearer_token) {
  auto request = rt::http::Request::post(client.endpoint());
  request.json(std::move(body));
  if (bearer_token != nullptr) request.header("Authorization", "Bearer " + *bearer_token);
  auto collector = std::make_shared<BodyCollector>();
  // The collector is shared: the request keeps it for the transfer, while this frame keeps it to
  // return afterwards.
  request.sink = collector;
  request.max_body_bytes = rt::http::kDefaultMaxBodyBytes;
  auto result = co_await client.http().send(std::move(request));
  co_return Exchange{std::move(collector), std::move(result)};
}

}  // namespace

std::string http_status_text(int status) {
  for (const auto& r : kReasons)
    if (r.code == status) return std::to_string(status) + " " + std::string(r.text);
  return std::to_string(status) + " <unknown status code>";
}

std::string graphql_request_body(std::string_view query, const Variables& variables) {
  Variables body = Variables::object();
  body["query"] = std::string(query);
  // Null variables are sent as an empty object, so the field is an object even for a query without
  // any.
  body["variables"] = variables.is_null() ? Variables::object() : variables;
  // With the default handler dump() would throw on invalid UTF-8, for instance in typed search
  // text.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

rt::Task<rt::Result<std::string>> post_unauthenticated(AniListClient client, std::string body) {
  auto ex = co_await send_post(client, std::move(body), nullptr);
  if (!ex.result) {
    // Logged first, because building the returned error moves the cause out of the result.
    rt::log::debug(kLogTarget, "AniList request failed: {}", ex.result.error().message);
    if (!ex.reply->head_arrived())
      co_return rt::Error("Failed to send request to AniList GraphQL API").caused_by(std::move(ex.result).error());
    co_return rt::Error("Failed to read AniList response body").caused_by(std::move(ex.result).error());
  }
  const int status = ex.result->status;
  std::string text = ex.reply->take_body();
  if (status < 200 || status > 299)
    co_return rt::Error("AniList API returned HTTP " + http_status_text(status) + ": " + body_text(text));
  co_return as_text(std::move(text));
}

rt::Task<rt::Result<std::string>> post_authenticated(AniListClient client, std::string token,
                                                     std::string body) {
  // The copy lives in this coroutine's frame, which keeps the pointer given to send_post valid
  // while it is suspended.
  const std::string trimmed(rt::text::trim(token));
  if (trimmed.empty()) co_return rt::Error("AniList token is empty");
  auto ex = co_await send_post(client, std::move(body), &trimmed);
  int status = 0;
  std::string text;
  // Three outcomes: a full reply, a reply whose body broke off, and none at all. In the second the
  // status still counts, so a broken 401 reads "AniList HTTP 401: " with nothing after the colon.
  if (ex.result) {
    status = ex.result->status;
    text = ex.reply->take_body();
  } else if (ex.reply->head_arrived()) {
    // The body broke off: carry on as if it were empty.
    status = ex.reply->status();
  } else {
    rt::log::debug(kLogTarget, "AniList request failed: {}", ex.result.error().message);
    co_return rt::Error("AniList request failed").caused_by(std::move(ex.result).error());
  }
  if (status < 200 || status > 299)
    co_return rt::Error("AniList HTTP " + std::to_string(status) + ": " + body_text(text, 180));
  co_return as_text(std::move(text));
}

namespace detail {
// Separators go between messages only: "a" and "b" give "a; b", and one message stays as it is.
std::string join_error_messages(const std::vector<GraphQlError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += errors[i].message;
  }
  return out;
}
}  // namespace detail

// ---- reply cache ----------------------------------------------------------------------------

namespace {

// `T` selects the kind of entry wanted. A key that holds the other kind is a miss, not an error.
template <class T>
rt::Task<std::optional<T>> cache_lookup(AniListClient client, std::string key) {
  const rt::Instant now = co_await rt::now();
  auto guard = co_await client.cache().lock.read();
  const auto& entries = client.cache().entries;
  auto it = entries.find(key);
  // With a store at 100 s and a time to live of 300 s, a lookup at 399 s hits and one at 400 s
  // misses. The expired entry is not erased here, since the lock is held for reading.
  if (it == entries.end() || now >= it->second.expires_at) co_return std::nullopt;
  // The value is copied while the guard is held; a pointer into the map could dangle once a writer
  // replaces the entry.
  if (const T* value = std::get_if<T>(&it->second.value)) co_return *value;
  co_return std::nullopt;
}

rt::Task<void> cache_store(AniListClient client, std::string key, AniListCacheValue value) {
  // Also covers a negative time to live, and returns before taking the lock.
  if (client.cache_ttl() <= rt::Duration::zero()) co_return;
  // Counted from before the wait for the lock, so a delay there shortens the entry's life and does
  // not extend it.
  const rt::Instant expires_at = (co_await rt::now()) + client.cache_ttl();
  auto guard = co_await client.cache().lock.write();
  client.cache().entries.insert_or_assign(std::move(key), AniListCacheEntry{std::move(value), expires_at});
}

}  // namespace

rt::Task<std::optional<std::vector<Anime>>> anilist_cache_get(AniListClient client, std::string key) {
  return cache_lookup<std::vector<Anime>>(std::move(client), std::move(key));
}

rt::Task<void> anilist_cache_put(AniListClient client, std::string key, std::vector<Anime> value) {
  return cache_store(std::move(client), std::move(key), AniListCacheValue(std::move(value)));
}

rt::Task<std::optional<Anime>> anilist_cache_get_single(AniListClient client, std::string key) {
  return cache_lookup<Anime>(std::move(client), std::move(key));
}

rt::Task<void> anilist_cache_put_single(AniListClient client, std::string key, Anime value) {
  return cache_store(std::move(client), std::move(key), AniListCacheValue(std::move(value)));
}

// Empties the cache for every copy of the client. A fetch already under way can still store its
// reply afterwards.
rt::Task<void> anilist_cache_clear(AniListClient client) {
  auto guard = co_await client.cache().lock.write();
  client.cache().entries.clear();
}

}  // namespace velmora_anime::anilist
