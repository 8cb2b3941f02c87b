#pragma once
// Requests and responses of the HTTP client (`rt/http_client.hpp`).

#include <rt/result.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rt::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival order. Lookups ignore ASCII case, as HTTP field names do.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
  // The first value of `name`; none when absent.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // Every value of `name`, in arrival order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
  [[nodiscard]] auto end() const noexcept { return items_.end(); }
  void clear() noexcept { items_.clear(); }

 private:
  std::vector<Header> items_;
};

// One part of a multipart/form-data body. `filename` makes it a file part.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};
using Multipart = std::vector<MultipartPart>;

// Receives a response body as it arrives instead of holding it in memory (downloads to files).
// Both calls run on the client's internal strand, in arrival order; keep them short (a buffered
// file write is fine, waiting on other tasks is not). An error from either stops the transfer and
// becomes the error of `send`, unchanged.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The final response's status and headers, once, before its first body byte (redirects that
  // are followed never reach the sink).
  virtual Status on_head(int status, const Headers& headers) { return {}; }
  // The address the final response came from (after the redirects followed), just before on_head.
  virtual Status on_final_url(std::string_view url) { return {}; }
  virtual Status on_data(std::string_view chunk) = 0;

  // Flow control for readers slower than the network. Asked before each chunk: false pauses the
  // transfer, and the chunk is offered again once it resumes. `resume` is handed over once, before
  // the transfer starts; it continues a paused transfer and may be called from any thread, also
  // after the transfer ended (it then does nothing). A paused transfer still counts against the
  // client's read limit.
  virtual bool ready_for_data() { return true; }
  virtual void on_resume_handle(std::function<void()> resume) {}
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // No body, raw bytes (its content type, if any, is in `headers`), or a multipart form.
  std::variant<std::monostate, std::string, Multipart> body;
  // Cap on the body bytes kept in memory for this response (0: no cap); none uses the client's cap.
  // With a `sink` the body is not kept, and only this field (when set) limits it.
  std::optional<std::uint64_t> max_body_bytes;
  std::shared_ptr<BodySink> sink;

  static Request get(std::string url) { return make("GET", std::move(url)); }
  static Request post(std::string url) { return make("POST", std::move(url)); }
  static Request make(std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  }

  Request& header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }
  // Raw bytes; `content_type` empty sends no Content-Type header.
  Request& bytes(std::string data, std::string content_type = {});
  // Already-serialised JSON text, sent as "application/json".
  Request& json(std::string text) { return bytes(std::move(text), "application/json"); }
  Request& multipart(Multipart parts) {
    body = std::move(parts);
    return *this;
  }
};

struct Response {
  int status = 0;
  Headers headers;   // of the final response, after redirects
  std::string body;  // decoded bytes; empty when a sink took them
  std::string final_url;

  [[nodiscard]] bool is_success() const noexcept { return status >= 200 && status < 300; }
};

}  // namespace rt::http
