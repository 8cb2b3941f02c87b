#include "torrent/provider/index_fetch.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "net/http_clients.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace velmora_anime::torrent::provider {

namespace {

using namespace std::chrono_literals;
namespace http = rt::http;

constexpr auto kFirstChoiceLimit = 900ms;  // to the response headers
constexpr uint64_t kSkipMillis = 60'000;

std::atomic<uint64_t> g_skip_until{0};

// Keeps the body and tells when the headers came, so that a failure after them is a body failure
// and the pinned attempt's limit covers the headers only.
class HeadSink final : public http::BodySink {
 public:
  rt::Status on_head(int status, const http::Headers&) override {
    status_.store(status);
    head->notify_one();
    return {};
  }
  rt::Status on_data(std::string_view chunk) override {
    body.append(chunk);
    return {};
  }
  int status() const { return status_.load(); }  // 0 until the headers came

  std::shared_ptr<rt::Notify> head = std::make_shared<rt::Notify>();
  std::string body;  // read only after the transfer ended

 private:
  std::atomic<int> status_{0};
};

rt::Task<rt::Result<IndexReply>> send_with_sink(http::Client client, std::string url,
                                                std::shared_ptr<HeadSink> sink) {
  auto request = http::Request::get(std::move(url));
  request.sink = sink;
  request.max_body_bytes = client.config().max_body_bytes;
  auto sent = co_await client.send(std::move(request));
  if (sent) co_return IndexReply{sent->status, std::move(sink->body)};
  if (sink->status() != 0) co_return IndexReply{sink->status(), std::move(sent).error()};
  co_return std::move(sent).error();
}

// Ends when no headers came by `deadline`, which abandons the attempt; once they came it never
// ends, so the transfer alone decides.
rt::Task<void> no_headers_by(std::shared_ptr<rt::Notify> head, rt::Instant deadline) {
  auto headers = head->notified();
  auto came = co_await rt::timeout_at(deadline, std::move(headers));
  if (!came) co_return;
  rt::Notify never;
  co_await never.notified();
}

// The pinned attempt: a reply when its headers come within the limit, else an error.
rt::Task<rt::Result<IndexReply>> first_choice_attempt(http::Client client, std::string url) {
  auto sink = std::make_shared<HeadSink>();
  const rt::Instant deadline = co_await rt::now();
  auto sending = send_with_sink(std::move(client), std::move(url), sink);
  auto limit = no_headers_by(sink->head, deadline + kFirstChoiceLimit);
  auto first = co_await rt::select(std::move(sending), std::move(limit));
  if (first.index() == 1) co_return rt::timed_out_error();  // the transfer was dropped with its branch
  co_return std::get<0>(std::move(first));
}

uint64_t index_fetch_saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

rt::Task<rt::Result<IndexReply>> index_get(http::Client client, std::string url) {
  auto sink = std::make_shared<HeadSink>();
  co_return co_await send_with_sink(std::move(client), std::move(url), std::move(sink));
}

uint64_t pinned_skip_until() { return g_skip_until.load(std::memory_order_relaxed); }
void set_pinned_skip_until(uint64_t unix_millis) { g_skip_until.store(unix_millis, std::memory_order_relaxed); }

rt::Task<uint64_t> unix_time_millis() {
  auto now = co_await rt::system_now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  co_return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

rt::Task<rt::Result<IndexReply>> provider_http_get(std::string url, std::string context,
                                                   http::Client first_choice) {
  const uint64_t now = co_await unix_time_millis();
  const bool skipped = now < pinned_skip_until();
  if (!skipped) {
    auto pinned = co_await first_choice_attempt(std::move(first_choice), url);
    if (pinned) co_return pinned;
    set_pinned_skip_until(index_fetch_saturating_add(now, kSkipMillis));
  }
  auto fallback = co_await index_get(provider_client(), std::move(url));
  if (fallback) co_return fallback;
  // A failure while skipping means the pinned address may not be the problem: try it next time.
  if (skipped) set_pinned_skip_until(0);
  co_return rt::Error(std::move(context)).caused_by(std::move(fallback).error());
}

}  // namespace velmora_anime::torrent::provider
