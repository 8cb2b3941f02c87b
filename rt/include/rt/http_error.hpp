#pragma once
// Why an HTTP request failed. Every failed `Client::send` carries one of these in `Error::code`
// (category "rt.http"), so callers can tell a connect time-out from an overall time-out or a
// cancellation without reading the message text:
//
//   if (r.error().code == rt::http::Errc::connect_timeout) ...

#include <string_view>
#include <system_error>
#include <type_traits>

namespace rt::http {

enum class Errc {
  invalid_request = 1,  // bad URL, scheme, method or header; nothing was sent
  resolve,              // the host name (or the proxy's) could not be resolved
  connect,              // the connection was refused or the host unreachable
  connect_timeout,      // no connection (and TLS handshake) within the connect limit
  tls,                  // TLS handshake or certificate check failed
  timeout,              // the whole-request limit passed
  read_timeout,         // no data arrived for the per-read limit
  too_many_redirects,   // the redirect rule refused to follow further
  too_large,            // the response headers or body went over their cap
  connection_lost,      // the connection broke before the response was complete
  bad_response,         // the reply was not valid HTTP or its encoding could not be decoded
  cancelled,            // the awaiting task was cancelled; the transfer was removed
  other,                // anything else the transfer library reported
};

[[nodiscard]] const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), error_category()};
}

// Short English text for each kind, also the start of every error message of that kind.
[[nodiscard]] std::string_view describe(Errc e) noexcept;

}  // namespace rt::http

template <>
struct std::is_error_code_enum<rt::http::Errc> : std::true_type {};
