/*
 * Turns a request and a client configuration into a ready curl easy handle, then collects or
 * streams the reply through curl's header and write callbacks. Method and header text are checked
 * before a handle exists. The options then give curl pointers into the Transfer, so the object
 * must stay at one address. A reply is stored in memory, or its head and then its body go to the
 * request's sink. A callback that has to stop the transfer records its error in `abort_` and
 * returns 0, and finish() prefers that error to curl's code, which would say only that a callback
 * failed.
 */
#include "http_transfer.hpp"

#include "http_test_switches.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <string_view>

namespace rt::http::detail {
namespace {

// Far above what any real reply sends; bounds memory for a hostile or broken server.
constexpr std::uint64_t kMaxHeaderBytes = 256 * 1024;

// Accepts the characters HTTP allows in a method or header name. Empty text, a space, a colon, a
// control character or a byte above 127 fails, so a name can't run into the next part of its line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Errc classify(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Errc::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Errc::resolve;
    case CURLE_COULDNT_CONNECT:
      return Errc::connect;
    // The whole-request and per-read limits are our own timers, so curl's time-out is the connect one.
    case CURLE_OPERATION_TIMEDOUT:
      return Errc::connect_timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Errc::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Errc::too_many_redirects;
    // Comes from the size limit that setup() gives curl. on_write() reports the same kind when its
    // own count passes the cap.
    case CURLE_FILESIZE_EXCEEDED:
      return Errc::too_large;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return Errc::connection_lost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return Errc::bad_response;
    default:
      return Errc::other;
  }
}

}  // namespace

bool is_field_value(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end there.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error make_error(Errc kind, std::string_view detail) {
  std::string message(describe(kind));
  if (!detail.empty()) message += fmt::format(": {}", detail);
  return Error(std::move(message), make_error_code(kind));
}

Result<std::unique_ptr<Transfer>> Transfer::prepare(const ClientConfig& config, Request request) {
  if (!is_token(request.method)) return make_error(Errc::invalid_request, "bad method");
  for (const auto& h : request.headers)
    if (!is_token(h.name) || !is_field_value(h.value))
      return make_error(Errc::invalid_request, fmt::format("bad header {:?}", h.name));

  // From here `t` owns all that setup() builds, so an early return frees it through the
  // destructor.
  std::unique_ptr<Transfer> t(new Transfer());
  t->request_ = std::move(request);
  t->easy_ = curl_easy_init();
  if (t->easy_ == nullptr) return make_error(Errc::other, "could not create a transfer");
  if (auto s = t->setup(config); !s) return std::move(s).error();
  return t;
}

// curl borrows the lists and the mime tree while the easy handle lives, so the handle is cleaned
// up first. curl_slist_free_all() accepts null, so unused lists need no test.
Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (mime_ != nullptr) curl_mime_free(mime_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_list_);
  curl_slist_free_all(connect_to_list_);
}

