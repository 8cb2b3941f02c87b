#pragma once
// One request in flight: the curl easy handle set up from a client's configuration and a request,
// and the response as it is received. Created on the caller's thread, then used only on the
// client's strand (curl calls its callbacks from inside the multi handle's calls there).

#include <rt/detail/context.hpp>
#include <rt/http_client.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rt::http::detail {

// "<what failed>: <detail>", with `kind` as the code.
[[nodiscard]] Error make_error(Errc kind, std::string_view detail = {});

// False when `s` holds a line break or NUL, which would let it start a header line of its own.
[[nodiscard]] bool is_field_value(std::string_view s);

using CompletionHandler = boost::asio::any_completion_handler<void(Result<Response>)>;

class Transfer {
 public:
  // Validates `request` and builds the easy handle; nothing is sent yet. Errors are
  // `Errc::invalid_request`.
  [[nodiscard]] static Result<std::unique_ptr<Transfer>> prepare(const ClientConfig& config,
                                                                 Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] CURL* easy() const noexcept { return easy_; }
  [[nodiscard]] BodySink* sink() const noexcept { return request_.sink.get(); }

  // The outcome once curl reports the transfer done with `code`.
  [[nodiscard]] Result<Response> finish(CURLcode code);

  // Set by the multi driver.
  std::uint64_t id = 0;
  // Optional so it is only ever move-constructed: Boost 1.81's move assignment of
  // any_completion_handler recurses without end.
  std::optional<CompletionHandler> handler;
  Executor handler_work;  // the awaiting task's executor, kept busy while the transfer runs
  std::shared_ptr<rt::detail::OutsidePosts> handler_gate;  // of handler_work's context
  std::optional<boost::asio::steady_timer> total_timer;
  std::optional<boost::asio::steady_timer> read_timer;
  std::chrono::steady_clock::time_point last_data{};  // for the per-read limit

  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> read_timeout;

 private:
  Transfer() = default;
  Status setup(const ClientConfig& config);
  Status setup_body();
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  Status deliver_head();
  // At the blank line after a header block: true when that block is the final response's.
  [[nodiscard]] bool final_head_ended() const;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  Request request_;
  Response response_;
  std::uint64_t body_cap_ = 0;  // 0: no cap
  std::uint64_t body_bytes_ = 0;
  std::uint64_t header_bytes_ = 0;
  bool head_delivered_ = false;
  bool follows_redirects_ = false;
  std::optional<Error> abort_;  // why a callback stopped the transfer
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace rt::http::detail
