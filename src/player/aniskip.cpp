/*
 * Builds the AniSkip request, sends it and turns the JSON reply into skip segments. The body
 * streams into a sink that also records the status, and that status separates a request without a
 * reply, an error reply and a body that broke off. The collected text is then decoded into
 * records, which are mapped to segments. Decoding is strict, so one malformed entry fails the
 * whole reply, whereas an entry of an unknown skip type is merely left out.
 */
#include "player/aniskip.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <utility>

#include "records/json_strict.hpp"
#include "player/json_reply.hpp"
#include "rt/log.hpp"

namespace velmora_anime::player {
namespace {

constexpr std::string_view kAniskipLog = "velmora_anime::player::aniskip";
// Real replies are a few hundred bytes; anything far larger is not AniSkip's.
constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

// Keeps the status of the reply head apart from the body, so a body that breaks off is told from
// a request that got no reply at all. Filled on the client's strand, read after `send` completes.
class ReplyBody final : public rt::http::BodySink {
 public:
  rt::Status on_head(int status, const rt::http::Headers&) override {
    status_ = status;
    // The release store follows the write of `status_`, so a reader whose acquire load in status()
    // sees true also sees the code.
    head_.store(true, std::memory_order_release);
    return {};
  }
  rt::Status on_data(std::string_view chunk) override {
    text_.append(chunk);
    return {};
  }
  [[nodiscard]] std::optional<int> status() const {
    if (!head_.load(std::memory_order_acquire)) return std::nullopt;
    return status_;
  }
  // Moves the text out, so it gives the body only once and must wait until the send has completed.
  std::string take() { return std::move(text_); }

 private:
  std::atomic<bool> head_{false};
  int status_ = 0;
  std::string text_;
};

rt::Result<AniSkipResult> read_result(const json::Value& v) {
  if (v.kind != json::Value::Kind::object) return rt::Error("result is not an object");
  const json::Value* interval = find_member(v, "interval");
  const json::Value* type = find_member(v, "skipType");
  if (interval == nullptr || interval->kind != json::Value::Kind::object) return rt::Error("missing interval");
  if (type == nullptr || type->kind != json::Value::Kind::string) return rt::Error("missing skipType");
  AniSkipResult r;
  auto start = number_member(*interval, "startTime");
  auto end = number_member(*interval, "endTime");
  if (!start || !end) return rt::Error("interval without times");
  r.interval = {*start, *end};
  r.skip_type = type->string;
  // An absent or null length leaves the field empty; a value of another kind that is no number
  // fails the entry, and with it the reply.
  if (const json::Value* len = find_member(v, "episodeLength"); len != nullptr && len->kind != json::Value::Kind::null) {
    auto n = json_number(*len);
    if (!n) return rt::Error("episodeLength is not a number");
    r.episode_length = *n;
  }
  return r;
}

}  // namespace

AniSkipClient aniskip_client_new(std::string base, std::chrono::milliseconds limit, AniSkipHttpMaker make) {
  if (make == nullptr) make = [](rt::http::ClientConfig c) { return rt::http::Client::create(std::move(c)); };
  rt::http::ClientConfig config;
  config.user_agent = std::string(kAniSkipUserAgent);
  config.timeout = limit;
  auto http = make(config);
  if (!http) {
    rt::log::warn(kAniskipLog, "AniSkip HTTP client failed, using defaults: {}", http.error().message);
    // The second attempt passes an empty configuration, so neither the user agent nor `limit` set
    // above carries over to this client.
    http = make({});
  }
  // Without a transfer library: the look-ups fail and playback goes on without intervals.
  if (!http) return AniSkipClient{std::move(base), rt::http::Client::unavailable(std::move(http).error())};
  return AniSkipClient{std::move(base), std::move(http).value()};
}

std::string aniskip_request_url(std::string_view base, uint32_t mal_id, uint32_t episode, double duration) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A length of 60 seconds or less, NaN or infinity is sent as "0" for unknown; 1420.5 is sent as
  // "1420.500".
  const std::string length = std::isfinite(duration) && duration > 60 ? fmt::format("{:.3f}", duration) : "0";
  return fmt::format("{}/{}/{}?types=op&types=ed&types=recap&types=mixed-op&types=mixed-ed&episodeLength={}", base,
                     mal_id, episode, length);
}

// `client` is taken by value so that the coroutine frame keeps its own copy across the suspension,
// whatever becomes of the caller's.
rt::Task<rt::Result<std::vector<SkipSegment>>> fetch_aniskip_times(AniSkipClient client, uint32_t mal_id,
                                                                   uint32_t episode, double duration) {
  auto request = rt::http::Request::get(aniskip_request_url(client.base, mal_id, episode, duration));
  auto body = std::make_shared<ReplyBody>();
  // The sink is shared with the request, which is moved into the send; the pointer kept here lets
  // the status and text be read afterwards.
  request.sink = body;
  request.max_body_bytes = kMaxReplyBytes;
  auto reply = co_await client.http.send(std::move(request));
  const auto status = body->status();
  // Without a recorded status no reply head arrived, so the transport error becomes the cause.
  if (!status) co_return rt::Error("Failed to send AniSkip request").caused_by(std::move(reply).error());
  // Tested before the error range, which includes 404, and before `reply`, so a 404 whose body
  // breaks off still means an empty list.
  if (*status == 404) co_return std::vector<SkipSegment>{};
  if (*status >= 400 && *status <= 599) co_return rt::Error("AniSkip API returned error status");
  if (!reply) co_return rt::Error("Failed to read AniSkip response body").caused_by(std::move(reply).error());
  co_return parse_aniskip_json(body->take());
}

rt::Result<std::vector<SkipSegment>> parse_aniskip_json(std::string_view text) {
  const rt::Error failed("Failed to parse AniSkip JSON response");
  auto doc = json::parse(text);
  if (!doc) return failed.caused_by(std::move(doc).error());
  if (doc->kind != json::Value::Kind::object) return failed;
  const json::Value* found = find_member(*doc, "found");
  if (found == nullptr || found->kind != json::Value::Kind::boolean) return failed.caused_by(rt::Error("missing found"));
  std::vector<AniSkipResult> results;
  // A missing "results" is accepted and leaves the list empty; one that is present must be an
  // array, so null fails.
  if (const json::Value* list = find_member(*doc, "results")) {
    if (list->kind != json::Value::Kind::array) return failed.caused_by(rt::Error("results is not a list"));
    for (const auto& item : list->array) {
      auto r = read_result(item);
      if (!r) return failed.caused_by(std::move(r).error());
      results.push_back(std::move(r).value());
    }
  }
  // Checked only after the entries were read, so a malformed list fails the reply even when
  // "found" is false.
  if (!found->boolean) return std::vector<SkipSegment>{};
  return aniskip_results_to_segments(results);
}

std::vector<SkipSegment> aniskip_results_to_segments(const std::vector<AniSkipResult>& results) {
  std::vector<SkipSegment> out;
  for (const auto& r : results) {
    auto kind = skip_kind_from_name(r.skip_type);
    if (!kind) continue;
    SkipSegment s;
    s.start = r.interval.start_time;
    s.end = r.interval.end_time;
    s.kind = *kind;
    // A length of 0 or less leaves the segment's field unset, so later code doesn't mistake it for
    // a real length.
    if (r.episode_length && *r.episode_length > 0) s.episode_length = r.episode_length;
    out.push_back(s);
  }
  return out;
}

}  // namespace velmora_anime::player
