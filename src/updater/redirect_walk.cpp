/*
 * Sends one GET per hop and loops until a reply is final, carrying the URL forward from each
 * redirect's Location header. Each pass wraps the caller's sink in a fresh filter, so a Location
 * from an earlier hop cannot linger and the bodies of redirects and errors never reach the caller.
 * The next address is resolved and then judged by the release manifest's helpers; when either
 * refuses, the redirect's own status is the result.
 */
#include "updater/redirect_walk.hpp"

#include "updater/release_manifest.hpp"

namespace velmora_anime {

namespace {

// One hop: a 2xx reply goes on to the caller's sink, any other is only looked at.
class HopSink final : public rt::http::BodySink {
 public:
  HopSink(std::shared_ptr<rt::http::BodySink> inner, HopState& hop) : inner_(std::move(inner)), hop_(hop) {}
  rt::Status on_head(int status, const rt::http::Headers& headers) override {
    status_ = status;
    if (auto loc = headers.get("Location")) location = std::string(*loc);
    if (!success()) return {};
    // Set before the inner sink sees the head, so an error from that sink also counts as a failure
    // after a 2xx head.
    hop_.success_head = true;
    return inner_->on_head(status, headers);
  }
  rt::Status on_data(std::string_view chunk) override { return success() ? inner_->on_data(chunk) : rt::Status{}; }

  std::string location;

 private:
  bool success() const { return status_ >= 200 && status_ <= 299; }
  std::shared_ptr<rt::http::BodySink> inner_;
  HopState& hop_;
  int status_ = 0;
};

}  // namespace

rt::Task<rt::Result<int>> walk_trusted_redirects(rt::http::Client client, std::string url,
                                                 std::shared_ptr<rt::http::BodySink> sink, HopState& hop) {
  for (size_t visited = 1;; ++visited) {
    auto hop_sink = std::make_shared<HopSink>(sink, hop);
    auto req = rt::http::Request::get(url);
    req.sink = hop_sink;
    auto reply = co_await client.send(std::move(req));
    if (!reply) co_return std::move(reply).error();
    const int status = reply->status;
    if (status < 300 || status > 399 || hop_sink->location.empty()) co_return status;
    auto target = redirect_target(url, hop_sink->location);
    // The count starts at 1 for the first URL, so a fourth redirect is still followed and a fifth
    // ends the walk with its 3xx status.
    if (!target || !updater_redirect_policy(visited, *target)) co_return status;
    url = std::move(*target);
  }
}

}  // namespace velmora_anime
