/*
 * Gives the HTTP error codes a std::error_category and a fixed text each. The category turns the
 * stored integer back into an Errc and leaves the wording to describe.
 */
#include <rt/http_error.hpp>

#include <string>

namespace rt::http {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "rt.http"; }
  std::string message(int ev) const override { return std::string(describe(static_cast<Errc>(ev))); }
};

}  // namespace

// Categories compare by address, so all callers must get this one instance.
const std::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

// The views point to string literals and stay valid for the whole run.
std::string_view describe(Errc e) noexcept {
  switch (e) {
    case Errc::invalid_request: return "invalid request";
    case Errc::resolve: return "could not resolve host";
    case Errc::connect: return "could not connect";
    case Errc::connect_timeout: return "connect timed out";
    case Errc::tls: return "TLS error";
    case Errc::timeout: return "request timed out";
    case Errc::read_timeout: return "read timed out";
    case Errc::too_many_redirects: return "too many redirects";
    case Errc::too_large: return "response too large";
    case Errc::connection_lost: return "connection lost";
    case Errc::bad_response: return "invalid response";
    case Errc::cancelled: return "request cancelled";
    case Errc::other: return "HTTP transfer failed";
  }
  // Reached by a number that matches no enumerator, which an error code built from a plain int can
  // carry.
  return "HTTP transfer failed";
}

}  // namespace rt::http