Status Transfer::setup(const ClientConfig& config) {
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
  // Only web addresses: a redirect must not lead to file:// or another protocol.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Otherwise curl may use signals for resolver time-outs, and signals are process-wide, which
  // does not suit a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Lets code that has only the easy handle get back to this Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // Through a proxy tunnel, the headers of the proxy's CONNECT reply would otherwise reach
  // on_header() and be taken for a response of the server.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (config.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent->c_str());
  if (config.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout->count()));
  timeout = config.timeout;
  read_timeout = config.read_timeout;
  // With a limit of 0 redirects are not followed, and a 3xx reply is handed back as the final
  // response.
  if (config.max_redirects > 0) {
    follows_redirects_ = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(config.max_redirects));
  }
  // Empty text: every encoding curl can decode is offered and decoded. Unset: none is offered.
  if (config.compression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (config.proxy) curl_easy_setopt(e, CURLOPT_PROXY, config.proxy->c_str());

  for (const auto& pin : config.pinned_hosts) {
    // An IPv6 address has colons of its own, so it goes in brackets: host "a", port 443 and
    // address "::1" give "a:443:[::1]".
    bool v6 = pin.address.find(':') != std::string::npos;
    auto entry = v6 ? fmt::format("{}:{}:[{}]", pin.host, pin.port, pin.address)
                    : fmt::format("{}:{}:{}", pin.host, pin.port, pin.address);
    resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
  }
  if (resolve_list_ != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list_);
  const auto& switches = test_switches();
  for (const auto& entry : switches.connect_to)
    connect_to_list_ = curl_slist_append(connect_to_list_, entry.c_str());
  if (connect_to_list_ != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_list_);
  if (switches.ca_bundle) {
    curl_easy_setopt(e, CURLOPT_CAINFO, switches.ca_bundle->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // the bundle alone, not the system folder too
  }

  // With a sink there is no cap unless the request sets one, since the body is not gathered here.
  // A reply held in memory falls back to the client's limit.
  if (request_.sink) {
    body_cap_ = request_.max_body_bytes.value_or(0);
  } else {
    body_cap_ = request_.max_body_bytes.value_or(config.max_body_bytes);
  }
  // Lets curl refuse a reply by its announced size before the body is read. on_write() still
  // counts, because a reply may announce no size or grow when decoded.
  if (body_cap_ > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_cap_));

  if (auto s = setup_body(); !s) return s;

  for (const auto& h : request_.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    auto line = h.value.empty() ? h.name + ";" : fmt::format("{}: {}", h.name, h.value);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // curl would wait up to a second for "100 Continue" before sending a large body.
  if (!request_.headers.contains("Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");
  // A raw body without a type must not go out labelled as a form.
  if (std::holds_alternative<std::string>(request_.body) && !request_.headers.contains("Content-Type"))
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  // In this list an entry such as "Expect:", with nothing after the colon, removes the header curl
  // would add itself. curl keeps the pointer and makes no copy, so the list is freed only in the
  // destructor.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
  return {};
}

Status Transfer::setup_body() {
  CURL* e = easy_;
  const std::string& method = request_.method;
  if (auto* parts = std::get_if<Multipart>(&request_.body)) {
    mime_ = curl_mime_init(e);
    for (const auto& p : *parts) {
      curl_mimepart* part = curl_mime_addpart(mime_);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime_);
  } else if (auto* raw = std::get_if<std::string>(&request_.body)) {
    // The explicit size lets the body hold NUL bytes, where curl would otherwise measure it with
    // strlen(). curl does not copy the bytes; `request_` keeps them alive.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, raw->data());
  } else if (method == "POST") {
    // A POST without a body still needs an explicit empty one, or curl would ask its read callback
    // for data, by default from standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (method == "HEAD") {
    // This option sends HEAD by itself and tells curl to expect no body. Changing only the method
    // word would leave curl waiting for the bytes that Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return {};
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // The options above decide how the body is sent; this one replaces only the method word. A PUT
  // with a raw body thus goes out like a POST with another name.
  if (method != "GET" && method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // The body options turned this GET into a POST, so its name is put back.
  if (method == "GET" && !std::holds_alternative<std::monostate>(request_.body))
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  return {};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  self->last_data = std::chrono::steady_clock::now();
  // Counted over the whole transfer and not reset with the headers, so a long chain of redirects
  // shares one limit.
  self->header_bytes_ += n;
  if (self->header_bytes_ > kMaxHeaderBytes) {
    self->abort_ = make_error(Errc::too_large, "response headers over the limit");
    // A count other than the one received makes curl end the transfer with an error.
    return 0;
  }
  std::string_view line = trim(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // Each status line starts the header block of a new response (interim, redirect or final).
    self->response_.headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 404 Not Found" the three characters after the first space are "404", and the
      // status grows from 4 to 40 to 404.
      int status = 0;
      for (char c : line.substr(sp + 1, 3))
        if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
      self->response_.status = status;
    }
  } else if (!line.empty()) {
    // Only the first colon splits, so a value such as "a:80" stays whole. A line without a colon
    // is dropped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      self->response_.headers.add(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  } else if (self->request_.sink && !self->head_delivered_ && self->final_head_ended()) {
    // The head goes to the sink as soon as it is complete: a reader that waits for it (with a
    // time limit, say) must not wait for the first body bytes, which may come much later.
    if (auto s = self->deliver_head(); !s) {
      self->abort_ = std::move(s).error();
      return 0;
    }
  }
  return n;
}

// Works from the status and headers that on_header() has just gathered. 100 gives false; 302 with
// a Location gives false while redirects are followed, and true when they are not.
bool Transfer::final_head_ended() const {
  const int status = response_.status;
  if (status < 200) return false;  // an interim response; the real one follows
  // A redirect that curl is about to follow is not the final response either.
  return !(status >= 300 && status < 400 && follows_redirects_ && response_.headers.get("Location"));
}

// Reached from the blank line after the final headers, from the first body chunk or from finish(),
// whichever comes first. The sink learns the final address before the status and headers.
Status Transfer::deliver_head() {
  // Set before the sink is called, so a head that the sink refuses is not offered again.
  head_delivered_ = true;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  if (auto s = request_.sink->on_final_url(url != nullptr ? url : ""); !s) return s;
  return request_.sink->on_head(response_.status, response_.headers);
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::size_t n = size * count;
  self->last_data = std::chrono::steady_clock::now();
  if (self->request_.sink && !self->head_delivered_) {
    if (auto s = self->deliver_head(); !s) {
      self->abort_ = std::move(s).error();
      return 0;
    }
  }
  // Before counting: a refused chunk comes again when the transfer resumes.
  if (self->request_.sink && !self->request_.sink->ready_for_data()) return CURL_WRITEFUNC_PAUSE;
  self->body_bytes_ += n;
  // Tested before the chunk is kept: with a cap of 10 and 8 bytes counted, a chunk of 5 makes 13
  // and is refused whole, while a chunk of 2 still fits.
  if (self->body_cap_ > 0 && self->body_bytes_ > self->body_cap_) {
    self->abort_ = make_error(Errc::too_large, fmt::format("body over {} bytes", self->body_cap_));
    return 0;
  }
  if (!self->request_.sink) {
    self->response_.body.append(data, n);
    return n;
  }
  if (auto s = self->request_.sink->on_data(std::string_view(data, n)); !s) {
    self->abort_ = std::move(s).error();
    return 0;
  }
  return n;
}

Result<Response> Transfer::finish(CURLcode code) {
  if (abort_) return std::move(*abort_);
  if (code != CURLE_OK) {
    // The buffer starts zeroed and stays empty when curl has no detail to give; then curl's
    // general text for the code is used.
    std::string_view detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
    return make_error(classify(code), detail);
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = static_cast<int>(status);
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  if (url != nullptr) response_.final_url = url;
  // Covers a reply that ended before either callback delivered the head, so the sink has it before
  // success is reported.
  if (request_.sink && !head_delivered_)
    if (auto s = deliver_head(); !s) return std::move(s).error();
  return std::move(response_);
}

}  // namespace rt::http::detail
